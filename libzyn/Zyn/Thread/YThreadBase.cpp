/*
 * Carries a thread object through its runs. Start resets the state and has the derived class
 * create the system thread, Initialize and Deinitialize bind the object to that thread and release
 * it, and Postflight runs the registered clean-ups. Start and Stop share one lock, while the child
 * stack is used without one because it belongs to the running thread. The innermost child gives
 * the system thread its name.
 */
#include "Zyn/Thread/YThreadBase.h"

#include <algorithm>

#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/Util/EraseIf.h"

namespace Zyn
{
namespace Thread
{

YThreadBase::YThreadBase(Zyn::YString name, boost::function<void()> body)
    : IRunnable(std::move(body), std::move(name))
    , m_keepRunnableName(false)
{
}

YThreadBase::~YThreadBase() = default;

void YThreadBase::Cancel()
{
    SetTerminate(true);
}

void YThreadBase::Postflight()
{
    for (boost::function<void()>& callback : m_cleanupCallbacks)
    {
        try
        {
            callback();
        }
        catch (const Zyn::Exception::YError&)
        {
        }
        catch (const std::exception& e)
        {
            // Logged as it is made; the remaining clean-ups still run.
            (void)Zyn::Exception::TranslateYError(e, 510, __LINE__, "libzyn/Zyn/Thread/YThreadBase",
                                                  "Postflight", Zyn::YString());
        }
    }
    m_cleanupCallbacks.clear();
    IRunnable::Postflight();
}

void YThreadBase::Start()
{
    YSpinLock::YScopedLock lock(m_startStopLock);
    if (IsActive())
    {
        return;
    }
    // The state is reset before Allocate because the new thread may run at once and must not see
    // the error or terminate flag of an earlier run.
    ResetRunError();
    SetActive(true);
    SetTerminate(false);
    try
    {
        Allocate();
    }
    catch (const Zyn::Exception::YError&)
    {
        // Left set, the flag would make every later Start return at the check above.
        SetActive(false);
        throw;
    }
}

void YThreadBase::Stop(bool wait)
{
    YSpinLock::YScopedLock lock(m_startStopLock);
    // Raised before the join, since a body that watches the flag would otherwise keep running and
    // the join would not return.
    SetTerminate(true);
    // A thread whose body has ended is still running until it has left its
    // last virtual call (Deinitialize): the join is waited for whenever one is
    // outstanding, so that the caller (a destructor) never takes the object
    // apart under it.
    if (wait)
    {
        try
        {
            Join();
        }
        catch (const Zyn::Exception::YError&)
        {
        }
    }
}

void YThreadBase::Initialize()
{
    Zyn::Thread::Attach(dynamic_cast<YThread*>(this));
    Zyn::Thread::SetName(GetName());
}

void YThreadBase::Deinitialize()
{
    Zyn::Thread::Detach();
}

bool YThreadBase::IsMain() const
{
    return false;
}

void YThreadBase::PushRunnable(IRunnable* runnable)
{
    // The stack holds a bare pointer, so the runnable must stay alive until its PopRunnable.
    m_childRunnables.push_back(runnable);
    Zyn::Thread::SetName(runnable->GetName());
}

void YThreadBase::PopRunnable(IRunnable* runnable)
{
    ZYN_REQUIRED_CHECK(!m_childRunnables.empty() && runnable);
    bool innermost = false;
    // With A then B on the stack, popping B renames the thread to A; popping A first leaves B's
    // name, as B is still innermost.
    if (m_childRunnables.back() == runnable)
    {
        m_childRunnables.pop_back();
        innermost = true;
    }
    else
    {
        ZYN_REQUIRED_CHECK(Util::EraseIf(
            m_childRunnables, [&](const IRunnable* _runnable) { return _runnable == runnable; }));
    }
    if (m_childRunnables.empty())
    {
        if (!m_keepRunnableName)
            Zyn::Thread::SetName(GetName());
    }
    else if (innermost)
    {
        Zyn::Thread::SetName(m_childRunnables.back()->GetName());
    }
}

void YThreadBase::RestoreName()
{
    if (m_childRunnables.empty())
        Zyn::Thread::SetName(GetName());
}

void YThreadBase::AddCleanupCallback(boost::function<void()> callback)
{
    m_cleanupCallbacks.push_back(std::move(callback));
}

} // namespace Thread
} // namespace Zyn
