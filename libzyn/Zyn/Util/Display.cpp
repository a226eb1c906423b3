/*
 * Builds texts for people and logs: grouped counts, sizes with units, letter case, quoting, type
 * names, XML names and path pieces. The size functions choose a unit, divide, and pass the
 * quotient to the double form of ConvertToDisplayCount, which takes a cut decimal text from
 * DoubleToString and groups its integer part. The type name and XML functions share ReplaceAll.
 * Nothing but constants is shared between calls, so no order of calls is needed.
 */
#include "Zyn/Util/Display.h"

#include <string>

#include "Zyn/String/Ascii.h"
#include "Zyn/Util/Demangle.h"
#include "Zyn/Util/Numbers.h"

namespace Zyn
{
namespace Util
{
namespace
{
const double s_kB = 1024.0;
const double s_MB = 1048576.0;
const double s_GB = 1073741824.0;
const double s_TB = 1099511627776.0;

// Puts "," between groups of three digits of the integer part, from the right; a
// leading minus sign is kept in front.
std::string GroupThousands(const std::string& integer)
{
    std::string::size_type start = 0;
    if (!integer.empty() && integer[0] == '-')
        start = 1;
    const std::string digits = integer.substr(start);

    std::string grouped = integer.substr(0, start);
    for (std::string::size_type i = 0; i < digits.size(); ++i)
    {
        // A comma goes in where the count of digits still to come is a multiple of three:
        // "1234567" gets one before the 2 (6 left) and one before the 5 (3 left). The test on i
        // keeps a comma from leading "123".
        if (i != 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// Replaces every occurrence of `what` in `text` by `with`.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    std::string::size_type at = 0;
    while ((at = text.find(what, at)) != std::string::npos)
    {
        text.replace(at, what.size(), with);
        // Moves past the inserted text so that it is not searched again; a replacement containing
        // `what` would otherwise match forever. `what` must not be empty, as an empty text matches
        // at every position.
        at += with.size();
    }
}
} // namespace

YString ConvertToDisplayCount(unsigned long long count)
{
    return YString(GroupThousands(NumberToString(count)));
}

YString ConvertToDisplayCount(double value, unsigned int decimals)
{
    const std::string text = DoubleToString(value, decimals);
    const std::string::size_type dot = text.find('.');
    if (dot == std::string::npos)
        return YString(GroupThousands(text));

    // Only the part before the point is grouped: 1234.5678 with 2 decimals arrives as "1234.56"
    // and leaves as "1,234.56".
    std::string result = GroupThousands(text.substr(0, dot));
    const std::string fraction = text.substr(dot + 1);
    if (!fraction.empty())
        result += "." + fraction;
    return YString(result);
}

YString ConvertToDisplaySize(unsigned long long size, unsigned int decimals)
{
    double factor = 1.0;
    const char* unit = " B";
    // Tested from the largest unit down, so the first match is the biggest unit that fits. Since
    // decimals are cut, a value just below a limit never shows as 1,024: 1048575 with 1 decimal
    // gives "1,023.9 kB".
    if (size >= (1ULL << 40))
    {
        factor = s_TB;
        unit = " TB";
    }
    else if (size >= (1ULL << 30))
    {
        factor = s_GB;
        unit = " GB";
    }
    else if (size >= (1ULL << 20))
    {
        factor = s_MB;
        unit = " MB";
    }
    else if (size >= (1ULL << 10))
    {
        factor = s_kB;
        unit = " kB";
    }
    return ConvertToDisplayCount(static_cast<double>(size) / factor, decimals) + unit;
}

YString ConvertToDisplaySize(double size, unsigned int decimals)
{
    if (size >= s_TB)
        return ConvertToDisplayCount(size / s_TB, decimals) + " TB";
    if (size >= s_GB)
        return ConvertToDisplayCount(size / s_GB, decimals) + " GB";
    if (size >= s_MB)
        return ConvertToDisplayCount(size / s_MB, decimals) + " MB";
    if (size >= s_kB)
        return ConvertToDisplayCount(size / s_kB, decimals) + " kB";
    // Negative sizes fail every comparison above and are written in bytes: -2048 gives "-2,048 B".
    return ConvertToDisplayCount(size, decimals) + " B";
}

YString Upperify(const YString& text)
{
    std::string result(text);
    for (char& c : result)
        c = String::AsciiToUpper(c);
    return YString(std::move(result));
}

YString Lowerify(const YString& text)
{
    std::string result(text);
    for (char& c : result)
        c = String::AsciiToLower(c);
    return YString(std::move(result));
}

YString Camelify(const YString& text)
{
    std::string result(text);
    bool wordStart = true;
    for (char& c : result)
    {
        if (c == ' ')
        {
            // Only a blank starts a new word, so "foo-bar" becomes "Foo-bar". Several blanks in a
            // row just leave the flag set.
            wordStart = true;
        }
        else if (wordStart)
        {
            c = String::AsciiToUpper(c);
            wordStart = false;
        }
        else
        {
            c = String::AsciiToLower(c);
        }
    }
    return YString(std::move(result));
}

YString QuotifyEx(const YString& text, char quote)
{
    // Handled first because front() and back() below need at least one character.
    if (text.empty())
        return YString(std::string(2, quote));

    std::string result;
    result.reserve(text.size() + 2);
    if (text.front() != quote)
        result += quote;
    result += text;
    if (text.back() != quote)
        result += quote;
    return YString(std::move(result));
}

YString ParseTypeName(const std::type_info& type)
{
    std::string name = Demangle(type.name());
    if (name.empty())
        return YString(type.name());
    return YString(std::move(name));
}

YString GetClassNameFromTypeInfo(const std::type_info& type)
{
    std::string name = ParseTypeName(type);
    // Must come before the cut at the first blank, which would otherwise reduce "class Foo" to
    // "class".
    ReplaceAll(name, "class ", "");
    const std::string::size_type blank = name.find(' ');
    if (blank != std::string::npos)
        name.erase(blank);
    return YString(std::move(name));
}

YString SanitizeXmlString(const YString& text)
{
    static const char* const s_separators[] = {":", "{", "}", ".", "-", " "};
    static const char* const s_digitNames[] = {"Zero", "One", "Two",   "Three", "Four",
                                               "Five", "Six", "Seven", "Eight", "Nine"};
    // Neither replacement produces a character the other looks for, so "a-1.5" becomes
    // "a_One_Five". The result cannot be turned back: "a.b" and "a-b" both give "a_b".
    std::string result(text);
    for (const char* separator : s_separators)
        ReplaceAll(result, separator, "_");
    for (int digit = 0; digit < 10; ++digit)
        ReplaceAll(result, std::string(1, static_cast<char>('0' + digit)), s_digitNames[digit]);
    return YString(std::move(result));
}

YString GetVolumeFromPath(const YString& /*path*/)
{
    // For an absolute path this and RemoveVolumeFromPath split the text in two: "/var/log" gives
    // "/" and "var/log".
    return YString("/");
}

YString RemoveVolumeFromPath(const YString& path)
{
    // Only an absolute path carries the volume text; a relative one is left whole
    // rather than losing an inner separator.
    if (!path.empty() && path.front() == '/')
        return YString(path.substr(1));
    return path;
}
} // namespace Util
} // namespace Zyn
