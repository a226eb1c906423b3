#pragma once

#include "Zyn/Crypto/IHasher.h"
#include "Zyn/Crypto/YMd5Hasher.h"
#include "Zyn/Crypto/YSha1Hasher.h"

namespace Zyn
{
namespace Crypto
{
// The 36-byte digest that identifies backed-up data: the MD5 digest of the
// bytes (bytes 0 to 15) followed by the SHA-1 digest of the same bytes (16 to
// 35). Digest failures raise the member hasher's YError 146; the SHA-1 side is
// skipped when the MD5 side fails first. One thread at a time.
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

    // The digest of one piece of data, what a new hasher's Update and
    // Finalize give, made on two digest contexts the calling thread keeps
    // for it: nothing is allocated but the digest.
    static Hash<36u> DigestOf(const void* data, unsigned long size);

private:
    YMd5Hasher m_md5;
    YSha1Hasher m_sha1;
};
} // namespace Crypto
} // namespace Zyn
