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

    // The decoder cannot tell a damaged block from a short buffer: grow until
    // the block fits, up to the caller's ceiling or the largest output a block
    // of this size can have.
    const unsigned long long ceiling =
        std::min<unsigned long long>({maxDecodedSize, kMaxRatio * size + 16, 0x7FFFFFFFull});
    unsigned long long capacity = std::min<unsigned long long>(size + size / 2, ceiling);
    for (;;)
    {
        Memory::YHeap<unsigned char> out(std::max<unsigned long long>(capacity, 1));
        const int decoded =
            LZ4_decompress_safe(source, out.Cast<char>(), sourceSize, static_cast<int>(out.Size()));
        if (decoded >= 0)
        {
            out.Resize(static_cast<unsigned long long>(decoded));
            return out;
        }
        if (capacity >= ceiling)
            RaiseDecompression(__LINE__);
        capacity = std::min(capacity * 2, ceiling);
    }
}
} // namespace Lz4
} // namespace Compression
} // namespace Zyn
