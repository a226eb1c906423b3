#pragma once

#include <atomic>
#include <memory>
#include <boost/function.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Thread
{

// A named unit of work with the bookkeeping of its runs: the error of the last
// run, the number of runs, the start time of the last run, the thread running
// it and the active and terminate flags. Thread objects and tasks are
// runnables. The flags, the run count and the thread id may be read from any
// thread; the run error and the last run time are written only by the thread
// performing the run.
class IRunnable
{
public:
    IRunnable(boost::function<void()> body, Zyn::YString name);
    virtual ~IRunnable();

    IRunnable(const IRunnable&) = delete;
    IRunnable& operator=(const IRunnable&) = delete;
    IRunnable(IRunnable&&) = delete;
    IRunnable& operator=(IRunnable&&) = delete;

    // True when the error of the last run carries a non-zero code.
    virtual bool HasErrored() const;
    // Not active and run at least once.
    virtual bool HasCompleted() const;
    // Completed, not told to terminate and without a run error.
    virtual bool HasCompletedSuccessfully() const;
    virtual void SetRunError(const Zyn::Exception::YError& error);
    // Throws a copy of the run error unless there is none or it is the
    // cancellation error (code 68).
    virtual void CheckRunError() const;
    virtual Zyn::Exception::YError GetRunError() const;
    virtual unsigned int GetRunCount() const;
    virtual Zyn::Time::YPrecise GetLastRunTime() const;
    virtual bool IsTerminated() const;
    virtual bool IsActive() const;
    // Asks the runnable to stop: sets its terminate flag.
    virtual void Cancel();
    // Polls every 50 ms until the runnable has completed, then CheckRunError().
    // Raises the cancellation error when the waiting thread is cancelled.
    virtual void WaitForCompletion() const;
    // Runs the body on the calling thread, with this runnable pushed on the
    // calling thread's child stack. A runnable already told to terminate
    // records the cancellation error as run error without running.
    virtual void ExecuteWithCurrentThread();
    // Active and run by the calling thread.
    virtual bool IsThisThread() const;
    virtual unsigned long long GetThreadId() const;
    virtual const Zyn::YString& GetName() const;
    virtual void SetTerminate(bool terminate);
    virtual void Preflight();
    virtual void Postflight();
    // Calls the body; an empty body is a broken invariant and aborts.
    virtual void Run();
    // One complete run: Preflight, Run, Postflight. A YError of Run becomes
    // the run error, and so does anything else Run throws, as code 111 (the
    // forced unwinding of a cancelled thread passes through); YErrors of the
    // other two steps are dropped.
    virtual void RunInternal();
    virtual void SetActive(bool active);

protected:
    // Clears the run error's code before a new run.
    void ResetRunError();

    // The run error, made only when one is set: an empty error is a dozen
    // strings and a table lookup, the largest part of a new task, built on
    // the submitting thread with cold caches after a rest.
    std::unique_ptr<Zyn::Exception::YError> m_runError;
    boost::function<void()> m_function;
    Zyn::Time::YPrecise m_lastRunTime;
    Zyn::YString m_name;
    std::atomic<unsigned int> m_runCount;
    std::atomic<bool> m_active;
    std::atomic<bool> m_terminate;
    std::atomic<unsigned long long> m_threadId;
};

} // namespace Thread
} // namespace Zyn
