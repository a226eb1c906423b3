#pragma once

#include <boost/shared_ptr.hpp>

#include "Corvane/Encryption/Encryption.h"
#include "Zyn/JSON/YValue.h"

// The JSON form of a session cipher: a string holding its name. Include this
// header wherever a cipher is read from or written to JSON, so that the
// conversions below are the ones used.

namespace Zyn
{
namespace JSON
{
// A string value holding Zyn::Util::ToString of the cipher; an invalid value
// raises ToString's YError 58.
template <>
boost::shared_ptr<YValue>
YValue::Create<Corvane::Encryption::Cipher>(Corvane::Encryption::Cipher cipher);

// A string value read with Zyn::Util::FromString (its YError 58 for an
// unknown name); any other JSON type raises YError 164 (log type 15) "Unable
// to convert json type to string". Get<Cipher> converts once and keeps the
// result in the value.
template <>
Corvane::Encryption::Cipher YValue::Convert<Corvane::Encryption::Cipher>() const;
} // namespace JSON
} // namespace Zyn
