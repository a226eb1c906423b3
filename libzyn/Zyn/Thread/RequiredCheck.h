#pragma once

#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Thread
{

// Reports a broken internal invariant and ends the process: writes the five
// "******** " lines to standard error, calls the debugger hook, then aborts.
// Takes no lock, unwinds nothing, throws nothing. message may be empty.
[[noreturn]] void RequiredCheckFailed(const char* condition, const YString& message,
                                      const char* function, const char* file, unsigned int line);

} // namespace Thread
} // namespace Zyn

// A required check: the condition is evaluated once; when false the process
// ends with the report. Part of every build.
#define ZYN_REQUIRED_CHECK(condition)                                                              \
    do                                                                                             \
    {                                                                                              \
        if (!(condition))                                                                          \
            ::Zyn::Thread::RequiredCheckFailed(#condition, ::Zyn::YString(), __func__, __FILE__,   \
                                               __LINE__);                                          \
    } while (0)

// The same with a message built by text-stream insertions, for example
// ZYN_REQUIRED_CHECK_MSG(n < max, "Index " << n << " too large" << Zyn::EndLine).
#define ZYN_REQUIRED_CHECK_MSG(condition, message)                                                 \
    do                                                                                             \
    {                                                                                              \
        if (!(condition))                                                                          \
        {                                                                                          \
            ::Zyn::YStream zynRequiredCheckStream_;                                                \
            zynRequiredCheckStream_ << message;                                                    \
            ::Zyn::Thread::RequiredCheckFailed(#condition,                                         \
                                               ::Zyn::YString(zynRequiredCheckStream_), __func__,  \
                                               __FILE__, __LINE__);                                \
        }                                                                                          \
    } while (0)
