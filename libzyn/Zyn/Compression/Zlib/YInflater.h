#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "Zyn/Memory/YHeap.h"

struct z_stream_s;

namespace Zyn
{
namespace Compression
{
namespace Zlib
{
// Streams bytes through zlib's raw inflate. One owner; instantiated for
// Memory::YHeap<unsigned char>. Failures raise YError 134
// (ZYNERR_ZLIB_FAILURE, CRITICAL) with zlib's message.
template <typename Buffer>
class YInflater
{
public:
    // outputLimit: the most bytes the whole stream may inflate to; more raise
    // YError 136 "Data inflates beyond its declared size" before they are held.
    explicit YInflater(unsigned long long outputLimit = ~0ull);
    ~YInflater();
    YInflater(const YInflater&) = delete;
    YInflater& operator=(const YInflater&) = delete;

    // The bytes this input inflated to. Input after the end of the stream is
    // ignored. The returned buffer stays valid until the next operation.
    const Buffer& operator<<(const Buffer& input);
    // Inflates size bytes at input and hands what they inflate to, in order,
    // to sink in pieces of at most 1 MiB from one fixed buffer: memory stays
    // bounded whatever the ratio. The output limit holds as for operator<<;
    // input after the end of the stream is ignored.
    void Inflate(const unsigned char* input, unsigned long long size,
                 const std::function<void(const unsigned char*, std::size_t)>& sink);
    // True once the end of the deflate stream has been read.
    bool IsFinished() const { return m_finished; }

private:
    z_stream_s* m_stream;
    unsigned long long m_limit;
    unsigned long long m_produced = 0;
    bool m_finished = false;
    Buffer m_output;
    std::vector<unsigned char> m_chunk;
};

extern template class YInflater<Memory::YHeap<unsigned char>>;
} // namespace Zlib
} // namespace Compression
} // namespace Zyn
