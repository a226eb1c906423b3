#pragma once

#include "Zyn/Crypto/IHasher.h"
#include "Zyn/Crypto/YMd5Context.h"
#include "Zyn/Crypto/YSha1Context.h"

namespace Zyn
{
namespace Crypto
{
// The 36-byte digest that identifies backed-up data: the MD5 digest of the
// bytes (bytes 0 to 15) followed by the SHA-1 digest of the same bytes (16 to
// 35). The MD5 side is computed here and cannot fail; the SHA-1 side is
// computed here too where the processor has the SHA instructions, and by
// OpenSSL elsewhere, whose failures raise YError 146. One thread at a time,
// except for the two halves of Update below.
class YQovHasher : public IHasher<36u>
{
public:
    // Ready for Update.
    YQovHasher() = default;
    ~YQovHasher() override = default;
    YQovHasher(const YQovHasher&) = default;
    YQovHasher& operator=(const YQovHasher&) = default;

    // Adds size bytes to both digests, piece by piece, each piece to MD5 and
    // then to SHA-1 while it is still in the processor's cache.
    void Update(const void* data, unsigned long size) override;
    // Adds the text's bytes through the byte form (so a derived class sees
    // text in that form); a text of 2^32 bytes or more raises YError 111.
    void Update(const YString& text) override;
    // The digest of everything added since construction or the last Reset;
    // the digests are not restarted (a second Finalize gives the same bytes,
    // further Updates add to the same data): give Reset to start afresh.
    Hash<36u> Finalize() override;
    // Throws away the data added so far: MD5 first, then SHA-1.
    void Reset() override;

    // The two halves of Update, for a caller that spreads them over threads:
    // UpdateMd5 and UpdateSha1 of the same bytes are an Update of them. Each
    // touches its own digest only, so the two may run at once.
    void UpdateMd5(const void* data, unsigned long size);
    void UpdateSha1(const void* data, unsigned long size);
    // Add the same bytes to the MD5 sides, or the SHA-1 sides, of two hashers
    // in one pass: two digests that way cost about what one does. The pass
    // is shared when the two hashers' byte counts differ by a multiple of 64
    // (as a piece's digest and its stream's do when every piece before it
    // was a multiple of 64 bytes) and, for SHA-1, where the processor has the
    // SHA instructions; otherwise each side takes the bytes on its own.
    static void UpdateMd5Both(YQovHasher& first, YQovHasher& second, const void* data,
                              unsigned long size);
    static void UpdateSha1Both(YQovHasher& first, YQovHasher& second, const void* data,
                               unsigned long size);

    // The digest of one piece of data, what a new hasher's Update and
    // Finalize give, made on two digest contexts the calling thread keeps
    // for it: nothing is allocated but the digest.
    static Hash<36u> DigestOf(const void* data, unsigned long size);

private:
    Detail::YMd5Context m_md5;
    Detail::YSha1Context m_sha1;
};
} // namespace Crypto
} // namespace Zyn
