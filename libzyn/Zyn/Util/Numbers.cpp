#include "Zyn/Util/Numbers.h"

#include "Zyn/String/Ascii.h"

#include <cmath>
#include <iomanip>
#include <ios>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Util
{
namespace
{
const char* const s_file = "libzyn/Zyn/Util/Numbers";
const unsigned int s_logZynExc = 15;

[[noreturn]] void RaiseParseFailure(unsigned int line, const char* function, const YString& text)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logZynExc, ZYNERR_PARSE_FAILURE,
                                line, s_file, function, text);
}

YString Trimmed(const YString& text)
{
    YString copy(text);
    copy.TrimWhiteSpacesLeft();
    copy.TrimWhiteSpacesRight();
    return copy;
}

// Writes a value in plain fixed notation, used where the general form would carry an
// exponent. Digits are cut after `decimals`, never rounded.
std::string FixedWithoutExponent(double value, unsigned int decimals)
{
    // From 10^18 up every double is a whole number: like the other whole numbers of
    // the general form, it is written without a fraction.
    if (std::fabs(value) >= 1.0)
        decimals = 0;
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    // Enough digits that the cut below, not the stream's rounding, decides the result.
    stream << std::fixed << std::setprecision(static_cast<int>(decimals) + 20) << value;
    std::string text = stream.str();
    const std::string::size_type dot = text.find('.');
    if (dot == std::string::npos)
        return text;
    if (decimals == 0)
        return text.substr(0, dot);
    return text.substr(0, dot + 1 + decimals);
}
} // namespace

template <typename T>
YString NumberToString(T value, bool hexadecimal)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    if (hexadecimal)
    {
        stream << "0x";
        stream << std::hex << std::nouppercase << std::setfill('0')
               << std::setw(static_cast<int>(2 * sizeof(T)));
    }
    stream << value;
    if (stream.fail())
        RaiseParseFailure(__LINE__, "NumberToString", YString());
    return YString(stream.str());
}

template <typename T>
T StringToNumber(const YString& text, bool hexadecimal, bool wholeText)
{
    YString copy = Trimmed(text);
    if (copy.size() >= 2 && copy[0] == '0' && String::AsciiToLower(copy[1]) == 'x')
    {
        hexadecimal = true;
        copy.erase(0, 2);
    }
    // The stream would wrap "-1" to the largest value: a size or a port must
    // never come out of a negative text.
    if (std::is_unsigned<T>::value && !copy.empty() && copy[0] == '-')
        RaiseParseFailure(__LINE__, "StringToNumber", text);

    std::istringstream stream(copy);
    stream.imbue(std::locale::classic());
    if (hexadecimal)
        stream.setf(std::ios::hex, std::ios::basefield);
    T value{};
    stream >> value;
    if (stream.fail())
        RaiseParseFailure(__LINE__, "StringToNumber", text);
    if (wholeText && stream.peek() != std::char_traits<char>::eof())
        RaiseParseFailure(__LINE__, "StringToNumber", text);
    return value;
}

template <>
bool StringToNumber<bool>(const YString& text, bool /*hexadecimal*/, bool wholeText)
{
    static const struct
    {
        char word;
        bool value;
    } s_words[] = {{'t', true}, {'f', false}, {'y', true}, {'n', false}, {'1', true}, {'0', false}};

    const YString copy = Trimmed(text);
    if (!copy.empty() && (!wholeText || copy.size() == 1))
    {
        const char first = String::AsciiToLower(copy[0]);
        for (const auto& word : s_words)
        {
            if (first == word.word)
                return word.value;
        }
    }
    RaiseParseFailure(__LINE__, "StringToNumber", copy);
}

YString DoubleToString(double value, unsigned int decimals)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << std::setprecision(18) << value;
    if (stream.fail())
        RaiseParseFailure(__LINE__, "DoubleToString", YString());

    std::string text = stream.str();
    // The general form switches to an exponent below 0.0001 and from 10^18 up; callers
    // expect a plain decimal text, so such magnitudes are written in fixed notation.
    if (text.find_first_of("eE") != std::string::npos)
        return YString(FixedWithoutExponent(value, decimals));

    const std::string::size_type dot = text.find('.');
    if (dot == std::string::npos)
        return YString(text);
    if (decimals == 0)
        return YString(text.substr(0, dot));
    return YString(text.substr(0, dot + 1 + decimals));
}

#define ZYN_NUMBERS_INSTANTIATE(T)                                                                 \
    template YString NumberToString<T>(T, bool);                                                   \
    template T StringToNumber<T>(const YString&, bool, bool);

ZYN_NUMBERS_INSTANTIATE(short)
ZYN_NUMBERS_INSTANTIATE(unsigned short)
ZYN_NUMBERS_INSTANTIATE(int)
ZYN_NUMBERS_INSTANTIATE(unsigned int)
ZYN_NUMBERS_INSTANTIATE(long)
ZYN_NUMBERS_INSTANTIATE(unsigned long)
ZYN_NUMBERS_INSTANTIATE(long long)
ZYN_NUMBERS_INSTANTIATE(unsigned long long)
ZYN_NUMBERS_INSTANTIATE(float)
ZYN_NUMBERS_INSTANTIATE(double)
ZYN_NUMBERS_INSTANTIATE(long double)

#undef ZYN_NUMBERS_INSTANTIATE
} // namespace Util
} // namespace Zyn
