#pragma once

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace IO
{
// The error of a failed precondition on object: logs "Assertion failed for ",
// the condition, "; " and the message under CRITICAL, calls the debugger hook
// and returns YError 17 with the message as its text.
template <typename T>
Exception::YError MakeAssertionError(const T& object, const char* condition, const char* message,
                                     unsigned int line, const char* file, const char* function)
{
    ZYN_LOG(510, Log::GetLogPrefix(object),
            "Assertion failed for " << condition << "; " << message);
    Debug::EnterDebugger();
    return Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_ASSERTION_FAILURE,
                                 line, file, function, YString(message));
}
} // namespace IO
} // namespace Zyn
