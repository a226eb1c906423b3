#pragma once

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace IO
{
template <typename T>
Exception::YError MakeAssertionError(const T& object, const char* condition, const char* message,
                                     unsigned int line, const char* file, const char* function)
{
    ZYN_LOG(510, Log::GetLogPrefix(object),
            "Assertion failed for " << condition << "; " << message);
    Debug::EnterDebugger();
    return Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_ASSERTION_FAILURE,
                                 line, file, function, YString());
}
} // namespace IO
} // namespace Zyn
