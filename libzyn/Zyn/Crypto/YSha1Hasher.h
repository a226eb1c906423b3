#pragma once

#include "Zyn/Crypto/YDigestHasher.h"

namespace Zyn
{
namespace Crypto
{
// The SHA-1 digest (FIPS 180) of the data added, 20 bytes.
class YSha1Hasher : public YDigestHasher<20u, Detail::DIGEST_SHA1>
{
};

// The SHA-1 digest of size bytes at data, or of the text's UTF-8 bytes.
Hash<20u> Sha1(const void* data, unsigned long size);
Hash<20u> Sha1(const YString& text);
} // namespace Crypto
} // namespace Zyn
