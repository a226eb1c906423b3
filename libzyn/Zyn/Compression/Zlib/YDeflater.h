#pragma once

#include "Zyn/Memory/YHeap.h"

struct z_stream_s;

namespace Zyn
{
namespace Compression
{
namespace Zlib
{
// Streams bytes through zlib's raw deflate (no zlib header or trailer) at
// level 9, window bits 15, memory level 8. One owner; instantiated for
// Memory::YHeap<unsigned char>. Every failure raises YError 134
// (ZYNERR_ZLIB_FAILURE, CRITICAL) with zlib's message.
template <typename Buffer>
class YDeflater
{
public:
    YDeflater();
    ~YDeflater();
    YDeflater(const YDeflater&) = delete;
    YDeflater& operator=(const YDeflater&) = delete;

    // The compressed bytes this input produced (possibly none). The returned
    // buffer stays valid until the next operation.
    const Buffer& operator<<(const Buffer& input);
    // The bytes that finish the stream.
    const Buffer& Flush();
    // Compressed bytes produced so far.
    unsigned long long GetCompressedSize() const { return m_produced; }

private:
    z_stream_s* m_stream;
    unsigned long long m_produced = 0;
    Buffer m_output;
};

extern template class YDeflater<Memory::YHeap<unsigned char>>;
} // namespace Zlib
} // namespace Compression
} // namespace Zyn
