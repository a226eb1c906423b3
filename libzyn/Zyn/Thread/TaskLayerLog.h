#pragma once

#include <exception>
#include <typeinfo>

#include "Zyn/Log/Log.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Thread
{
namespace TaskLog
{

// Log types written by the task layer.
enum : unsigned int
{
    LOG_TASK = 22,
    LOG_THREAD = 23,
    LOG_CRITICAL = 510
};

// True when the global logger exists and the log type is enabled.
inline bool IsEnabled(unsigned int type)
{
    return Log::IsLogEnabled(type);
}

// The log prefix of an object of the given dynamic type: "0x", the low 32 bits
// of the calling thread's id in hexadecimal, a blank, the class name, the
// postfix and ": "; "RTTI ERROR" when the class name cannot be read.
inline Zyn::YString Prefix(const std::type_info& type, const Zyn::YString& postfix)
{
    try
    {
        Zyn::YString prefix = Log::GetLogThreadIdText();
        prefix.append(1, ' ');
        prefix.append(Log::GetCachedClassName(type));
        prefix.append(postfix);
        prefix.append(": ");
        return prefix;
    }
    catch (const std::exception&)
    {
        return Log::GetLogPrefixFailure();
    }
}

} // namespace TaskLog
} // namespace Thread
} // namespace Zyn

// A task manager's log line of type TASK, from inside one of its members.
#define ZYN_MANAGER_LOG(expr)                                                                      \
    ZYN_LOG(::Zyn::Thread::TaskLog::LOG_TASK, ::Zyn::Log::GetLogPrefix(*this), expr)
