#include "Zyn/Crypto/YMd5Hasher.h"

namespace Zyn
{
namespace Crypto
{
Hash<16u> Md5(const void* data, unsigned long size)
{
    return Detail::DigestOf<YMd5Hasher>(data, size);
}

Hash<16u> Md5(const YString& text)
{
    return Detail::DigestOf<YMd5Hasher>(text);
}
} // namespace Crypto
} // namespace Zyn
