#pragma once

#include "Zyn/Crypto/YDigestHasher.h"

namespace Zyn
{
namespace Crypto
{
// The MD5 digest (RFC 1321) of the data added, 16 bytes.
class YMd5Hasher : public YDigestHasher<16u, Detail::DIGEST_MD5>
{
};

// The MD5 digest of size bytes at data, or of the text's UTF-8 bytes.
Hash<16u> Md5(const void* data, unsigned long size);
Hash<16u> Md5(const YString& text);
} // namespace Crypto
} // namespace Zyn
