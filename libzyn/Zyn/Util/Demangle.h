#pragma once

#include <string>

namespace Zyn
{
namespace Util
{
// The readable form of a mangled C++ name (a type_info name or a symbol of a
// stack frame); empty when it is not one the runtime can demangle.
std::string Demangle(const char* mangled);
} // namespace Util
} // namespace Zyn
