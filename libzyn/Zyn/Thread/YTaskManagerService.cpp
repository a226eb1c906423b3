/*
 * Does the manager's upkeep in passes. A pass gives lists that waited too long to other workers,
 * submits deferred tasks that are due, retires workers idle for too long, and then works out when
 * the next pass is needed and asks TriggerProcessLoop for it. Work is handed out before workers
 * are retired, so one that has just been given a list no longer counts as idle. The helpers take
 * the manager's mutex again inside the pass's own hold, which is let go only at the end, when the
 * retired workers are dropped.
 */
#include "Zyn/Match/Descriptor.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/TaskLayerLog.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YMasterTaskManager.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YTaskManagerThread.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace Thread
{

namespace
{

// "Earlier" for trigger times, where 0 means none and is later than all.
bool IsEarlier(const Time::YPrecise& candidate, const Time::YPrecise& current)
{
    // With 0 as none: 50 against 0 is earlier, 0 against 50 is not, and 60 against 50 is not. A
    // trigger that is still unset therefore accepts the first real time offered.
    return candidate.IsSet() && (!current.IsSet() || candidate < current);
}

} // namespace

// Takes the overdue lists out of the workers' queues and returns them. They then belong to no
// queue, so the caller must place each one again or its tasks are lost.
std::vector<YTaskManager::TaskList> YTaskManager::HarvestExpiredTasks()
{
    YMutex::YLock lock = m_mutex.Lock();
    std::vector<TaskList> harvested;
    for (const ThreadPtr& thread : m_threads)
    {
        for (auto it = thread->m_queue.begin(); it != thread->m_queue.end();)
        {
            const TaskList& list = *it;
            bool expired = false;
            // Only the first task decides for the whole list. An empty list, or one whose first
            // entry is empty, stays where it is, so callers may use front() of a harvested list
            // without a test.
            if (!list->empty() && list->front())
            {
                const TaskPtr& task = list->front();
                YMutex::YLock taskLock = task->Lock();
                const Time::YPrecise now = Time::YPrecise::Now();
                expired = !task->GetServiceTime().IsSet() &&
                          (now - task->GetSubmitTime()) > m_param.itemTimeout;
            }
            if (expired)
            {
                // Copied before the erase, because list refers to the very element that is about
                // to be removed.
                harvested.push_back(list);
                it = thread->m_queue.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    return harvested;
}

// Returns the worker that has been idle longest, or null if all are busy. With remove set it is
// also taken out of m_threads, and the returned pointer then keeps it alive.
YTaskManager::ThreadPtr YTaskManager::GetMostIdleThread(bool remove)
{
    YMutex::YLock lock = m_mutex.Lock();
    auto found = m_threads.end();
    for (auto it = m_threads.begin(); it != m_threads.end(); ++it)
    {
        const Time::YPrecise idle = (*it)->m_idleTime;
        // The smallest start time is the longest rest: of workers idle since 100 and 130, the
        // first is chosen. Busy workers have no idle time and are passed over.
        if (idle.IsSet() && (found == m_threads.end() || idle < (*found)->m_idleTime))
            found = it;
    }
    if (found == m_threads.end())
        return ThreadPtr();
    ThreadPtr thread = *found;
    if (remove)
        RemoveThread(found);
    return thread;
}

YTaskManager::TaskList YTaskManager::GetOldestUnservicedTask()
{
    YMutex::YLock lock = m_mutex.Lock();
    TaskList found;
    Time::YPrecise latest;
    for (const ThreadPtr& thread : m_threads)
    {
        for (const TaskList& list : thread->m_queue)
        {
            if (list->empty() || !list->front())
                continue;
            const Time::YPrecise submitted = list->front()->GetSubmitTime();
            if (!found || submitted > latest)
            {
                found = list;
                latest = submitted;
            }
        }
    }
    return found;
}

YTaskManager::ThreadPtr YTaskManager::GetThreadFromMaster()
{
    YMasterTaskManager* master = dynamic_cast<YMasterTaskManager*>(GetGlobalTaskManager());
    // Null when there is no master or this manager is the master itself, which would otherwise ask
    // itself for a thread.
    if (!master || master == this)
        return ThreadPtr();
    return master->GetThread(this);
}

// Hands the worker to the master or ends it, but leaves it in m_threads; removing it there is up
// to the caller.
void YTaskManager::CancelExpiredThread(ThreadPtr thread)
{
    YMasterTaskManager* master = dynamic_cast<YMasterTaskManager*>(GetGlobalTaskManager());
    if (master && master != this)
    {
        master->PutThread(thread);
    }
    else
    {
        // Without a master the worker ends; dropping the last reference joins it.
        thread->SetManager(nullptr);
        thread->Cancel();
    }
    m_condition.Broadcast();
    ZYN_MANAGER_LOG("Transferred a thread from " << m_name);
}

void YTaskManager::StopExpiredThread(ThreadPtr) {}

// The larger of threadTimeout and the minimum. ServiceLoop uses the same value to retire workers
// and to time the next pass, so the two agree. Without the minimum, a timeout of 0 would retire a
// worker the moment it became idle.
Time::YDuration YTaskManager::GetIdleKeep() const
{
    const Time::YDuration least(Time::PRECISION_MILLISECOND, MIN_IDLE_KEEP_MS);
    return m_param.threadTimeout < least ? least : m_param.threadTimeout;
}

void YTaskManager::ServiceLoop(const Time::YPrecise&)
{
    YMutex::YLock lock = m_mutex.Lock();
    // Without the token the pass does nothing and asks for no further one.
    if (!m_lifetimeToken)
        return;
    m_serviceThreadId.store(Thread::GetThreadId());
    // Resets the id however the function is left, so that 0 stands for no pass in progress.
    Util::YScope clearServiceThread([this]() { m_serviceThreadId.store(0); });

    ZYN_MANAGER_LOG("Servicing task manager ");
    m_nextServiceTime = Time::YPrecise();

    const Time::YDuration second(Time::PRECISION_SECOND, 1);
    Time::YPrecise resubmitTime = Time::YPrecise::Now();
    // Dates moved lists so that they fall due again about a second from now rather than after a
    // full itemTimeout. With a timeout of 5 s and now at 100 s, the submit time becomes 96 s and
    // runs out at 101 s. For timeouts of up to a second it is simply now.
    if (m_param.itemTimeout > second)
    {
        const unsigned long long ahead = resubmitTime.GetTicks() + second.AsNanoseconds();
        const unsigned long long back = m_param.itemTimeout.AsNanoseconds();
        // The values are unsigned, so a timeout longer than the clock's reading would wrap to a
        // huge time; it becomes 0 instead.
        resubmitTime = Time::YPrecise(ahead > back ? ahead - back : 0);
    }

    // Lists that waited too long behind a busy worker.
    unsigned long long created = 0;
    unsigned long long resubmitted = 0;
    for (const TaskList& list : HarvestExpiredTasks())
    {
        ThreadPtr target = GetLeastIdleThread(false);
        if (!target)
        {
            // Below the maximum, the first list without an idle worker gets a new one, and further
            // lists do too unless limitThreadAllocation is set. At the maximum, one extra worker
            // per pass is allowed unless strictThreadMaximum is set: with 4 of 4 busy, the first
            // list creates a fifth and the next goes to the front worker.
            const bool belowMaximum = m_threads.size() < m_param.maxThreadCount;
            bool create;
            if (belowMaximum)
                create = created == 0 || !m_param.limitThreadAllocation;
            else
                create = created == 0 && !m_param.strictThreadMaximum;
            // With no workers at all one is created regardless of the limits, since front() below
            // needs an entry.
            if (create || m_threads.empty())
            {
                target = CreateThread();
                ++created;
            }
            else
            {
                target = m_threads.front();
            }
        }
        {
            const TaskPtr& task = list->front();
            YMutex::YLock taskLock = task->Lock();
            task->SetSubmitTime(resubmitTime);
        }
        ZYN_MANAGER_LOG("Moving expired task to new thread");
        // Marks the worker as busy at once, before it has woken, so that the retirement step
        // further down does not take it for idle.
        target->m_idleTime = Time::YPrecise();
        target->m_queue.push_back(list);
        // Raised before Wake, so that a worker just about to sleep sees the changed count and
        // stays up.
        target->m_wakeups.fetch_add(1);
        target->Wake();
        ++resubmitted;
    }

    // Deferred tasks that fell due.
    Time::YPrecise now = Time::YPrecise::Now();
    for (auto it = m_executeAtQueue.begin(); it != m_executeAtQueue.end();)
    {
        // A copy, not a reference, as the erase below destroys the queue's own pointer while the
        // task is still needed.
        const TaskPtr task = *it;
        ZYN_MANAGER_LOG("Checking service at task " << task->GetName());
        if (task->IsTerminated())
        {
            ZYN_MANAGER_LOG("Task terminated, not servicing " << task->GetName());
            it = m_executeAtQueue.erase(it);
            // Dropped unrun, but done for whoever waits on it.
            task->MarkCompletedWithoutRun();
            continue;
        }
        const Time::YPrecise executeAt = task->GetParam().executeAt;
        if (executeAt <= now)
        {
            ZYN_MANAGER_LOG("Submitting execute at task " << task->GetName() << " for time "
                                                          << executeAt);
            // Taken out before it is submitted, so that the task is never in both places and a
            // later pass cannot submit it twice.
            it = m_executeAtQueue.erase(it);
            SubmitTaskInternal(task);
        }
        else
        {
            ZYN_MANAGER_LOG("Leaving in execute at queue " << task->GetName());
            ++it;
        }
    }

    // Workers idle for threadTimeout, and at least MIN_IDLE_KEEP_MS.
    const Time::YDuration keep = GetIdleKeep();
    std::vector<ThreadPtr> expired;
    now = Time::YPrecise::Now();
    for (auto it = m_threads.begin(); it != m_threads.end();)
    {
        const ThreadPtr thread = *it;
        if (thread->m_idleTime.IsSet() && (now - thread->m_idleTime) >= keep)
        {
            CancelExpiredThread(thread);
            // Keeps the worker alive past RemoveThread, so that its destructor does not run while
            // the mutex is held.
            expired.push_back(thread);
            // The iterator steps on before the entry it pointed to is removed.
            RemoveThread(it++);
        }
        else
        {
            ++it;
        }
    }

    // When the next pass is needed.
    Time::YPrecise trigger;
    const ThreadPtr mostIdle = GetMostIdleThread(false);
    if (!mostIdle)
    {
        ZYN_MANAGER_LOG("No idle threads ");
    }
    else
    {
        now = Time::YPrecise::Now();
        const Time::YDuration idleFor = now - mostIdle->m_idleTime;
        // The moment at which the longest idle worker reaches keep: idle since 100 s with 10 s to
        // keep gives 110 s, when the test above, which includes equality, retires it. If that
        // moment has passed, the next pass is wanted now.
        trigger = idleFor < keep ? mostIdle->m_idleTime + keep : now;
        ZYN_MANAGER_LOG("Most idle thread expires in " << trigger);
    }
    const TaskList oldest = GetOldestUnservicedTask();
    if (oldest)
    {
        const Time::YPrecise submitted = oldest->front()->GetSubmitTime();
        now = Time::YPrecise::Now();
        const Time::YPrecise candidate =
            (now - submitted) < m_param.itemTimeout ? submitted + m_param.itemTimeout : now;
        if (IsEarlier(candidate, trigger))
            trigger = candidate;
    }
    for (const TaskPtr& task : m_executeAtQueue)
    {
        YMutex::YLock taskLock = task->Lock();
        const Time::YPrecise executeAt = task->m_param.executeAt;
        // An unset time would be ignored by IsEarlier, and the task would then sit in the queue
        // without a pass being asked for on its behalf.
        ZYN_REQUIRED_CHECK(executeAt.IsSet());
        if (IsEarlier(executeAt, trigger))
        {
            trigger = executeAt;
            ZYN_MANAGER_LOG("Re-triggering service loop for execute at task " << task->GetName()
                                                                              << " at " << trigger);
        }
    }

    // Wakes threads that sleep on the manager's condition, such as a flush, so that they look at
    // the changed state without sitting out their time slice.
    m_condition.Broadcast();
    ZYN_MANAGER_LOG("Service loop results "
                    << "Re-submitted tasks: " << DisplayCount << resubmitted
                    << "; Expired threads: " << DisplayCount
                    << static_cast<unsigned long long>(expired.size()) << "; Created threads: "
                    << DisplayCount << created << "; Remaining threads: " << DisplayCount
                    << static_cast<unsigned long long>(m_threads.size()));

    // The pass's lock is the only hold the ticker thread has on the mutex.
    lock.Release();
    {
        Util::YScope relock([this, &lock]() { lock = m_mutex.Lock(); });
        for (const ThreadPtr& thread : expired)
            StopExpiredThread(thread);
        // Dropping the last reference joins the worker, which may itself need the manager's mutex
        // to finish; joining under the mutex could deadlock.
        expired.clear();
        relock.Release();
    }

    // Unset when no idle worker, waiting list or deferred task needs attention; no pass is then
    // asked for here.
    if (trigger.IsSet())
        TriggerProcessLoop(trigger);
    else
        ZYN_MANAGER_LOG("No new trigger for " << m_name);
}

} // namespace Thread
} // namespace Zyn
