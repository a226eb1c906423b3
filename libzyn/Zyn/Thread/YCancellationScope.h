#pragma once

#include "Zyn/Thread/IRunnable.h"

namespace Zyn
{
namespace Thread
{

class YThreadBase;

// Puts a fresh runnable on the calling thread's child stack for the scope's
// lifetime, so that cancelling it (GetRunnable().Cancel()) makes the thread's
// cancellation checks fail for the code inside the scope without marking the
// thread itself. On a thread without a framework thread object the scope
// registers nothing. Create and destroy it on the same thread.
class YCancellationScope
{
public:
    YCancellationScope();
    ~YCancellationScope();

    YCancellationScope(const YCancellationScope&) = delete;
    YCancellationScope& operator=(const YCancellationScope&) = delete;
    YCancellationScope(YCancellationScope&&) = delete;
    YCancellationScope& operator=(YCancellationScope&&) = delete;

    IRunnable& GetRunnable() { return m_runnable; }
    // The thread object the scope registered with, or null.
    YThreadBase* GetThread() const { return m_thread; }

private:
    IRunnable m_runnable;
    YThreadBase* m_thread;
};

} // namespace Thread
} // namespace Zyn
