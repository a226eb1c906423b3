#pragma once

namespace Zyn
{
namespace Exception
{
// What kind of number an error's original code is. Stored as an unsigned
// 32-bit value; values without a name (1, 2, 4, 7 ...) map to code 111.
enum ExceptionType : unsigned int
{
    EXCEPTION_TYPE_CCODE = 0,        // a framework error code
    EXCEPTION_TYPE_ERRNO = 3,        // an errno value
    EXCEPTION_TYPE_SYSTEM_ERROR = 5, // the value of a boost system error code
    EXCEPTION_TYPE_OSERR = 6         // a platform OS status code
};
} // namespace Exception
} // namespace Zyn
