/*
 * Plans and runs the deferred tasks behind a repeating function. Start, triggers, interval changes
 * and queued calls update the times under m_mutex and then reach Submit, which works out the next
 * run time and hands the manager a task bound to Execute. Execute gives up the lock while the
 * function runs; FinishRun then records the end and calls Submit again, which closes the cycle.
 * Cancelled and finished tasks move to m_oldTasks as weak pointers, where Stop finds them to wait
 * for. Methods lock m_mutex while their caller already holds it, so that mutex must be re-entrant.
 */
#include "Zyn/Thread/YTimer.h"

#include <boost/bind/bind.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/ZynFoundation/boostapi.h"
#include "Zyn/Thread/TaskLayerLog.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace Thread
{

namespace
{

const char* const s_file = "libzyn/Zyn/Thread/YTimer";

// The task running on the calling thread, or null.
YTask* CurrentTask()
{
    try
    {
        return GetTask();
    }
    catch (const Exception::YError&)
    {
        return nullptr;
    }
}

} // namespace

YTimer::YTimer(const Zyn::YString& name, const boost::function<void()>& body,
               const Time::YDuration& interval, bool delayFirstRun, YTaskManager* manager)
    : m_delayFirstRun(delayFirstRun)
    , m_started(false)
    , m_active(false)
    , m_function(body)
    , m_interval(interval)
    , m_name(name)
    , m_taskManager(manager)
{
}

YTimer::~YTimer()
{
    // Tasks hold a raw pointer to this timer, so they are waited for before the members go. An
    // exception leaving a destructor would end the program.
    try
    {
        Stop(true);
    }
    catch (const Exception::YError&)
    {
    }
}

void YTimer::Start()
{
    YMutex::YLock lock = m_mutex.Lock();
    if (m_started)
        return;
    m_started = true;
    const Time::YPrecise now = Time::YPrecise::Now();
    m_lastRunTime = now;
    // With the trigger at now, Submit prefers it to now plus the interval. A zero interval leaves
    // the trigger unset, so Submit plans nothing yet.
    if (!m_delayFirstRun && m_interval != Time::YDuration::Zero())
        m_triggerTime = now;
    Submit();
}

void YTimer::Stop(bool join)
{
    {
        YMutex::YLock lock = m_mutex.Lock();
        // Cleared first, so that Submit and TriggerAt refuse to plan until the next Start.
        // CancelCurrentTask then moves a planned or running task to m_oldTasks, where JoinOldTasks
        // finds it.
        m_started = false;
        m_queuedCallTime = Time::YPrecise();
        m_triggerTime = Time::YPrecise();
        CancelCurrentTask();
        if (!join)
        {
            CleanupOldTasks();
            return;
        }
    }
    JoinOldTasks();
}

void YTimer::Trigger(const Time::YDuration& delay, bool force)
{
    TriggerAt(Time::YPrecise::Now() + delay, force);
}

void YTimer::TriggerAt(const Time::YPrecise& time, bool force)
{
    YMutex::YLock lock = m_mutex.Lock();
    if (!m_started)
        return;
    // With a request pending for 500, one for 700 is ignored and one for 300 replaces it; with
    // force, 700 replaces it too.
    if (force || !m_triggerTime.IsSet() || !(m_triggerTime < time))
    {
        m_triggerTime = time;
        Submit();
    }
}

Time::YDuration YTimer::GetWaitInterval() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_interval;
}

void YTimer::SetWaitInterval(const Time::YDuration& interval)
{
    YMutex::YLock lock = m_mutex.Lock();
    m_interval = interval;
    Submit();
}

Time::YDuration YTimer::AddWaitInterval(const Time::YDuration& add, const Time::YDuration& maximum)
{
    YMutex::YLock lock = m_mutex.Lock();
    Time::YDuration interval = m_interval + add;
    // An interval of 10 plus 5 with maximum 12 gives 12; with maximum zero it gives 15.
    if (maximum != Time::YDuration::Zero() && maximum < interval)
        interval = maximum;
    m_interval = interval;
    Submit();
    return interval;
}

void YTimer::QueueTimerCall(const Time::YDuration& interval, const Time::YDuration& maxWait)
{
    YMutex::YLock lock = m_mutex.Lock();
    const Time::YPrecise now = Time::YPrecise::Now();
    // The first call of a burst sets m_lastRunTime, so maxWait counts from there. With interval
    // 100 and maxWait 250, calls at 0, 80, 160 and 240 each move the run back; a call at 320 finds
    // 320 > 250 and triggers at once.
    if (maxWait != Time::YDuration::Zero() && m_queuedCallTime.IsSet() &&
        (now - m_lastRunTime) > maxWait)
    {
        m_interval = interval;
        Trigger(Time::YDuration::Zero(), false);
        return;
    }
    if (!m_queuedCallTime.IsSet())
        m_lastRunTime = now;
    m_queuedCallTime = now;
    m_interval = interval;
    Submit();
}

bool YTimer::IsActive() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_active;
}

bool YTimer::IsStarted() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_started && (!m_taskManager || m_taskManager->IsInitialized());
}

Time::YPrecise YTimer::GetLastRunTime() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_lastRunTime;
}

unsigned long long YTimer::GetThreadId() const
{
    YMutex::YLock lock = m_mutex.Lock();
    if (!m_currentTask)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_NOT_RUNNING,
                                    __LINE__, s_file, "GetThreadId", Zyn::YString());
    return m_currentTask->GetThreadId();
}

