/*
 * Answers questions about the tasks a manager holds, and cancels, stops or waits for groups of
 * them. Two walks do the searching: AnyPending goes through the workers' queues and AnyActive
 * through the tasks they are running, while callers pass in a predicate that returns false to go
 * on. The manager's mutex is held during a walk and is often taken again by a nested call, so it
 * has to be recursive. Stops and flushes first refuse a caller that would wait for itself, then
 * repeat a walk until no selected task is left to wait for. Deferred tasks in m_executeAtQueue lie
 * outside both walks.
 */
#include <algorithm>
#include <optional>

#include <boost/bind/bind.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/ZynFoundation/boostapi.h"
#include "Zyn/Match/Descriptor.h"
#include "Zyn/Match/Match.h"
#include "Zyn/Thread/TaskLayerLog.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YTaskManagerThread.h"
#include "Zyn/Util/YScopeExit.h"

namespace Zyn
{
namespace Thread
{

namespace
{

const char* const s_file = "libzyn/Zyn/Thread/YTaskManager";
// Longest single sleep of the waits below. They look again after each sleep, so a signal that is
// missed delays them by about a second instead of hanging them.
const Time::YDuration s_waitSlice(Time::PRECISION_SECOND, 1);

// Calling an empty function object fails as the framework says it does.
bool OwnerMatches(const YTaskManager::TaskPtr& task, const boost::shared_ptr<void>& owner)
{
    YMutex::YLock lock = task->Lock();
    // The owner is held weakly and compared by address. An owner that is gone locks to null, so a
    // null owner argument selects the tasks whose owner has died or was never set.
    return task->GetParam().owner.lock().get() == owner.get();
}

bool SerialMatches(const YTaskManager::TaskPtr& task, unsigned long long serializedId)
{
    return task->GetParam().serializedId == serializedId;
}

bool OwnerAndSerialMatch(const YTaskManager::TaskPtr& task, const boost::shared_ptr<void>& owner,
                         unsigned long long serializedId)
{
    // Held over both tests so that they see the same parameters; OwnerMatches takes the task's
    // lock a second time inside it.
    YMutex::YLock lock = task->Lock();
    return OwnerMatches(task, owner) && SerialMatches(task, serializedId);
}

bool DescriptorMatches(const YTaskManager::TaskPtr& task, const Match::Descriptor& descriptor)
{
    return Match::Check(task->GetDescription(), descriptor);
}

} // namespace

// Takes no lock itself: the caller must hold m_mutex, and pred runs under it. Stops at the first
// task for which pred returns true, so a pred that only counts or collects has to return false to
// see them all.
bool YTaskManager::AnyPending(const TaskPredicate& pred) const
{
    for (const ThreadPtr& thread : m_threads)
    {
        for (const TaskList& list : thread->m_queue)
        {
            for (const TaskPtr& task : *list)
            {
                // A list may hold empty entries, and predicates rely on never being given one.
                if (!task)
                    continue;
                // Checked only once a task is at hand: with nothing queued, an empty pred gives
                // false instead of an error.
                Exception::RequireFunction(pred);
                if (pred(task))
                    return true;
            }
        }
    }
    return false;
}

// The counterpart of AnyPending for running tasks, with the same demands: m_mutex held by the
// caller, and true from pred ends the walk.
bool YTaskManager::AnyActive(const TaskPredicate& pred) const
{
    for (const ThreadPtr& thread : m_threads)
    {
        if (!thread->m_task)
            continue;
        Exception::RequireFunction(pred);
        if (pred(thread->m_task))
            return true;
    }
    return false;
}

void YTaskManager::IterateActiveTasks(const TaskFunction& fn) const
{
    // fn runs with the mutex held, so the queues and current tasks stay put during the walk, but a
    // slow fn holds up the workers that need the mutex.
    YMutex::YLock lock = m_mutex.Lock();
    AnyActive([&fn](const TaskPtr& task) {
        Exception::RequireFunction(fn);
        fn(task);
        return false;
    });
}

void YTaskManager::IteratePendingTasks(const TaskFunction& fn) const
{
    YMutex::YLock lock = m_mutex.Lock();
    AnyPending([&fn](const TaskPtr& task) {
        Exception::RequireFunction(fn);
        fn(task);
        return false;
    });
}

void YTaskManager::IterateTasks(const TaskFunction& fn) const
{
    // One hold spans both walks. Without it a worker could take a task from its queue to its
    // current task between them.
    YMutex::YLock lock = m_mutex.Lock();
    IteratePendingTasks(fn);
    IterateActiveTasks(fn);
}

bool YTaskManager::AnyOfActiveTask(const TaskPredicate& pred) const
{
    YMutex::YLock lock = m_mutex.Lock();
    return AnyActive(pred);
}

bool YTaskManager::AnyOfPendingTask(const TaskPredicate& pred) const
{
    YMutex::YLock lock = m_mutex.Lock();
    return AnyPending(pred);
}

bool YTaskManager::AnyOfTask(const TaskPredicate& pred) const
{
    YMutex::YLock lock = m_mutex.Lock();
    // The running tasks are looked at only if no queued task satisfied pred; a pred that returns
    // false throughout sees both groups.
    return AnyPending(pred) || AnyActive(pred);
}

unsigned int YTaskManager::GetThreadCount() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return static_cast<unsigned int>(m_threads.size());
}

unsigned int YTaskManager::GetIdleThreadCount() const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    for (const ThreadPtr& thread : m_threads)
        count += thread->m_idleTime.IsSet() ? 1 : 0;
    return count;
}

