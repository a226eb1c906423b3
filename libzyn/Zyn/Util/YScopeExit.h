#pragma once

#include <utility>

namespace Zyn
{
namespace Util
{

// Runs a function when the scope is left, unless it ran already. Unlike
// YScope it holds the function itself and never allocates, for paths that
// run once per task or per emission.
template <typename F>
class YScopeExit
{
public:
    explicit YScopeExit(F function)
        : m_function(std::move(function))
        , m_armed(true)
    {
    }
    ~YScopeExit()
    {
        if (m_armed)
        {
            m_function();
        }
    }
    YScopeExit(YScopeExit&& other)
        : m_function(std::move(other.m_function))
        , m_armed(other.m_armed)
    {
        other.m_armed = false;
    }
    YScopeExit(const YScopeExit&) = delete;
    YScopeExit& operator=(const YScopeExit&) = delete;
    YScopeExit& operator=(YScopeExit&&) = delete;

    // Runs the function now, once.
    void Release()
    {
        if (m_armed)
        {
            m_armed = false;
            m_function();
        }
    }
    // Disarms the guard without running the function.
    void Cancel() { m_armed = false; }

private:
    F m_function;
    bool m_armed;
};

template <typename F>
YScopeExit<F> MakeScopeExit(F function)
{
    return YScopeExit<F>(std::move(function));
}

} // namespace Util
} // namespace Zyn