Zyn::YString YTimer::GetName() const
{
    return m_name;
}

void YTimer::Submit()
{
    YMutex::YLock lock = m_mutex.Lock();
    // While the body runs, new times are only stored; FinishRun calls Submit again and that picks
    // them up.
    if (!m_started || m_active)
        return;

    Time::YPrecise planned;
    if (m_interval == Time::YDuration::Zero())
    {
        planned = m_triggerTime;
    }
    else
    {
        // The interval counts from the later of last run and latest queued call, and an earlier
        // trigger wins. Last run 1000, queued call 1200 and interval 500 give 1700; a trigger at
        // 1400 makes it 1400.
        Time::YPrecise base = m_lastRunTime;
        if (m_queuedCallTime.IsSet() && m_queuedCallTime > base)
            base = m_queuedCallTime;
        planned = base + m_interval;
        if (m_triggerTime.IsSet() && m_triggerTime < planned)
            planned = m_triggerTime;
    }

    if (m_currentTask)
    {
        if (m_currentTask->GetParam().executeAt == planned)
            return;
        CancelCurrentTask();
    }
    if (!planned.IsSet())
        return;

    YTask::Param param;
    param.executeAt = planned;
    YTaskManager* manager = m_taskManager ? m_taskManager : GetGlobalTaskManager();
    ZYN_LOG(TaskLog::LOG_TASK, TaskLog::Prefix(typeid(*this), " " + m_name),
            "Re-submitting timer exectute at " << planned);
    if (!manager)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, TaskLog::LOG_CRITICAL,
                                    ZYNERR_NOT_INITIALIZED, __LINE__, s_file, "Submit",
                                    "Task manager not initialized");
    param.taskManager = manager;
    // A worker may start the task before this assignment is done, but Execute waits for the lock
    // held here and so finds m_currentTask set.
    m_currentTask = manager->Submit(m_name, boost::bind(&YTimer::Execute, this), param);
}

void YTimer::Execute()
{
    YMutex::YLock lock = m_mutex.Lock();
    if (IsTerminated())
        return;
    CleanupOldTasks();

    if (!m_triggerTime.IsSet())
    {
        if (m_interval == Time::YDuration::Zero())
        {
            CancelCurrentTask();
            return;
        }
        if ((Time::YPrecise::Now() - m_lastRunTime) < m_interval)
        {
            // Started early: plan again. This task is done, so the plan must
            // not take it for the planned one.
            YTask* running = CurrentTask();
            if (m_currentTask && m_currentTask.get() == running)
            {
                m_oldTasks.push_back(m_currentTask);
                m_currentTask.reset();
            }
            Submit();
            return;
        }
    }
    else
    {
        // Used up before the body starts, so a trigger that arrives during the run counts as a new
        // request and is planned by FinishRun.
        m_triggerTime = Time::YPrecise();
    }

    m_active = true;
    // Execute's lock is the only hold the worker has on the timer's mutex.
    lock.Release();
    {
        // However the body ends, the run is over: clear the flag and plan the
        // next one. Only framework errors are swallowed.
        Util::YScope finish([this, &lock]() {
            lock = m_mutex.Lock();
            FinishRun();
        });
        try
        {
            Exception::RequireFunction(m_function);
            m_function();
        }
        catch (const Exception::YError&)
        {
        }
        finish.Release();
    }
}

void YTimer::FinishRun()
{
    m_active = false;
    // Taken at the end of the run: with interval 100, a run from 1000 to 1030 is followed by one
    // at 1130, not 1100.
    m_lastRunTime = Time::YPrecise::Now();
    m_queuedCallTime = Time::YPrecise();
    if (IsTerminated())
    {
        CancelCurrentTask();
        return;
    }
    if (m_currentTask)
    {
        m_oldTasks.push_back(m_currentTask);
        m_currentTask.reset();
    }
    CleanupOldTasks();
    Submit();
}

void YTimer::CancelCurrentTask()
{
    YMutex::YLock lock = m_mutex.Lock();
    if (!m_currentTask)
        return;
    m_currentTask->Cancel();
    m_oldTasks.push_back(m_currentTask);
    // Dropped before the clean-up, so that a task held by nobody else expires and leaves the list
    // at once.
    m_currentTask.reset();
    CleanupOldTasks();
}

void YTimer::CleanupOldTasks()
{
    YMutex::YLock lock = m_mutex.Lock();
    m_oldTasks.remove_if([](const boost::weak_ptr<YTask>& task) { return task.expired(); });
}

void YTimer::JoinOldTasks()
{
    // Called from the timer's own body, the running task is the caller: it
    // cannot be waited for.
    YTask* self = CurrentTask();
    for (;;)
    {
        boost::shared_ptr<YTask> task;
        {
            YMutex::YLock lock = m_mutex.Lock();
            if (m_oldTasks.empty())
                return;
            task = m_oldTasks.front().lock();
            m_oldTasks.pop_front();
        }
        // Waited for without the timer's lock, which a finishing run needs.
        if (!task || task.get() == self)
            continue;
        // A failed wait must not keep the loop from waiting for the remaining tasks.
        try
        {
            task->Join(Time::YDuration::Zero());
        }
        catch (const Exception::YError&)
        {
        }
    }
}

} // namespace Thread
} // namespace Zyn