unsigned int YTaskManager::GetActiveTaskCount() const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    for (const ThreadPtr& thread : m_threads)
        count += thread->m_task ? 1 : 0;
    return count;
}

// Counts queued lists, not the tasks inside them, whereas the overload taking an owner counts
// single tasks.
unsigned int YTaskManager::GetPendingTaskCount() const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    for (const ThreadPtr& thread : m_threads)
    {
        unsigned int lists = static_cast<unsigned int>(thread->m_queue.size());
        // The list being worked on is taken to be still in the queue, so it is left out: 3 lists
        // with a task running count as 2, and 3 lists with none running as 3. The test for zero
        // keeps the unsigned count from wrapping when a worker runs a task with an empty queue.
        if (thread->m_task && lists > 0)
            --lists;
        count += lists;
    }
    return count;
}

unsigned int YTaskManager::GetTaskCount() const
{
    YMutex::YLock lock = m_mutex.Lock();
    // Both counts are read under one hold of the mutex, so a task that starts meanwhile is neither
    // lost nor counted twice.
    return GetPendingTaskCount() + GetActiveTaskCount();
}

unsigned int YTaskManager::GetActiveTaskCount(const boost::shared_ptr<void>& owner,
                                              unsigned long long serializedId) const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    AnyActive([&](const TaskPtr& task) {
        count += OwnerAndSerialMatch(task, owner, serializedId) ? 1 : 0;
        return false;
    });
    return count;
}

unsigned int YTaskManager::GetPendingTaskCount(const boost::shared_ptr<void>& owner,
                                               unsigned long long serializedId) const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    AnyPending([&](const TaskPtr& task) {
        // Keeps owner, id and both times consistent with each other. A task counts as pending only
        // if it has been submitted and its service has not begun, even though it is still found in
        // a queue.
        YMutex::YLock taskLock = task->Lock();
        if (OwnerAndSerialMatch(task, owner, serializedId) && !task->GetServiceTime().IsSet() &&
            task->GetSubmitTime().IsSet())
            ++count;
        return false;
    });
    return count;
}

unsigned int YTaskManager::GetTaskCount(const boost::shared_ptr<void>& owner,
                                        unsigned long long serializedId) const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    // No times are tested here, so the result may exceed the sum of the active and pending counts
    // for the same owner and id.
    AnyOfTask([&](const TaskPtr& task) {
        count += OwnerAndSerialMatch(task, owner, serializedId) ? 1 : 0;
        return false;
    });
    return count;
}

unsigned int YTaskManager::GetActiveTaskCountBySerializedId(unsigned long long serializedId) const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    AnyActive([&](const TaskPtr& task) {
        count += (SerialMatches(task, serializedId) && task->IsActive()) ? 1 : 0;
        return false;
    });
    return count;
}

unsigned int YTaskManager::GetTaskCountBySerializedId(unsigned long long serializedId) const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    AnyOfTask([&](const TaskPtr& task) {
        count += SerialMatches(task, serializedId) ? 1 : 0;
        return false;
    });
    return count;
}

YTaskManager::TaskPtr YTaskManager::FindFirst(const boost::shared_ptr<void>& owner,
                                              const Match::Descriptor& descriptor) const
{
    YMutex::YLock lock = m_mutex.Lock();
    TaskPtr found;
    const TaskPredicate pred = [&](const TaskPtr& task) {
        if (OwnerMatches(task, owner) && DescriptorMatches(task, descriptor))
        {
            found = task;
            return true;
        }
        return false;
    };
    // Queued tasks take precedence; the running ones are searched only when no queued task
    // matches. The returned pointer keeps the task alive after the mutex is let go.
    if (!AnyPending(pred))
        AnyActive(pred);
    return found;
}

