#include <algorithm>

#include <boost/bind/bind.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Thread/CpuRelax.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/TaskLayerLog.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YTaskManagerThread.h"
#include "Zyn/Util/YScope.h"
#include "Zyn/Time/Unix/Linux/MonotonicClock.h"
#include "Zyn/Util/YScopeExit.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace Zyn
{
namespace Thread
{

namespace
{

const char* const s_file = "libzyn/Zyn/Thread/YTaskManager";

// A moving average over about the last eight samples: a change in the kind
// of work shows within a few tasks. A sample held up by the machine
// (preemption, paging) must not make the next tasks look long: it raises the
// average by a quarter at most.
void Average(unsigned long long& average, const Time::YDuration& sample)
{
    const unsigned long long limit = 2 * average + 1000;
    const unsigned long long value = std::min(sample.AsNanoseconds(), limit);
    average = average - average / 8 + value / 8;
}

} // namespace

YTaskManager::YTaskThread::YTaskThread(YTaskManager* manager)
    : YThread("Task executor", boost::bind(&YTaskThread::ProcessLoop, this))
    , m_running(false)
    , m_manager(manager)
    , m_wakeups(0)
    , m_sleeping(false)
    , m_inTask(false)
    , m_idleTime(Time::YPrecise::Now())
{
    SetKeepRunnableName(true);
}

YTaskManager::YTaskThread::~YTaskThread()
{
    Stop(true);
    for (const TaskList& list : m_queue)
    {
        for (const TaskPtr& task : *list)
        {
            if (task && task->IsActive())
            {
                ZYN_LOG(TaskLog::LOG_TASK, TaskLog::Prefix(typeid(*this), Zyn::YString()),
                        "Task marked active on thread deconstruction: " << task->GetDescription());
                YTaskManager::ForceComplete(task);
            }
        }
    }
    m_task.reset();
    m_queue.clear();
}

void YTaskManager::YTaskThread::SetManager(YTaskManager* manager, bool wake)
{
    {
        YSpinLock::YScopedLock lock(m_lock);
        m_manager = manager;
        m_running.store(false);
    }
    m_wakeups.fetch_add(1);
    if (wake)
        Wake();
}

void YTaskManager::YTaskThread::SetTerminate(bool terminate)
{
    YThread::SetTerminate(terminate);
    if (terminate)
    {
        m_wakeups.fetch_add(1);
        Wake();
    }
}

void YTaskManager::YTaskThread::Wake()
{
    // Sequentially consistent with the count's raise before it and with the
    // sleeper's flag and look at the count: either the sleeper sees the new
    // count, or this sees it sleeping.
    if (m_sleeping.load())
        ::syscall(SYS_futex, reinterpret_cast<unsigned int*>(&m_wakeups), FUTEX_WAKE_PRIVATE, 1,
                  nullptr, nullptr, 0);
}

bool YTaskManager::YTaskThread::SleepUntilWoken(unsigned int seen, const Time::YDuration& timeout)
{
    static_assert(sizeof(std::atomic<unsigned int>) == sizeof(unsigned int),
                  "the count is the futex word");
    m_sleeping.store(true);
    const Util::YScope awake([this]() { m_sleeping.store(false); });
    if (timeout == Time::YDuration::Zero())
    {
        while (m_wakeups.load() == seen)
            ::syscall(SYS_futex, reinterpret_cast<unsigned int*>(&m_wakeups), FUTEX_WAIT_PRIVATE,
                      seen, nullptr, nullptr, 0);
        return true;
    }
    const unsigned long long nanoseconds = timeout.AsNanoseconds();
    const unsigned long long deadline = Time::ReadMonotonicClock() + nanoseconds;
    for (;;)
    {
        if (m_wakeups.load() != seen)
            return true;
        const unsigned long long now = Time::ReadMonotonicClock();
        if (now >= deadline)
            return false;
        const unsigned long long left = deadline - now;
        struct timespec wait;
        wait.tv_sec = static_cast<time_t>(left / 1000000000ull);
        wait.tv_nsec = static_cast<long>(left % 1000000000ull);
        ::syscall(SYS_futex, reinterpret_cast<unsigned int*>(&m_wakeups), FUTEX_WAIT_PRIVATE, seen,
                  &wait, nullptr, 0);
    }
}

YTaskManager* YTaskManager::YTaskThread::GetManager()
{
    YSpinLock::YScopedLock lock(m_lock);
    return m_manager;
}

void YTaskManager::YTaskThread::ProcessLoop()
{
    try
    {
        for (;;)
        {
            {
                YSpinLock::YScopedLock lock(m_lock);
                if (!m_manager)
                    break;
            }
            TerminateCheck();
            YTaskManager* manager;
            {
                // Reading the manager, registering with it and raising the flag
                // in one step: a move made after this is seen by the manager's
                // loop at its entry, and the manager cannot go away while this
                // worker is inside its loop.
                YSpinLock::YScopedLock lock(m_lock);
                manager = m_manager;
                if (!manager)
                    break;
                manager->m_activeLoops.fetch_add(1);
                m_running.store(true);
            }
            Util::YScope leave([manager]() { manager->m_activeLoops.fetch_sub(1); });
            manager->TaskThreadProcess(m_running);
        }
    }
    catch (const Exception::YError&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        throw Exception::TranslateYError(e, TaskLog::LOG_CRITICAL, __LINE__, s_file, "ProcessLoop",
                                         Zyn::YString());
    }
}

void YTaskManager::ForceCompleteQueue(YTaskThread& thread)
{
    YMutex::YLock lock = m_mutex.Lock();
    for (const TaskList& list : thread.m_queue)
    {
        for (const TaskPtr& task : *list)
        {
            if (!task)
                continue;
            ZYN_MANAGER_LOG("Force completing task " << task->GetDescription());
            ForceComplete(task);
            const unsigned long long id = task->GetParam().serializedId;
            auto serial = m_serialQueues.find(id);
            if (id != 0 && serial != m_serialQueues.end() && serial->second == list)
                m_serialQueues.erase(serial);
        }
    }
    thread.m_queue.clear();
}

void YTaskManager::TaskThreadProcess(const std::atomic<bool>& running)
{
    YTaskThread* thread = dynamic_cast<YTaskThread*>(GetThread());
    ZYN_REQUIRED_CHECK(thread);
    ZYN_MANAGER_LOG("Task work thread active");

    // Declared before the lock so that it runs after the lock is released.
    Util::YScope exitAction([this, thread, &running]() {
        ZYN_MANAGER_LOG("Task work thread inactive");
        if (running.load())
            ForceCompleteQueue(*thread);
    });

    YMutex::YLock lock;
    try
    {
        lock = m_mutex.Lock();
        if (!running.load())
            return;
        // Time between tasks counts only within one manager's loop.
        thread->m_lastTaskEnd = Time::YPrecise();
        for (;;)
        {
            if (IsTerminated())
                return;
            if (m_searcher == thread && !thread->m_queue.empty())
            {
                // Taking work up, the searching worker hands the search on
                // when more work waits than the busy workers soon get to.
                m_searcher = nullptr;
                const Time::YPrecise now = Time::YPrecise::Now();
                if (NeedsAnotherWorker(thread, now))
                    WakeAnotherWorker(thread);
                else if (HasWaitingWork(thread))
                    RecheckWaitingWorkSoon(now);
            }
            while (!thread->m_queue.empty() && !IsTerminated())
                RunOneItem(*thread, lock);

            // A terminated or moved worker takes nothing from the others.
            if (thread->m_queue.empty() && running.load() && !IsTerminated())
            {
                bool stolen = false;
                for (const ThreadPtr& other : m_threads)
                {
                    if (other.get() == thread || other->m_queue.empty())
                        continue;
                    for (auto it = other->m_queue.begin(); it != other->m_queue.end(); ++it)
                    {
                        if (!(*it)->empty() && (*it)->front())
                        {
                            thread->m_queue.push_back(*it);
                            other->m_queue.erase(it);
                            thread->m_idleTime = Time::YPrecise();
                            stolen = true;
                            break;
                        }
                    }
                    if (stolen)
                        break;
                }
            }

            if (thread->m_queue.empty())
            {
                if (IsTerminated())
                {
                    ZYN_MANAGER_LOG("Task work thread terminated");
                    return;
                }
                if (!thread->m_idleTime.IsSet())
                {
                    const Time::YPrecise now = Time::YPrecise::Now();
                    thread->m_idleTime = now;
                    thread->m_lastTaskEnd = Time::YPrecise();
                    TriggerProcessLoopLocked(now + GetIdleKeep());
                }
                ZYN_MANAGER_LOG("Thread waiting");
                WaitForWork(*thread, lock);
            }
            if (!running.load())
                return;
        }
    }
    catch (const Exception::YError& error)
    {
        lock.Release();
        ZYN_LOG(TaskLog::LOG_CRITICAL, Log::GetLogPrefix(*this),
                "Task work thread errored " << error);
        throw;
    }
}

void YTaskManager::WaitForWork(YTaskThread& thread, YMutex::YLock& lock)
{
    // Long enough to cover a caller that submits again as soon as its last
    // task ended, short enough to cost nothing worth counting when no work
    // comes. The watch never yields the processor: on a crowded machine a
    // yield hands it to other programs for a whole time slice (milliseconds),
    // and work given to the watching worker meanwhile, which is not woken
    // because it is awake, waits all that time. A sleeper, woken, is run at
    // once instead.
    const Time::YDuration watch(Time::PRECISION_MICROSECOND, 50);
    const Time::YDuration spin = thread.m_watch ? watch : Time::YDuration::Zero();
    const Time::YPrecise idleStart = Time::YPrecise::Now();
    // However the wait ends: work that came within the watch makes the next
    // wait watch again.
    const Util::YScope learn([&thread, &idleStart, &watch]() {
        thread.m_watch = Time::YPrecise::Now() - idleStart < watch;
    });
    const unsigned int seen = thread.m_wakeups.load(std::memory_order_acquire);
    // Only the searching worker watches; the others sleep at once, so that
    // idle workers neither burn the processor together nor race each other
    // for the mutex when work comes.
    const bool search = m_searcher == nullptr || m_searcher == &thread;
    if (search)
        m_searcher = &thread;
    lock.Release();
    {
        auto relock = Util::MakeScopeExit([this, &lock]() { lock = m_mutex.Lock(); });
        if (search)
        {
            for (unsigned int round = 1;; ++round)
            {
                if (thread.m_wakeups.load(std::memory_order_acquire) != seen)
                    break;
                if (round % 16 == 0 && Time::YPrecise::Now() - idleStart >= spin)
                    break;
                CpuRelax();
            }
        }
    }
    // Every change is counted with the mutex held, which this thread holds
    // again: an unchanged count means there is still nothing to do, and the
    // next change either is seen by the sleep or wakes it. A worker given
    // work meanwhile stays the searching worker until it takes the work up.
    if (thread.m_wakeups.load(std::memory_order_acquire) != seen)
        return;
    if (m_searcher == &thread)
        m_searcher = nullptr;
    lock.Release();
    auto relock = Util::MakeScopeExit([this, &thread, &lock]() {
        // A worker moved to another manager meanwhile leaves this manager's
        // loop without taking its mutex again: nothing here is left for it to
        // look at, and the mutex (the master's, when the worker was lent) may
        // still be held by the very submitter that moved it.
        if (thread.m_running.load())
            lock = m_mutex.Lock();
    });
    if (thread.m_taskName)
    {
        // The worker kept the name of its last task while it went from one
        // task to the next, and keeps it a moment longer asleep: a task of the
        // same name coming soon (the next request of a peer) then starts
        // without a rename on its way. Idle for longer, the worker bears its
        // own name again.
        if (thread.SleepUntilWoken(seen, Time::YDuration(Time::PRECISION_MILLISECOND, 20)))
            return;
        thread.RestoreName();
        thread.m_taskName = false;
    }
    thread.SleepUntilWoken(seen, Time::YDuration::Zero());
}

void YTaskManager::RunOneItem(YTaskThread& thread, YMutex::YLock& lock)
{
    ZYN_REQUIRED_CHECK(!thread.m_idleTime.IsSet());
    TaskList list = thread.m_queue.front();
    TaskPtr task;
    task.swap(list->front());
    unsigned long long serializedId = 0;
    // When the body ended, 0 when it did not run.
    Time::YPrecise completed;
    const Time::YPrecise start = Time::YPrecise::Now();

    auto cleanup =
        Util::MakeScopeExit([this, &thread, &list, &task, &serializedId, &completed, &start]() {
            YMutex::YLock cleanupLock = m_mutex.Lock();
            if (list->size() == 1)
            {
                // Only the placeholder is left: the list is done.
                auto serial = m_serialQueues.find(serializedId);
                if (serializedId != 0 && serial != m_serialQueues.end() && serial->second == list)
                    m_serialQueues.erase(serial);
                for (auto it = thread.m_queue.begin(); it != thread.m_queue.end(); ++it)
                {
                    if (*it == list)
                    {
                        thread.m_queue.erase(it);
                        break;
                    }
                }
                RetireTaskList(list);
            }
            else
            {
                list->pop_front();
            }
            thread.m_task.reset();
            if (completed.IsSet())
            {
                Average(m_runTime, completed - start);
                thread.m_lastTaskEnd = completed;
            }
            m_condition.Broadcast();
        });

    boost::shared_ptr<void> owner;
    bool active = false;
    if (thread.m_lastTaskEnd.IsSet())
        Average(m_gapTime, start - thread.m_lastTaskEnd);
    {
        YMutex::YLock taskLock = task->Lock();
        serializedId = task->m_param.serializedId;
        if (task->IsTerminated())
        {
            task->MarkCompletedWithoutRun();
            return;
        }
        if (task->m_param.requireOwner)
        {
            owner = task->m_param.owner.lock();
            if (!owner)
            {
                // Not run, but done: Join, Stop and GetResult must return.
                task->MarkCompletedWithoutRun();
                return;
            }
        }
        active = task->m_submitTime.IsSet() && !task->m_completeTime.IsSet();
        thread.m_task = task;
        thread.m_taskStart = start;
        // Taken up, a task is no nearer its end: no waiter is woken.
        task->m_serviceTime = start;
    }
    ZYN_MANAGER_LOG("Thread processing item " << task->GetDescription());

    // The worker loop's lock is the only hold this thread has on the mutex, so
    // releasing it frees the mutex while the task runs.
    lock.Release();
    // Checked once the others may have the manager's mutex again.
    ZYN_REQUIRED_CHECK(active);
    {
        thread.m_inTask.store(true, std::memory_order_relaxed);
        auto relock = Util::MakeScopeExit([this, &thread, &lock]() {
            thread.m_inTask.store(false, std::memory_order_relaxed);
            lock = m_mutex.Lock();
        });
        thread.m_taskName = true;
        task->ExecuteWithCurrentThread();
        completed = Time::YPrecise::Now();
        YTask::CompletionCallback callback;
        {
            // One hold of the task's lock ends the task for its waiters and
            // reads its callback.
            YMutex::YLock taskLock = task->Lock();
            task->m_completeTime = completed;
            task->m_condition.Broadcast();
            if (task->m_completionCallback)
                callback = task->m_completionCallback;
        }
        if (callback)
        {
            PushRunnable(task.get());
            try
            {
                callback(task->GetRunError());
            }
            catch (const Exception::YError&)
            {
            }
            catch (const std::exception& e)
            {
                ZYN_LOG(TaskLog::LOG_CRITICAL, Log::GetLogPrefix(*this),
                        "Task completion callback errored " << e.what());
            }
            PopRunnable(task.get());
        }
        owner.reset();
        try
        {
            m_taskSignal(task);
        }
        catch (const std::exception& e)
        {
            ZYN_LOG(TaskLog::LOG_CRITICAL, Log::GetLogPrefix(*this),
                    "Task signal errored " << e.what());
        }
        relock.Release();
    }
    ZYN_MANAGER_LOG("Thread processed item " << task->GetDescription());
}

} // namespace Thread
} // namespace Zyn
