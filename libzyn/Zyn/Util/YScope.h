#pragma once

#include <boost/function.hpp>

namespace Zyn
{
namespace Util
{

// A scope guard: runs its exit action once, when released or destroyed,
// unless it was cancelled.
class YScope
{
public:
    explicit YScope(boost::function<void()> exitAction);
    // Runs entryAction at once (its errors pass to the caller, and then the
    // exit action is not armed), then arms exitAction.
    YScope(const boost::function<void()>& entryAction, boost::function<void()> exitAction);
    // Runs the exit action; a YError it raises is swallowed, any other
    // exception ends the process.
    ~YScope();

    YScope(const YScope&) = delete;
    YScope& operator=(const YScope&) = delete;
    // Moving hands the armed action over and disarms the source.
    YScope(YScope&& other) noexcept;
    YScope& operator=(YScope&& other) = delete;

    // Disarms the guard, then runs the exit action once (nothing when
    // disarmed); an error it raises passes to the caller.
    void Release();
    // Disarms the guard without running the action.
    void Cancel();
    bool IsArmed() const { return !m_exit.empty(); }

private:
    boost::function<void()> m_exit;
};

} // namespace Util
} // namespace Zyn