YTaskManager::TaskPtr YTaskManager::FindFirst(Match::Descriptor descriptor) const
{
    YMutex::YLock lock = m_mutex.Lock();
    TaskPtr found;
    const TaskPredicate pred = [&](const TaskPtr& task) {
        if (DescriptorMatches(task, descriptor))
        {
            found = task;
            return true;
        }
        return false;
    };
    if (!AnyPending(pred))
        AnyActive(pred);
    return found;
}

bool YTaskManager::IsActive(const Match::Descriptor& descriptor) const
{
    // The mutex is free again once FindFirst returns, so the answer is a snapshot that may be
    // outdated by the time the caller uses it.
    const TaskPtr task = FindFirst(descriptor);
    return task && task->IsActive();
}

bool YTaskManager::IsActive(const boost::shared_ptr<void>& owner,
                            const Match::Descriptor& descriptor) const
{
    const TaskPtr task = FindFirst(owner, descriptor);
    return task && task->IsActive();
}

void YTaskManager::CancelAll()
{
    // Only requests the cancellation and does not wait for running tasks to end; StopAll does
    // both.
    IterateTasks([](const TaskPtr& task) { task->Cancel(); });
}

void YTaskManager::Cancel(const boost::shared_ptr<void>& owner)
{
    YMutex::YLock lock = m_mutex.Lock();
    AnyOfTask([&](const TaskPtr& task) {
        if (OwnerMatches(task, owner))
            task->Cancel();
        // False even after a match, so that the walk reaches the owner's other tasks too.
        return false;
    });
}

void YTaskManager::CancelBySerializedId(unsigned long long serializedId)
{
    YMutex::YLock lock = m_mutex.Lock();
    AnyOfTask([&](const TaskPtr& task) {
        if (SerialMatches(task, serializedId))
            task->Cancel();
        return false;
    });
}

void YTaskManager::Cancel(const Match::Descriptor& descriptor)
{
    YMutex::YLock lock = m_mutex.Lock();
    AnyOfTask([&](const TaskPtr& task) {
        if (DescriptorMatches(task, descriptor))
            task->Cancel();
        return false;
    });
}

// Throws if the calling thread is a worker of this manager whose current task is in the selection.
// Such a task could not end while it waits for its own end.
void YTaskManager::CheckNotOwnTask(const TaskPredicate& selects, const char* function) const
{
    YTaskThread* thread = dynamic_cast<YTaskThread*>(GetThread());
    // A thread that is no worker, or one that works for another manager, cannot be running one of
    // this manager's tasks, so there is nothing to check.
    if (!thread || thread->GetManager() != this)
        return;
    YMutex::YLock lock = m_mutex.Lock();
    if (thread->m_task && selects(thread->m_task))
        throw Exception::MakeYError(
            Exception::EXCEPTION_TYPE_CCODE, TaskLog::LOG_TASK, ZYNERR_INVALID_PARAM, __LINE__,
            s_file, function, "The selection holds the calling task, which would wait for itself");
}

// Expects the manager's mutex held through lock, gives it up while sleeping on the task's
// condition, and returns with it held again. The caller must walk the tasks anew, as anything may
// have changed in between.
void YTaskManager::WaitForTaskEnd(const TaskPtr& task, YMutex::YLock& lock)
{
    // The manager's lock is never taken under the task's.
    lock.Rewind();
    // Declared before taskLock so that it is destroyed after it: the task's lock is gone before
    // the manager's is taken back. The walks lock manager first and task second, and the reverse
    // order here could deadlock with them.
    auto restore = Util::MakeScopeExit([&lock]() { lock.FastForward(); });
    YMutex::YLock taskLock = task->Lock();
    // Tested again under the task's lock, since the task may have ended after the caller looked. A
    // single bounded wait is enough because the caller loops.
    if (!task->m_completeTime.IsSet())
        task->m_condition.Wait(taskLock, s_waitSlice);
}

