#include "Zyn/Crypto/Hash.h"

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
void RaiseHashSize(unsigned int size)
{
    YStream text;
    text << "Hash data must be of size " << size;
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, __LINE__,
                                "libzyn/Zyn/Crypto/Hash", "Hash", YString(text));
}
} // namespace Detail
} // namespace Crypto

namespace Util
{
template <>
YString ToString<Crypto::Hash<16u>>(const Crypto::Hash<16u>& hash)
{
    return hash.AsHex();
}

template <>
YString ToString<Crypto::Hash<20u>>(const Crypto::Hash<20u>& hash)
{
    return hash.AsHex();
}

template <>
YString ToString<Crypto::Hash<36u>>(const Crypto::Hash<36u>& hash)
{
    return hash.AsHex();
}
} // namespace Util
} // namespace Zyn
