#pragma once

#include <cstddef>
#include <cstdint>

#include "Zyn/Crypto/YBlockDigest.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
struct Md5Blocks;

// An MD5 digest (RFC 1321) computed here rather than by OpenSSL, so that two
// digests of the same bytes can run in one pass: MD5's steps each wait on the
// one before, which leaves most of a core's arithmetic units idle, and a
// second digest's steps fill them. Two digests that way cost about what one
// does alone. One digest alone runs as fast as OpenSSL's. Nothing allocates
// and nothing fails. Copies carry the state so far. One thread at a time.
class YMd5Context
{
public:
    // Ready for Update.
    YMd5Context();

    void Reset();
    void Update(const void* data, std::size_t size);
    // Writes the 16-byte digest of what was added to out; the context goes on
    // as it was (a later Update adds to the same data).
    void Final(unsigned char* out) const;

    // Adds the same bytes to both contexts. When both hold the same number of
    // bytes short of a whole block (64 bytes), as two digests started a
    // multiple of 64 bytes apart do, the blocks pass once for both; otherwise
    // each takes them on its own. first and second must be two contexts.
    static void UpdateBoth(YMd5Context& first, YMd5Context& second, const void* data,
                           std::size_t size);

private:
    YBlockDigest<4, Md5Blocks> m_digest;
};
} // namespace Detail
} // namespace Crypto
} // namespace Zyn
