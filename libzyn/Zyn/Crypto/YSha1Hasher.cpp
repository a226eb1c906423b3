#include "Zyn/Crypto/YSha1Hasher.h"

namespace Zyn
{
namespace Crypto
{
Hash<20u> Sha1(const void* data, unsigned long size)
{
    return Detail::DigestOf<YSha1Hasher>(data, size);
}

Hash<20u> Sha1(const YString& text)
{
    return Detail::DigestOf<YSha1Hasher>(text);
}
} // namespace Crypto
} // namespace Zyn
