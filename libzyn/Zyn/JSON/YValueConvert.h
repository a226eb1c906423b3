#pragma once

// Default bodies of YValue::Create and YValue::Convert; included by YValue.h.

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/ZynFoundation/boostapi.h"

#include <string>
#include <type_traits>
#include <vector>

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

// Whether T is a std::vector other than YArray, which is an array itself.
template <typename T>
struct IsVector : std::false_type
{
};
template <typename E, typename A>
struct IsVector<std::vector<E, A>>
    : std::integral_constant<bool, !std::is_same<std::vector<E, A>, YArray>::value>
{
};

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
boost::shared_ptr<YValue> YValue::Create(typename Detail::Named<T>::type value)
{
    if constexpr (Detail::IsVector<T>::value)
    {
        YArray elements;
        elements.reserve(value.size());
        for (auto& element : value)
            elements.push_back(Create<typename T::value_type>(std::move(element)));
        return Create<YArray>(std::move(elements));
    }
    else if constexpr (std::is_base_of<YObject, T>::value)
    {
        // A class built on an object (a command) travels as its JSON text.
        return CreateString(value.AsString(false));
    }
    else
    {
        return CreateFromText(value);
    }
}

template <typename T>
T YValue::Convert() const
{
    if (m_type != String)
        Detail::RaiseDecodeFailure(__LINE__, "Convert", "Unable to convert json type to string");
    return Util::LexicalCast<T>(static_cast<const std::string&>(AsString()));
}

} // namespace JSON
} // namespace Zyn
