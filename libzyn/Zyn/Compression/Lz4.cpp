#include "Zyn/Compression/Lz4.h"

#include <algorithm>

#include <lz4.h>

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Compression
{
namespace Lz4
{
namespace
{
const char kFile[] = "libzyn/Zyn/Compression/Lz4";

[[noreturn]] void RaiseDecompression(unsigned int line)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, line,
                                kFile, "Decompress", "Error decompressing data with Lz4");
}

// No block expands more than this per input byte (a match token of one byte
// and its length bytes can stand for at most 255 output bytes each).
const unsigned long long kMaxRatio = 255;

// Adds a length's continuation bytes (each 255 asks for one more) at pos.
bool ReadLength(const unsigned char* in, unsigned long size, unsigned long& pos,
                unsigned long long& length)
{
    unsigned char byte = 255;
    while (byte == 255)
    {
        if (pos >= size)
            return false;
        byte = in[pos++];
        length += byte;
    }
    return true;
}

// Walks the sequences of a block: the size it decodes to, or false when it
// cannot be a block (cut, a match reaching before the start) or decodes to
// more than ceiling.
bool MeasureBlock(const unsigned char* in, unsigned long size, unsigned long long ceiling,
                  unsigned long long& decoded)
{
    unsigned long pos = 0;
    decoded = 0;
    for (;;)
    {
        if (pos >= size)
            return false;
        const unsigned char token = in[pos++];
        unsigned long long literals = token >> 4;
        if (literals == 15 && !ReadLength(in, size, pos, literals))
            return false;
        if (literals > size - pos)
            return false;
        pos += static_cast<unsigned long>(literals);
        decoded += literals;
        if (decoded > ceiling)
            return false;
        if (pos == size)
            return true; // the last sequence has literals only
        if (size - pos < 2)
            return false;
        const unsigned int offset = in[pos] | (static_cast<unsigned int>(in[pos + 1]) << 8);
        pos += 2;
        if (offset == 0 || offset > decoded)
            return false;
        unsigned long long match = token & 15;
        if (match == 15 && !ReadLength(in, size, pos, match))
            return false;
        decoded += match + 4;
        if (decoded > ceiling)
            return false;
    }
}
} // namespace

Memory::YHeap<unsigned char> Compress(const Memory::YHeap<unsigned char>& input)
{
    return Compress(static_cast<unsigned long>(input.Size()),
                    input.Size() != 0 ? input.Cast<unsigned char>() : nullptr);
}

Memory::YHeap<unsigned char> Compress(unsigned long size, const void* data)
{
    if (size > kMaxInputSize)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, kFile, "Compress", YString());
    const int n = static_cast<int>(size);
    Memory::YHeap<unsigned char> out(static_cast<unsigned long long>(LZ4_compressBound(n)));
    const int written = LZ4_compress_default(static_cast<const char*>(data), out.Cast<char>(), n,
                                             static_cast<int>(out.Size()));
    if (written <= 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                    __LINE__, kFile, "Compress", "Error compressing data with Lz4");
    out.Resize(static_cast<unsigned long long>(written));
    return out;
}

Memory::YHeap<unsigned char> Decompress(const Memory::YHeap<unsigned char>& input,
                                        unsigned int decodedSize)
{
    if (decodedSize == 0)
        return Memory::YHeap<unsigned char>();
    return Decompress(static_cast<unsigned long>(input.Size()),
                      input.Size() != 0 ? input.Cast<unsigned char>() : nullptr, decodedSize);
}

Memory::YHeap<unsigned char> Decompress(unsigned long size, const void* data,
                                        unsigned int decodedSize, unsigned long maxDecodedSize)
{
    if (size == 0 || size > 0x7FFFFFFFul)
        RaiseDecompression(__LINE__);
    const char* const source = static_cast<const char*>(data);
    const int sourceSize = static_cast<int>(size);

    if (decodedSize != 0)
    {
        if (decodedSize > 0x7FFFFFFFu)
            RaiseDecompression(__LINE__);
        Memory::YHeap<unsigned char> out(decodedSize);
        const int decoded = LZ4_decompress_safe(source, out.Cast<char>(), sourceSize,
                                                static_cast<int>(decodedSize));
        if (decoded != static_cast<int>(decodedSize))
            RaiseDecompression(__LINE__);
        return out;
    }

    // The decoder cannot tell a damaged block from a short buffer, so the
    // block's sequences are walked first: that gives the exact decoded size,
    // or shows the block damaged, without writing a byte. One decode follows.
    const unsigned long long ceiling =
        std::min<unsigned long long>({maxDecodedSize, kMaxRatio * size + 16, 0x7FFFFFFFull});
    unsigned long long decoded = 0;
    if (!MeasureBlock(static_cast<const unsigned char*>(data), size, ceiling, decoded))
        RaiseDecompression(__LINE__);
    Memory::YHeap<unsigned char> out(std::max<unsigned long long>(decoded, 1));
    const int written =
        LZ4_decompress_safe(source, out.Cast<char>(), sourceSize, static_cast<int>(out.Size()));
    if (written < 0 || static_cast<unsigned long long>(written) != decoded)
        RaiseDecompression(__LINE__);
    out.Resize(decoded);
    return out;
}
} // namespace Lz4
} // namespace Compression
} // namespace Zyn
