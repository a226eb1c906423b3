/*
 * Pairs one PushRunnable with one PopRunnable on the thread object looked up once, at
 * construction.
 */
#include "Zyn/Thread/YCancellationScope.h"

#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Thread
{

YCancellationScope::YCancellationScope()
    : m_runnable(boost::function<void()>(), Zyn::YString())
    , m_thread(Zyn::Thread::GetThread())
{
    if (m_thread)
    {
        m_thread->PushRunnable(&m_runnable);
    }
}

YCancellationScope::~YCancellationScope()
{
    // Null means the constructor pushed nothing to pop.
    if (m_thread)
    {
        m_thread->PopRunnable(&m_runnable);
    }
}

} // namespace Thread
} // namespace Zyn
