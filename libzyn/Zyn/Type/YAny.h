#pragma once

#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/any.hpp>

namespace Zyn
{
namespace Type
{

// Holds at most one value of any copyable type. Copying clones the held
// value; moving takes it and leaves the source empty.
class YAny
{
public:
    YAny() = default;
    YAny(const YAny&) = default;
    YAny(YAny&& other) noexcept
        : m_value(std::move(other.m_value))
    {
        other.m_value = boost::any();
    }
    YAny& operator=(const YAny&) = default;
    YAny& operator=(YAny&& other) noexcept
    {
        if (this != &other)
        {
            m_value = std::move(other.m_value);
            other.m_value = boost::any();
        }
        return *this;
    }
    ~YAny() = default;

    template <typename T, typename = typename std::enable_if<
                              !std::is_same<typename std::decay<T>::type, YAny>::value>::type>
    YAny(T&& value)
        : m_value(std::forward<T>(value))
    {
    }
    template <typename T, typename = typename std::enable_if<
                              !std::is_same<typename std::decay<T>::type, YAny>::value>::type>
    YAny& operator=(T&& value)
    {
        m_value = std::forward<T>(value);
        return *this;
    }

    bool Empty() const { return m_value.empty(); }
    void Clear() { m_value = boost::any(); }
    // The type of the held value (typeid(void) when empty).
    const std::type_info& Type() const { return m_value.type(); }

    // True when the held value is of type T. Types are compared by their
    // run-time names so that values cross shared-library boundaries.
    template <typename T>
    bool Is() const
    {
        return std::strcmp(m_value.type().name(), typeid(T).name()) == 0;
    }

    // The held value as T; raises YError 58 "Unable to cast " when the
    // holder is empty or holds another type.
    template <typename T>
    const T& Cast() const
    {
        if (!Is<T>())
            ThrowCastError(true);
        return *boost::unsafe_any_cast<T>(&m_value);
    }
    template <typename T>
    T& Cast()
    {
        if (!Is<T>())
            ThrowCastError(false);
        return *boost::unsafe_any_cast<T>(&m_value);
    }

private:
    [[noreturn]] static void ThrowCastError(bool constForm);

    boost::any m_value;
};

} // namespace Type
} // namespace Zyn