// The waits below sleep on one selected task's own end, not on the manager's
// condition, which every finished task signals: a caller flushing a thousand
// tasks then wakes a few times rather than a thousand, and does not take the
// mutex from the workers each time. A task that has ended but is not yet out
// of the manager is waited for on the manager's condition, as before.
void YTaskManager::WaitUntilNone(const TaskPredicate& selects, const char* function) const
{
    CheckNotOwnTask(selects, function);
    YMutex::YLock lock = m_mutex.Lock();
    // Each round starts from a fresh walk because the wait gave up the mutex. Matching tasks
    // submitted meanwhile are waited for as well, so with a steady supply of them this does not
    // return. With A, B and C queued on one worker, the first round sleeps on C, and by its end A
    // and B are normally gone too.
    for (;;)
    {
        // The selected task queued last: the others are mostly ahead of it.
        // Only when none waits, one that executes; waiting on an executing
        // task while others wait behind it would wake this thread, and walk
        // every task under the mutex, once for each task that ends.
        TaskPtr last;
        const auto select = [&](const TaskPtr& task) {
            if (selects(task))
                last = task;
            return false;
        };
        AnyPending(select);
        if (!last)
            AnyActive(select);
        if (!last)
            return;
        if (last->GetCompleteTime().IsSet())
            m_condition.Wait(lock, s_waitSlice);
        else
            WaitForTaskEnd(last, lock);
    }
}

void YTaskManager::StopSelection(const TaskPredicate& selects, const char* function)
{
    CheckNotOwnTask(selects, function);
    YMutex::YLock lock = m_mutex.Lock();
    // Queued tasks are cancelled once and not waited for; the loop below waits only for those that
    // are running.
    AnyPending([&](const TaskPtr& task) {
        if (selects(task))
            task->Cancel();
        return false;
    });
    for (;;)
    {
        TaskPtr running;
        AnyActive([&](const TaskPtr& task) {
            if (selects(task))
            {
                // Cancelled again in each round, because a selected task may have been submitted
                // and started after the walk over the queues.
                task->Cancel();
                running = task;
            }
            return false;
        });
        if (!running)
            return;
        if (running->GetCompleteTime().IsSet())
            m_condition.Wait(lock, s_waitSlice);
        else
            WaitForTaskEnd(running, lock);
    }
}

void YTaskManager::StopAll()
{
    CheckNotOwnTask([](const TaskPtr&) { return true; }, "StopAll");
    // Everything is cancelled before the first Stop, so later tasks already have their request
    // while an earlier one is being stopped.
    CancelAll();
    std::vector<TaskPtr> tasks;
    // A fixed copy, so tasks submitted from here on are not waited for. It also lets the Stop
    // calls run without the manager's mutex, which the workers need in order to finish.
    IterateTasks([&tasks](const TaskPtr& task) { tasks.push_back(task); });
    // Every task is waited for before the first failure is reported.
    std::optional<Exception::YError> firstError;
    for (const TaskPtr& task : tasks)
    {
        try
        {
            task->Stop();
        }
        catch (const Exception::YError& error)
        {
            if (!firstError)
                firstError = error;
        }
    }
    // An ended task is still counted until its worker has taken it out: wait
    // for that too. The vector keeps the tasks, so their addresses stay theirs.
    std::vector<const YTask*> stopped;
    stopped.reserve(tasks.size());
    for (const TaskPtr& task : tasks)
        stopped.push_back(task.get());
    // WaitUntilNone tests each task it walks in each round, and the binary search needs sorted
    // addresses; for 1000 tasks it takes about 10 comparisons instead of up to 1000.
    std::sort(stopped.begin(), stopped.end());
    WaitUntilNone(
        [&stopped](const TaskPtr& task) {
            return std::binary_search(stopped.begin(), stopped.end(), task.get());
        },
        "StopAll");
    // Thrown only after the wait, so the caller gets the first error with the copied tasks already
    // out of the manager. Later errors are dropped.
    if (firstError)
        throw *firstError;
}

void YTaskManager::Stop(const boost::shared_ptr<void>& owner)
{
    StopSelection([&owner](const TaskPtr& task) { return OwnerMatches(task, owner); }, "Stop");
}

void YTaskManager::StopBySerializedId(unsigned long long serializedId)
{
    StopSelection([serializedId](const TaskPtr& task) { return SerialMatches(task, serializedId); },
                  "StopBySerializedId");
}

void YTaskManager::Flush() const
{
    // Selects everything, so a call from inside one of this manager's own tasks throws.
    WaitUntilNone([](const TaskPtr&) { return true; }, "Flush");
}

void YTaskManager::Flush(const boost::shared_ptr<void>& owner) const
{
    WaitUntilNone([&owner](const TaskPtr& task) { return OwnerMatches(task, owner); }, "Flush");
}

void YTaskManager::FlushBySerializedId(unsigned long long serializedId)
{
    WaitUntilNone([serializedId](const TaskPtr& task) { return SerialMatches(task, serializedId); },
                  "FlushBySerializedId");
}

} // namespace Thread
} // namespace Zyn
