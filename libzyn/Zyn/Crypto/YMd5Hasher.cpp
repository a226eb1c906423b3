/*
 * One-call MD5 digests: each function gives a fresh hasher the whole input and returns its
 * finished digest.
 */
#include "Zyn/Crypto/YMd5Hasher.h"

namespace Zyn
{
namespace Crypto
{
Hash<16u> Md5(const void* data, unsigned long size)
{
    YMd5Hasher hasher;
    hasher.Update(data, size);
    return hasher.Finalize();
}

Hash<16u> Md5(const YString& text)
{
    YMd5Hasher hasher;
    hasher.Update(text);
    return hasher.Finalize();
}
} // namespace Crypto
} // namespace Zyn
