#pragma once

// Default bodies of YValue::Create and YValue::Convert; included by YValue.h.

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/ZynFoundation/boostapi.h"

#include <string>
#include <type_traits>

namespace Zyn
{
namespace JSON
{

namespace Detail
{

// The text form of a value: numbers as their decimal digits, C strings and
// standard strings as their characters, anything else through its own
// Zyn::Util::ToString instance.
template <typename T>
typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value &&
                            !std::is_same<T, char>::value,
                        YString>::type
TextOf(const T& value)
{
    return Util::NumberToString<T>(value);
}

inline YString TextOf(const char* value)
{
    return YString(value);
}

inline YString TextOf(const std::string& value)
{
    return YString(value);
}

template <typename T>
typename std::enable_if<!std::is_arithmetic<T>::value || std::is_same<T, bool>::value ||
                            std::is_same<T, char>::value,
                        YString>::type
TextOf(const T& value)
{
    return Util::ToString(value);
}

} // namespace Detail

template <typename T>
boost::shared_ptr<YValue> YValue::CreateFromText(const T& value)
{
    YString text;
    try
    {
        text = Detail::TextOf(value);
    }
    catch (const Exception::YError& error)
    {
        if (error.GetCcode() == ZYNERR_PARSE_FAILURE)
            Detail::RaiseDecodeFailure(__LINE__, "Create", "Unable to convert json type to string");
        throw;
    }
    return CreateString(std::move(text));
}

template <typename T>
boost::shared_ptr<YValue> YValue::Create(T value)
{
    static_assert(Detail::IsJSONType<T>::value,
                  "unsigned long (uint64_t, size_t) has no JSON form: use unsigned long long");
    return CreateFromText(value);
}

template <typename T>
T YValue::Convert() const
{
    static_assert(Detail::IsJSONType<T>::value,
                  "unsigned long (uint64_t, size_t) has no JSON form: use unsigned long long");
    if (m_type != String)
        Detail::RaiseDecodeFailure(__LINE__, "Convert", "Unable to convert json type to string");
    return Util::LexicalCast<T>(static_cast<const std::string&>(AsString()));
}

} // namespace JSON
} // namespace Zyn
