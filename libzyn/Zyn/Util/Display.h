#pragma once

#include <type_traits>
#include <typeinfo>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Util
{
// Texts for people. All are pure and return a new text. The size and count forms
// pass on YError 126 from the number conversions; the others raise nothing.

// The size in units of powers of 1024 (" B", " kB", " MB", " GB", " TB") with at most
// `decimals` decimals, cut not rounded, grouped like a display count: "1.5 kB".
YString ConvertToDisplaySize(unsigned long long size, unsigned int decimals);
YString ConvertToDisplaySize(double size, unsigned int decimals);

// Other integer types are widened with their sign to 64 bits and read as unsigned.
template <typename T, typename std::enable_if<std::is_integral<T>::value &&
                                                  !std::is_same<T, unsigned long long>::value,
                                              int>::type = 0>
YString ConvertToDisplaySize(T size, unsigned int decimals)
{
    return ConvertToDisplaySize(static_cast<unsigned long long>(size), decimals);
}

// The count with "," between groups of three digits: "1,234,567".
YString ConvertToDisplayCount(unsigned long long count);
// The value grouped likewise, with at most `decimals` decimals, cut not rounded.
YString ConvertToDisplayCount(double value, unsigned int decimals);

// ASCII letters only; every other byte is kept.
YString Upperify(const YString& text);
YString Lowerify(const YString& text);

// The first byte of each blank-separated word in ASCII upper case, the rest in ASCII
// lower case: "hello wORLD" gives "Hello World".
YString Camelify(const YString& text);

// The text enclosed in `quote`, without doubling a quote already at either end. The
// empty text gives two quotes.
YString QuotifyEx(const YString& text, char quote);

// The demangled type name, or the mangled name when it cannot be demangled.
YString ParseTypeName(const std::type_info& type);

// The class name for log prefixes: the demangled name, cut before its first blank
// (so a template instance ends inside its argument list).
YString GetClassNameFromTypeInfo(const std::type_info& type);

// ":", "{", "}", ".", "-" and blanks become "_", each digit its English name ("Zero"...).
YString SanitizeXmlString(const YString& text);

// The volume text of a path, which is "/" for every path.
YString GetVolumeFromPath(const YString& path);

// The path without its leading "/"; "/" itself gives the empty text. A relative path
// has no volume and is returned unchanged.
YString RemoveVolumeFromPath(const YString& path);
} // namespace Util
} // namespace Zyn
