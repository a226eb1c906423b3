#pragma once

#include "Zyn/JSON/YValue.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace JSON
{

// The compact JSON text of value; the empty text for a null pointer.
YString Stringify(const YValue* value);
// The JSON text of an object value holding object, compact or indented.
YString Stringify(const YObject& object, bool pretty);

} // namespace JSON
} // namespace Zyn
