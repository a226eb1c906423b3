/*
 * Turns session ciphers into JSON strings and back, leaving the names and the refusal of unknown
 * ones to the string conversions; only the JSON type is checked here.
 */
#include "Corvane/Encryption/CipherJson.h"

namespace Zyn
{
namespace JSON
{
template <>
boost::shared_ptr<YValue>
YValue::Create<Corvane::Encryption::Cipher>(Corvane::Encryption::Cipher cipher)
{
    return Create<YString>(Util::ToString(cipher));
}

template <>
Corvane::Encryption::Cipher YValue::Convert<Corvane::Encryption::Cipher>() const
{
    if (!IsString())
        Detail::RaiseDecodeFailure(__LINE__, "Convert", "Unable to convert json type to string");
    return Util::FromString<Corvane::Encryption::Cipher>(AsString());
}
} // namespace JSON
} // namespace Zyn
