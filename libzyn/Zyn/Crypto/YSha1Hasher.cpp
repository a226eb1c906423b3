/*
 * Wraps YSha1Hasher for one-shot use: a hasher local to the call takes the input and returns its
 * digest.
 */
#include "Zyn/Crypto/YSha1Hasher.h"

namespace Zyn
{
namespace Crypto
{
Hash<20u> Sha1(const void* data, unsigned long size)
{
    YSha1Hasher hasher;
    hasher.Update(data, size);
    return hasher.Finalize();
}

Hash<20u> Sha1(const YString& text)
{
    YSha1Hasher hasher;
    hasher.Update(text);
    return hasher.Finalize();
}
} // namespace Crypto
} // namespace Zyn
