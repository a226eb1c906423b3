#pragma once

namespace Zyn
{
namespace Exception
{
// The framework code for an errno value, or fallback when the value has no
// framework equivalent. Never throws.
unsigned int MapErrno(unsigned int errnoValue, unsigned int fallback);
} // namespace Exception
} // namespace Zyn
