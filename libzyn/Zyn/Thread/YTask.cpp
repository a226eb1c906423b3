/*
 * Creates, starts, cancels and waits for single tasks; their queueing and running are left to a
 * task manager. A task's state is read from three times, submitted, taken up and completed,
 * together with the terminate flag. The manager changes these as the task moves along, and a
 * broadcast on the task's condition lets Join look at them again. One mutex, shared with that
 * condition, guards the fields. Where both locks are needed, the manager's is taken first and the
 * task's second.
 */
#include "Zyn/Thread/YTask.h"

#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Memory/AllocateShared.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTaskBlockPool.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Thread
{

namespace
{
const char* const s_file = "libzyn/Zyn/Thread/YTask";
const unsigned int s_logCritical = 510;
} // namespace

YTask::Param::Param()
    : runFirst(false)
    , requireOwner(false)
    , executeAt()
    , serializedId(0)
    , taskManager(GetGlobalTaskManager())
{
}

YTask::YTask(Zyn::YString name, boost::function<void()> body, Param param)
    : YTask(std::move(name), std::move(body), CompletionCallback(), std::move(param))
{
}

// The manager pointer is copied from m_param, as param has been moved from by then. m_mutex starts
// as a null mutex because it is declared ahead of m_condition, which does not exist yet at that
// point; the body then puts the real one in.
YTask::YTask(Zyn::YString name, boost::function<void()> body, CompletionCallback completion,
             Param param)
    : IRunnable(std::move(body), std::move(name))
    , m_param(std::move(param))
    , m_completionCallback(std::move(completion))
    , m_mutex(YMutex::Null())
    , m_manager(m_param.taskManager)
{
    // The condition's own mutex guards the task: one allocation for both.
    m_mutex = m_condition.GetMutex();
    Stats::Get(Stats::task_current).Increment();
}

YTask::~YTask()
{
    Stats::Get(Stats::task_current).Decrement();
}

boost::shared_ptr<YTask> YTask::Submit(Zyn::YString name, boost::function<void()> body, Param param)
{
    return Submit(std::move(name), std::move(body), CompletionCallback(), std::move(param));
}

boost::shared_ptr<YTask> YTask::Submit(Zyn::YString name, boost::function<void()> body,
                                       CompletionCallback completion, Param param)
{
    if (!param.taskManager)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logCritical,
                                    ZYNERR_INVALID_COMMAND, __LINE__, s_file, "Submit",
                                    "Task manager ptr not set");
    boost::shared_ptr<YTask> task =
        Memory::AllocateShared<YTask>(YTaskBlockAllocator<YTask>(), std::move(name),
                                      std::move(body), std::move(completion), std::move(param));
    // If this raises, the local pointer is the caller's last link to the task and drops it on the
    // way out.
    task->Start();
    return task;
}

void YTask::Start()
{
    ZYN_REQUIRED_CHECK(!IsActive());
    YTaskManager* manager = GetManager();
    if (!manager)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logCritical,
                                    ZYNERR_INVALID_COMMAND, __LINE__, s_file, "Start",
                                    "Cannot start task without a task manager");
    // Called without the task's lock, since SubmitTask takes the manager's mutex and then locks
    // the task.
    manager->SubmitTask(GetThisPtr());
}

void YTask::SetManager(YTaskManager* manager)
{
    YMutex::YLock lock = m_mutex.Lock();
    // These queries lock m_mutex again while it is held here, so the mutex has to be re-entrant.
    // Holding it across check and change keeps a submission from slipping in between.
    ZYN_REQUIRED_CHECK(!IsPending() && !IsActive() && !HasCompleted());
    m_param.taskManager = manager;
    m_manager.store(manager);
}

YTaskManager* YTask::GetManager() const
{
    return m_manager.load();
}

YTask::Param YTask::GetParam() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_param;
}

void YTask::Cancel()
{
    YTaskManager* manager = nullptr;
    {
        YMutex::YLock lock = m_mutex.Lock();
        if (IsTerminated())
            return;
        SetTerminate(true);
        // A Join waiting for a task that is not taken up yet is done now.
        m_condition.Broadcast();
        // Only a deferred task still waiting needs the service pass; one that
        // was taken up sees the flag itself.
        if (!m_param.executeAt.IsSet() || m_serviceTime.IsSet())
            return;
        // Read under the lock and used after it is released.
        manager = m_param.taskManager;
    }
    // The manager's lock is never taken under the task's.
    if (manager)
        manager->TriggerProcessLoop(Time::YPrecise::Now());
}

void YTask::Stop()
{
    Cancel();
    Join(Time::YDuration::Zero());
}

