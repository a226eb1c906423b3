/*
 * Builds the text that stands before a log message: the thread id, a name and a colon. Class names
 * come from a process-wide cache guarded by a mutex, while the thread id is formatted anew on each
 * call. The prefix of a log type goes through the same YString form as a plain name.
 */
#include "Zyn/Log/LogPrefix.h"

#include <typeindex>
#include <unordered_map>

#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Util/Display.h"
#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace Log
{
namespace
{
struct ClassNameCache
{
    Thread::YMutex m_mutex;
    std::unordered_map<std::type_index, YString> m_names;
};

ClassNameCache& GetClassNameCache()
{
    static ClassNameCache s_cache;
    return s_cache;
}
} // namespace

YString GetLogThreadIdText()
{
    // The same text as NumberToString(unsigned int, true), without a string
    // stream: this runs for every log line.
    static const char s_digits[] = "0123456789abcdef";
    const unsigned int id = static_cast<unsigned int>(Thread::GetThreadId() & 0xFFFFFFFFu);
    char text[11] = {'0', 'x'};
    // Takes four bits at a time from the top: id 0x1A2B gives "0x00001a2b", leading zeros
    // included.
    for (int i = 0; i < 8; ++i)
        text[2 + i] = s_digits[(id >> (28 - 4 * i)) & 0xFu];
    return YString(text, 10);
}

YString GetCachedClassName(const std::type_info& type)
{
    ClassNameCache& cache = GetClassNameCache();
    const std::type_index key(type);
    {
        Thread::YMutex::YLock lock = cache.m_mutex.Lock();
        auto it = cache.m_names.find(key);
        if (it != cache.m_names.end())
            return it->second;
    }
    // Demangle outside the lock; a racing thread computes the same text.
    YString name = Util::GetClassNameFromTypeInfo(type);
    Thread::YMutex::YLock lock = cache.m_mutex.Lock();
    // emplace keeps an entry that another thread added meanwhile, and the name is copied out while
    // the lock is still held.
    return cache.m_names.emplace(key, std::move(name)).first->second;
}

YString GetLogPrefixFailure()
{
    Debug::EnterDebugger();
    return YString("RTTI ERROR");
}

template <>
YString GetLogPrefix<YString>(const YString& name)
{
    YString prefix = GetLogThreadIdText();
    prefix.append(1, ' ');
    prefix.append(name);
    prefix.append(": ");
    return prefix;
}

YString GetLogTypePrefix(unsigned int logType)
{
    return GetLogPrefix<YString>(Util::Camelify(GetGlobalRegistrar().TypeToString(logType)));
}
} // namespace Log
} // namespace Zyn
