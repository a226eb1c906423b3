#pragma once

#include <exception>
#include <typeinfo>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Log
{
// "0x" and the low 32 bits of the calling thread's id in eight lower-case
// hexadecimal digits.
YString GetLogThreadIdText();

// The readable, fully qualified class name of a type, demangled once per type
// and cached. Thread-safe.
YString GetCachedClassName(const std::type_info& type);

// Calls the debugger hook and gives the prefix that stands for a failed one.
YString GetLogPrefixFailure();

// The text after the class name in a log prefix; empty unless a class provides
// its own form by specialising this template: " " and a text naming the
// instance. The form belongs to T, not to the object's dynamic class, so a
// derived object seen through a specialised base shows the base's postfix and
// seen through itself shows its own (none unless specialised too).
template <typename T>
YString GetLogPostfix(const T& /*object*/)
{
    return YString();
}

// The log prefix for messages about an object: thread id, a blank, the class
// name (of the dynamic type for polymorphic classes, of T otherwise; cut before
// its first blank), GetLogPostfix<T> of the object and ": ". A standard
// exception on the way (a postfix that throws included) gives "RTTI ERROR"
// after the debugger hook; nothing is thrown. Callers test IsLogEnabled first.
template <typename T>
YString GetLogPrefix(const T& object)
{
    try
    {
        YString prefix = GetLogThreadIdText();
        prefix.append(1, ' ');
        prefix.append(GetCachedClassName(typeid(object)));
        prefix.append(GetLogPostfix<T>(object));
        prefix.append(": ");
        return prefix;
    }
    catch (const std::exception&)
    {
        return GetLogPrefixFailure();
    }
}

// The plain prefix for messages that have no object: thread id, a blank, the
// name unchanged and ": ".
template <>
YString GetLogPrefix<YString>(const YString& name);

inline YString GetLogPrefix(const char* name)
{
    return GetLogPrefix<YString>(YString(name));
}

// The prefix of a free function's message: GetLogPrefix of the camel-cased
// name of the log type ("Critical" for 510, "Zyn_exc" for 15).
YString GetLogTypePrefix(unsigned int logType);
} // namespace Log
} // namespace Zyn
