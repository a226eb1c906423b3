#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Exception
{
// Throws what TranslateYError makes of e, as a YError of log type 510 located at
// "libzyn/Zyn/ZynFoundation/boostapi":12 in "throw_exception": a YError is
// rethrown as a copy, a system error is mapped, anything else becomes code 111.
[[noreturn]] void ThrowAsYError(const std::exception& e);

// Raises what calling an empty boost::function raises: YError 111 with the
// text "call to empty boost::function", log type 510, at the location above.
[[noreturn]] void ThrowEmptyFunctionCall();

// Raises the empty-function error when function (a boost::function or
// std::function) is empty.
template <typename Function>
void RequireFunction(const Function& function)
{
    if (!function)
        ThrowEmptyFunctionCall();
}
} // namespace Exception

namespace Util
{
// boost::numeric_cast that raises YError 111 when the value does not fit.
template <typename Target, typename Source>
Target NumericCast(Source value)
{
    try
    {
        return boost::numeric_cast<Target>(value);
    }
    catch (const boost::numeric::bad_numeric_cast& e)
    {
        Zyn::Exception::ThrowAsYError(e);
    }
}

namespace Detail
{
// Whether text read as an unsigned integer starts with a minus sign, which
// boost::lexical_cast accepts and wraps ("-1" as the largest value).
template <typename Target, typename Source>
bool IsSignedTextForUnsigned(const Source& value)
{
    if constexpr (std::is_integral<Target>::value && std::is_unsigned<Target>::value &&
                  !std::is_same<Target, bool>::value &&
                  std::is_convertible<const Source&, const std::string&>::value)
    {
        const std::string& text = value;
        return !text.empty() && text[0] == '-';
    }
    else
    {
        (void)value;
        return false;
    }
}
} // namespace Detail

// boost::lexical_cast that raises YError 111 when the conversion fails. Text
// with a sign is refused for unsigned integers, as text that is no number.
template <typename Target, typename Source>
Target LexicalCast(const Source& value)
{
    try
    {
        if (Detail::IsSignedTextForUnsigned<Target>(value))
            throw boost::bad_lexical_cast(typeid(Source), typeid(Target));
        return boost::lexical_cast<Target>(value);
    }
    catch (const boost::bad_lexical_cast& e)
    {
        Zyn::Exception::ThrowAsYError(e);
    }
}
} // namespace Util
} // namespace Zyn
