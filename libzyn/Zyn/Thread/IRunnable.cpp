/*
 * Runs a stored function on the calling thread and keeps the outcome for other threads to query.
 * ExecuteWithCurrentThread drops the old error, marks the object active, pushes it on the thread's
 * stack and calls RunInternal, which puts the body between Preflight and Postflight and stores
 * what it throws as the run error. Cancellation is cooperative: Cancel raises a flag that is
 * tested before the body starts, and a running body has to look at it itself. Waiters poll the
 * active flag and run count, then collect the error through CheckRunError.
 */
#include "Zyn/Thread/IRunnable.h"

#include <cxxabi.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/Thread.h"

namespace Zyn
{
namespace Thread
{

IRunnable::IRunnable(boost::function<void()> body, Zyn::YString name)
    : m_function(std::move(body))
    , m_lastRunTime()
    , m_name(std::move(name))
    , m_runCount(0)
    , m_active(false)
    , m_terminate(false)
    , m_threadId(0)
{
}

IRunnable::~IRunnable() = default;

bool IRunnable::HasErrored() const
{
    return m_runError && m_runError->GetCcode() != 0;
}

// Both tests are needed: a runnable that has not run yet is inactive too, and the count already
// rises in Preflight, before the body.
bool IRunnable::HasCompleted() const
{
    return !IsActive() && GetRunCount() != 0;
}

// A terminate flag set after the body has finished still turns this false.
bool IRunnable::HasCompletedSuccessfully() const
{
    return !IsActive() && !IsTerminated() && GetRunCount() != 0 &&
           (!m_runError || m_runError->GetCcode() == 0);
}

void IRunnable::SetRunError(const Zyn::Exception::YError& error)
{
    if (m_runError)
        *m_runError = error;
    else
        m_runError.reset(new Zyn::Exception::YError(error));
}

// The stored error stays in place, so repeated calls throw again until a new run resets it.
void IRunnable::CheckRunError() const
{
    if (!m_runError)
        return;
    const unsigned int code = m_runError->GetCcode();
    if (code == ZYNERR_OPERATOR_CANCEL || code == 0)
    {
        return;
    }
    throw Zyn::Exception::YError(*m_runError);
}

Zyn::Exception::YError IRunnable::GetRunError() const
{
    return m_runError ? *m_runError : Zyn::Exception::YError();
}

unsigned int IRunnable::GetRunCount() const
{
    return m_runCount.load();
}

Zyn::Time::YPrecise IRunnable::GetLastRunTime() const
{
    return m_lastRunTime;
}

bool IRunnable::IsTerminated() const
{
    return m_terminate.load(std::memory_order_acquire);
}

bool IRunnable::IsActive() const
{
    return m_active.load();
}

void IRunnable::Cancel()
{
    SetTerminate(true);
}

void IRunnable::WaitForCompletion() const
{
    while (!HasCompleted())
    {
        Zyn::Thread::TerminateCheckSleep(
            Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 50));
    }
    CheckRunError();
}

void IRunnable::ExecuteWithCurrentThread()
{
    ResetRunError();
    // Set before RunInternal, because Preflight raises the count to 1 on a first run and
    // HasCompleted would otherwise be true while the body is running.
    SetActive(true);
    if (IsTerminated())
    {
        SetRunError(Zyn::Exception::YError(
            15, ZYNERR_OPERATOR_CANCEL, Zyn::Exception::EXCEPTION_TYPE_CCODE, __LINE__,
            "libzyn/Zyn/Thread/IRunnable", "ExecuteWithCurrentThread"));
        return;
    }
    Zyn::Thread::PushRunnable(this);
    try
    {
        RunInternal();
    }
    catch (...)
    {
        // Reached when a forced unwind leaves RunInternal; the push and the active flag are undone
        // as on the normal path. The rethrow is required, since the C++ runtime aborts when a
        // handler swallows a forced unwind.
        Zyn::Thread::PopRunnable(this);
        SetActive(false);
        throw;
    }
    Zyn::Thread::PopRunnable(this);
    SetActive(false);
}

bool IRunnable::IsThisThread() const
{
    return IsActive() && m_threadId.load() == Zyn::Thread::GetThreadId();
}

unsigned long long IRunnable::GetThreadId() const
{
    return m_threadId.load();
}

const Zyn::YString& IRunnable::GetName() const
{
    return m_name;
}

void IRunnable::SetTerminate(bool terminate)
{
    m_terminate.exchange(terminate);
}

void IRunnable::Preflight()
{
    m_threadId.exchange(Zyn::Thread::GetThreadId());
    m_runCount.fetch_add(1);
    m_lastRunTime = Zyn::Time::YPrecise::Now();
}

void IRunnable::Postflight()
{
    m_threadId.exchange(0);
    SetActive(false);
}

void IRunnable::Run()
{
    ZYN_REQUIRED_CHECK(m_function);
    m_function();
}

void IRunnable::RunInternal()
{
    try
    {
        Preflight();
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    try
    {
        Run();
    }
    catch (const Zyn::Exception::YError& error)
    {
        SetRunError(error);
    }
    catch (const std::exception& e)
    {
        // A foreign exception must not end the thread or task running us.
        SetRunError(Zyn::Exception::TranslateYError(e, 510, __LINE__, "libzyn/Zyn/Thread/IRunnable",
                                                    "RunInternal", Zyn::YString()));
    }
    catch (const abi::__forced_unwind&)
    {
        // A cancelled thread unwinds to its end.
        throw;
    }
    catch (...)
    {
        // Takes thrown values outside the types above, such as an int. The forced unwind handler
        // must stay ahead of this one, which would otherwise catch it.
        SetRunError(Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 510,
                                               ZYNERR_UNEXPECTED_OS_ERROR, __LINE__,
                                               "libzyn/Zyn/Thread/IRunnable", "RunInternal",
                                               "The body threw an exception of an unknown type"));
    }
    // Comes after the error is stored, because Postflight clears the active flag and so releases
    // waiters, who then read the run error.
    try
    {
        Postflight();
    }
    catch (const Zyn::Exception::YError&)
    {
    }
}

void IRunnable::SetActive(bool active)
{
    m_active.exchange(active);
}

void IRunnable::ResetRunError()
{
    m_runError.reset();
}

} // namespace Thread
} // namespace Zyn