bool YTask::Join(const Time::YDuration& timeout) const
{
    // Taken before the lock, so time spent waiting for the mutex counts towards the limit.
    const Time::YPrecise start = Time::YPrecise::Now();
    if (GetManager())
    {
        YMutex::YLock lock = m_mutex.Lock();
        Time::YDuration remaining = timeout;
        for (;;)
        {
            const bool terminated = IsTerminated();
            // A cancelled task is done if no worker took it up, otherwise only once it has
            // completed. Without a cancellation, done means not active, which also holds for a
            // task never submitted: Join then returns at once.
            const bool done =
                terminated ? (!m_serviceTime.IsSet() || m_completeTime.IsSet()) : !IsActive();
            if (done)
                break;
            // No limit needs its own branch: with a zero timeout the deadline test below would
            // hold after the first wake-up and report a time-out.
            if (timeout == Time::YDuration::Zero())
            {
                m_condition.Wait(lock, Time::YDuration::Zero());
                continue;
            }
            const bool woken = m_condition.Wait(lock, remaining);
            const Time::YPrecise now = Time::YPrecise::Now();
            // The test must include equality: a remaining time of zero would make the next Wait
            // unlimited.
            if (!woken || now >= start + timeout)
                return false;
            // Wake-ups that do not end the task must not extend the limit: with 100 ms allowed and
            // a wake-up after 30 ms, the next wait gets 70 ms.
            remaining = (start + timeout) - now;
        }
    }
    CheckRunError();
    return true;
}

bool YTask::IsPending() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_submitTime.IsSet() && !m_serviceTime.IsSet();
}

bool YTask::IsActive() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_submitTime.IsSet() && !m_completeTime.IsSet();
}

bool YTask::IsExecuting() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_serviceTime.IsSet() && !m_completeTime.IsSet();
}

Time::YPrecise YTask::GetSubmitTime() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_submitTime;
}

Time::YPrecise YTask::GetServiceTime() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_serviceTime;
}

Time::YPrecise YTask::GetCompleteTime() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_completeTime;
}

void YTask::SetSubmitTime(const Time::YPrecise& time)
{
    YMutex::YLock lock = m_mutex.Lock();
    m_submitTime = time;
    m_condition.Broadcast();
}

void YTask::SetServiceTime(const Time::YPrecise& time)
{
    YMutex::YLock lock = m_mutex.Lock();
    m_serviceTime = time;
    // Taken up, a task is no nearer its end: a waiter woken now would only
    // take the lock from the worker and sleep again.
    if (!time.IsSet())
        m_condition.Broadcast();
}

void YTask::SetCompletedTime(const Time::YPrecise& time)
{
    YMutex::YLock lock = m_mutex.Lock();
    // A run error or result must be stored before this, because a Join that sees the time goes
    // straight on to CheckRunError.
    m_completeTime = time;
    m_condition.Broadcast();
}

Zyn::YString YTask::GetDescription() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return GetName();
}

YTask::CompletionCallback YTask::GetCompletionCallback() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_completionCallback;
}

void YTask::SetCompletionCallback(CompletionCallback callback)
{
    YMutex::YLock lock = m_mutex.Lock();
    m_completionCallback = std::move(callback);
}

YMutex::YLock YTask::Lock() const
{
    // The holder may still call the task's other methods, as the manager does with SetSubmitTime.
    return m_mutex.Lock();
}

void YTask::Run()
{
    try
    {
        IRunnable::Run();
    }
    catch (const Exception::YError&)
    {
        // Passed on unchanged, so that it keeps its own code instead of being translated below.
        throw;
    }
    catch (const std::exception& e)
    {
        throw Exception::TranslateYError(e, s_logCritical, __LINE__, s_file, "Run", Zyn::YString());
    }
}

void YTask::MarkCompletedWithoutRun()
{
    YMutex::YLock lock = m_mutex.Lock();
    // One time for both fields, set under one lock, so no other thread sees the task as executing.
    // With the service time set, the Cancel that follows in ForceComplete returns before asking
    // for a service pass.
    const Time::YPrecise now = Time::YPrecise::Now();
    m_serviceTime = now;
    m_completeTime = now;
    m_runCount.fetch_add(1);
    m_condition.Broadcast();
}

void YTask::WaitForResult(const char* function) const
{
    {
        YMutex::YLock lock = m_mutex.Lock();
        // Join would return at once for a task never submitted, and the caller would go on to read
        // a result nobody stored.
        if (!IsActive() && !HasCompleted())
            throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logCritical,
                                        ZYNERR_NOT_RUNNING, __LINE__, s_file, function,
                                        "Task has not been started");
    }
    Join(Time::YDuration::Zero());
}

YTask* GetTask()
{
    YThread* thread = GetThread();
    if (thread && !thread->GetChildRunnables().empty())
    {
        // Only the last runnable on the thread's list counts: if it is not a task, the search ends
        // with the error, even if a task stands before it.
        if (YTask* task = dynamic_cast<YTask*>(thread->GetChildRunnables().back()))
            return task;
    }
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logCritical, ZYNERR_NOT_FOUND,
                                __LINE__, "libzyn/Zyn/Thread/Thread", "GetTask", "No current task");
}

YTaskManager* GetTaskManager()
{
    // GetTask raises rather than return null, so outside a task this raises too.
    return GetTask()->GetManager();
}

} // namespace Thread
} // namespace Zyn
