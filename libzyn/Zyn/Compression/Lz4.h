#pragma once

#include "Zyn/Memory/YHeap.h"

namespace Zyn
{
namespace Compression
{
namespace Lz4
{
// Blocks of the LZ4 block format: no header, no size, no checksum. A caller
// keeps the decoded size itself.

// The largest input Compress takes (LZ4's own limit).
const unsigned long kMaxInputSize = 0x7E000000ul;
// The default ceiling of the growing decoder.
const unsigned long kDefaultMaxDecodedSize = 256ul * 1024 * 1024;

// The LZ4 block of the input. More than kMaxInputSize bytes raise YError 58
// (CRITICAL, empty text); a failing compressor 58 "Error compressing data
// with Lz4".
Memory::YHeap<unsigned char> Compress(const Memory::YHeap<unsigned char>& input);
Memory::YHeap<unsigned char> Compress(unsigned long size, const void* data);

// The decoded block. With decodedSize 0 the buffer form returns an empty
// buffer without looking at the input, and the pointer form finds the decoded
// size by walking the block's sequences (no output written; damage found
// there costs no allocation) and decodes once, refusing a block that decodes
// to more than maxDecodedSize. Otherwise the
// block must decode, using exactly the size bytes given, to exactly
// decodedSize bytes. A damaged, cut or too large block raises YError 58 "Error
// decompressing data with Lz4"; the decoder never reads or writes outside the
// buffers.
Memory::YHeap<unsigned char> Decompress(const Memory::YHeap<unsigned char>& input,
                                        unsigned int decodedSize);
Memory::YHeap<unsigned char> Decompress(unsigned long size, const void* data,
                                        unsigned int decodedSize,
                                        unsigned long maxDecodedSize = kDefaultMaxDecodedSize);
} // namespace Lz4
} // namespace Compression
} // namespace Zyn
