#pragma once

#include <atomic>

namespace Zyn
{
namespace Thread
{

// An integer changed only by atomic increment, decrement, addition and
// subtraction, and read by a plain atomic load. Not copyable: it is a slot
// that several threads share.
template <typename T>
class YAtomic
{
public:
    constexpr YAtomic()
        : m_value(0)
    {
    }
    constexpr explicit YAtomic(T value)
        : m_value(value)
    {
    }
    YAtomic(const YAtomic&) = delete;
    YAtomic& operator=(const YAtomic&) = delete;

    // Each returns the new value.
    T Increment() { return m_value.fetch_add(1) + 1; }
    T Decrement() { return m_value.fetch_sub(1) - 1; }
    T Add(T amount) { return m_value.fetch_add(amount) + amount; }
    T Subtract(T amount) { return m_value.fetch_sub(amount) - amount; }

    T operator++() { return Increment(); }
    T operator--() { return Decrement(); }
    T operator++(int) { return m_value.fetch_add(1); }
    T operator--(int) { return m_value.fetch_sub(1); }
    T operator+=(T amount) { return Add(amount); }
    T operator-=(T amount) { return Subtract(amount); }

    T Get() const { return m_value.load(); }
    operator T() const { return Get(); }

private:
    std::atomic<T> m_value;
};

} // namespace Thread
} // namespace Zyn
