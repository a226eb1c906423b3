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
} // namespace Zyn
