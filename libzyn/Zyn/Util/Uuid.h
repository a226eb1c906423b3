#pragma once

#include "Zyn/String/YString.h"
#include "Zyn/Type/YUuid.h"

namespace Zyn
{
namespace Util
{

// A random (version 4) UUID drawn from the shared generator: for object
// ids, names of copies and the like. Predictable to an attacker who sees
// enough of them: never use it for anything that grants access.
Type::YUuid GenerateUuid();

// A random (version 4) UUID from the operating system's random source: for
// session ids and other tokens a peer can present. Same text form.
Type::YUuid GenerateSecureUuid();

} // namespace Util
} // namespace Zyn
