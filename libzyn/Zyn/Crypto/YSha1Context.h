#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Zyn/Crypto/YBlockDigest.h"
#include "Zyn/Crypto/YDigestHasher.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
struct Sha1Blocks;

// A SHA-1 digest (FIPS 180-4). Where the processor has the SHA instructions
// it is computed here, so that two digests of the same bytes can run in one
// pass: the instructions' rounds each wait on the one before, and a second
// digest's rounds fill the gaps (about 1.8 times the bytes a second of one
// digest alone). Elsewhere OpenSSL computes it, and two digests take the
// bytes one after the other; failures there raise YError 146. Copies carry
// the state so far. One thread at a time.
class YSha1Context
{
public:
    // Ready for Update.
    YSha1Context();

    void Reset();
    void Update(const void* data, std::size_t size);
    // Writes the 20-byte digest of what was added to out; the context goes on
    // as it was (a later Update adds to the same data).
    void Final(unsigned char* out) const;

    // Adds the same bytes to both contexts. When both are computed here and
    // hold the same number of bytes short of a whole block (64 bytes), as two
    // digests started a multiple of 64 bytes apart do, the blocks pass once
    // for both; otherwise each takes them on its own. first and second must
    // be two contexts.
    static void UpdateBoth(YSha1Context& first, YSha1Context& second, const void* data,
                           std::size_t size);

    // Whether contexts made from now on compute the digest here. Tests turn
    // it off to run the other way on any processor; it cannot be turned on
    // where the instructions are missing. Returns the setting before.
    static bool UseOwnCode(bool use);

private:
    bool m_own;
    YBlockDigest<5, Sha1Blocks> m_digest;
    // The digest where it is not computed here.
    std::optional<YDigestContext> m_openSsl;
};
} // namespace Detail
} // namespace Crypto
} // namespace Zyn
