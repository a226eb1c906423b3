#pragma once

// Default bodies of YValue::Create and YValue::Convert; included by YValue.h.

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn {
namespace JSON {

template <typename T>
boost::shared_ptr<YValue> YValue::CreateFromText(const T& value)
{
    YString text;
    try {
        text = Util::ToString(value);
    } catch (const Exception::YError& error) {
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
