#include "Zyn/Thread/YTaskManager.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Memory/AllocateShared.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/TaskLayerLog.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YMasterTicker.h"
#include "Zyn/Thread/YTaskBlockPool.h"
#include "Zyn/Thread/YTaskManagerThread.h"

namespace Zyn
{
namespace Thread
{

namespace
{

const char* const s_file = "libzyn/Zyn/Thread/YTaskManager";
// Until tasks have been measured they count as long (see HasRoom).
const unsigned long long s_initialRunTime = 1000000;

} // namespace

YTaskManager::Param::Param()
    : threadTimeout()
    , itemTimeout(Time::PRECISION_MILLISECOND, 500)
    , limitThreadAllocation(false)
    , strictThreadMaximum(false)
    , minThreadCount(0)
    , maxThreadCount(5)
{
}

YTaskManager::YTaskManager(Zyn::YString name, Param param)
    : m_name(std::move(name))
    , m_searcher(nullptr)
    , m_runTime(s_initialRunTime)
    , m_gapTime(0)
    , m_serviceThreadId(0)
    , m_activeLoops(0)
{
    Initialize(param);
    RegisterTaskManager(this);
}

YTaskManager::~YTaskManager()
{
    // From one of its own workers or its service pass the manager would be
    // freed under the loop that runs the caller: there is no way on.
    ZYN_REQUIRED_CHECK_MSG(!IsOwnWorker() && m_serviceThreadId.load() != Thread::GetThreadId(),
                           "Task manager " << m_name << " destroyed from its own thread");
    DeRegisterTaskManager(this);
    try
    {
        Deinitialize();
    }
    catch (const Exception::YError& error)
    {
        ZYN_MANAGER_LOG("Task manager destroyed from its own thread " << error);
    }
}

void YTaskManager::Initialize(Param param)
{
    ZYN_REQUIRED_CHECK(param.minThreadCount <= param.maxThreadCount && param.maxThreadCount != 0);
    YMutex::YLock lock = m_mutex.Lock();
    m_param = param;
    m_lifetimeToken = boost::make_shared<bool>(false);
    ZYN_MANAGER_LOG("Allocated task manager "
                    << "(TT: " << m_param.threadTimeout << " IT: " << m_param.itemTimeout
                    << " LTA: " << (m_param.limitThreadAllocation ? 1 : 0)
                    << " MNTC: " << m_param.minThreadCount << " MXTC: " << m_param.maxThreadCount
                    << " STM: " << (m_param.strictThreadMaximum ? 1 : 0) << ")");
}

void YTaskManager::Reconfigure(Param param)
{
    ZYN_REQUIRED_CHECK(param.minThreadCount < param.maxThreadCount && param.maxThreadCount != 0);
    YMutex::YLock lock = m_mutex.Lock();
    m_param = param;
    if (m_lifetimeToken)
        TriggerProcessLoop(Time::YPrecise::Now());
}

bool YTaskManager::IsInitialized() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return static_cast<bool>(m_lifetimeToken);
}

bool YTaskManager::IsOwnWorker() const
{
    YTaskThread* thread = dynamic_cast<YTaskThread*>(GetThread());
    return thread && thread->GetManager() == this;
}

void YTaskManager::Deinitialize()
{
    // Joining the workers from one of them, or waiting for the service pass
    // from inside it, would wait for ever.
    if (IsOwnWorker() || m_serviceThreadId.load() == Thread::GetThreadId())
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, TaskLog::LOG_TASK,
                                    ZYNERR_INVALID_PARAM, __LINE__, s_file, "Deinitialize",
                                    "A task manager cannot be deinitialized from its own thread");

    std::list<ThreadPtr> threads;
    std::vector<ThreadPtr> idle;
    boost::weak_ptr<bool> oldToken;
    {
        YMutex::YLock lock = m_mutex.Lock();
        oldToken = m_lifetimeToken;
        m_lifetimeToken.reset();
        ZYN_MANAGER_LOG("Deinitializing task manager");
        for (const TaskPtr& task : m_executeAtQueue)
        {
            ZYN_MANAGER_LOG("Force completing task " << task->GetDescription());
            ForceComplete(task);
        }
        YMasterTicker* ticker = GetMasterTicker();
        if (ticker && m_nextServiceTime.IsSet())
            ticker->CancelCallback(m_nextServiceTime);
        if (ticker && m_recheckTime.IsSet())
            ticker->CancelCallback(m_recheckTime);
        m_nextServiceTime = Time::YPrecise();
        m_recheckTime = Time::YPrecise();
        m_executeAtQueue.clear();
        m_searcher = nullptr;
        // An idle worker leaves as an expired one does (a lent one goes back
        // to the master, kept for the next borrower, rather than ending with
        // this manager); the others end.
        for (auto it = m_threads.begin(); it != m_threads.end(); ++it)
        {
            if ((*it)->m_idleTime.IsSet() && (*it)->m_queue.empty())
            {
                CancelExpiredThread(*it);
                idle.push_back(*it);
            }
            else
            {
                (*it)->Cancel();
                threads.push_back(*it);
            }
        }
        m_threads.clear();
        m_condition.Broadcast();
    }
    // The workers need the mutex to leave their loops.
    for (const ThreadPtr& thread : threads)
        thread->Stop(true);
    for (const ThreadPtr& thread : idle)
        StopExpiredThread(thread);
    while (!oldToken.expired())
        Poll();
    // A worker handed on to another manager may still be on its way out of
    // this manager's loop.
    for (;;)
    {
        {
            YMutex::YLock lock = m_mutex.Lock();
            if (m_activeLoops.load() == 0)
                break;
            m_condition.Broadcast();
        }
        Poll();
    }
    {
        YMutex::YLock lock = m_mutex.Lock();
        m_serialQueues.clear();
    }
    threads.clear();
    idle.clear();
}

YTaskManager::Param YTaskManager::GetParam() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_param;
}

Zyn::YString YTaskManager::GetName() const
{
    return m_name;
}

YTaskManager::TaskPtr YTaskManager::Submit(Zyn::YString name, boost::function<void()> body,
                                           YTask::CompletionCallback onCompletion,
                                           YTask::Param param)
{
    TaskPtr task =
        Memory::AllocateShared<YTask>(YTaskBlockAllocator<YTask>(), std::move(name),
                                      std::move(body), std::move(onCompletion), std::move(param));
    return SubmitTask(task);
}

YTaskManager::TaskPtr YTaskManager::Submit(Zyn::YString name, boost::function<void()> body,
                                           YTask::Param param)
{
    return Submit(std::move(name), std::move(body), YTask::CompletionCallback(), std::move(param));
}

YTaskManager::TaskPtr YTaskManager::SubmitTask(const TaskPtr& task)
{
    ThreadPtr wake;
    // The settings that place the task never change once it is made: read
    // before the manager's mutex is taken, they cost it nothing.
    const Placement placement = GetPlacement(task);
    {
        YMutex::YLock lock = m_mutex.Lock();
        if (!m_lifetimeToken)
            throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, TaskLog::LOG_TASK,
                                        ZYNERR_OPERATOR_CANCEL, __LINE__, s_file, "SubmitTask",
                                        Zyn::YString());
        task->SetTerminate(false);
        SubmitTaskInternal(task, placement, &wake);
    }
    // Signalled once the mutex is free, so that the worker does not wake only
    // to wait for it.
    if (wake)
        wake->Wake();
    return task;
}

YTaskManager::TaskPtr YTaskManager::SubmitTaskInternal(const TaskPtr& task)
{
    const Placement placement = GetPlacement(task);
    YMutex::YLock lock = m_mutex.Lock();
    return SubmitTaskInternal(task, placement, nullptr);
}

YTaskManager::Placement YTaskManager::GetPlacement(const TaskPtr& task)
{
    YMutex::YLock taskLock = task->Lock();
    return Placement{task->m_param.executeAt, task->m_param.serializedId, task->m_param.runFirst};
}

YTaskManager::TaskPtr YTaskManager::SubmitTaskInternal(const TaskPtr& task,
                                                       const Placement& placement, ThreadPtr* wake)
{
    ZYN_MANAGER_LOG("Submitting task " << task->GetDescription());
    const Time::YPrecise now = Time::YPrecise::Now();

    if (now < placement.executeAt)
    {
        ZYN_MANAGER_LOG("Task is deferred, putting on execute queue in "
                        << (placement.executeAt - now) << ": " << task->GetDescription());
        m_executeAtQueue.push_back(task);
        {
            YMutex::YLock taskLock = task->Lock();
            task->m_param.taskManager = this;
            task->m_manager.store(this);
            task->SetSubmitTime(now);
        }
        TriggerProcessLoopLocked(placement.executeAt);
        return task;
    }

    if (placement.serializedId != 0)
    {
        auto serial = m_serialQueues.find(placement.serializedId);
        if (serial != m_serialQueues.end())
        {
            ResetTask(task, now);
            TaskQueue& list = *serial->second;
            const char* text;
            if (!placement.runFirst)
            {
                list.push_back(task);
                text = "Task is now last of ";
            }
            else if (!list.empty() && !list.front())
            {
                list.insert(std::next(list.begin()), task);
                text = "Task is now second (behind the currently executing one) of ";
            }
            else
            {
                list.push_front(task);
                text = "Task is now first of ";
            }
            ZYN_MANAGER_LOG(text << DisplayCount << static_cast<unsigned long long>(list.size())
                                 << " tasks with serial ID " << placement.serializedId);
            return task;
        }
    }

    ThreadPtr thread = GetThreadForNewWork(now);
    // Left on a busy worker running short tasks: should its task turn out
    // long, a service pass soon wakes a worker for what waits behind it.
    if (thread && !thread->m_idleTime.IsSet() && thread.get() != m_searcher)
        RecheckWaitingWorkSoon(now);
    if (!thread)
    {
        const unsigned long long count = m_threads.size();
        if ((count < m_param.maxThreadCount && !m_param.limitThreadAllocation) || m_threads.empty())
        {
            ZYN_MANAGER_LOG("Creating thread due to allowance of thread count " << DisplayCount
                                                                                << count);
            thread = CreateThread();
        }
        else
        {
            ZYN_MANAGER_LOG("Not creating thread, using first thread due to thread allowance "
                            << DisplayCount << count);
            thread = m_threads.front();
        }
    }
    // An idle worker with nothing queued takes the task up as soon as it is
    // woken: no pass needs to look for it waiting (and none is scheduled, which
    // would cost the ticker a wake-up on the way to the worker's).
    const bool startsAtOnce = thread->m_idleTime.IsSet() && thread->m_queue.empty();
    PutTaskOnThread(thread, task, placement, now, wake);
    if (!startsAtOnce)
        TriggerProcessLoopLocked(now + m_param.itemTimeout);
    return task;
}

void YTaskManager::ResetTask(const TaskPtr& task)
{
    ResetTask(task, Time::YPrecise::Now());
}

void YTaskManager::ResetTask(const TaskPtr& task, const Time::YPrecise& now)
{
    YMutex::YLock taskLock = task->Lock();
    task->m_param.taskManager = this;
    task->m_manager.store(this);
    if (!task->m_param.executeAt.IsSet() || !task->m_submitTime.IsSet())
        task->m_submitTime = now;
    task->m_serviceTime = Time::YPrecise();
    // One wake-up for both changes, as each setter would give.
    task->m_condition.Broadcast();
}

void YTaskManager::PutTaskOnThread(ThreadPtr& thread, const TaskPtr& task)
{
    YMutex::YLock lock = m_mutex.Lock();
    PutTaskOnThread(thread, task, GetPlacement(task), Time::YPrecise::Now(), nullptr);
}

void YTaskManager::PutTaskOnThread(ThreadPtr& thread, const TaskPtr& task,
                                   const Placement& placement, const Time::YPrecise& now,
                                   ThreadPtr* wake)
{
    ZYN_MANAGER_LOG("Putting task " << task->GetDescription() << " on thread "
                                    << thread->GetThreadId());
    const bool wasIdle = thread->m_idleTime.IsSet();
    thread->m_idleTime = Time::YPrecise();
    ResetTask(task, now);
    TaskList list = MakeTaskList(task);
    if (placement.serializedId != 0)
        m_serialQueues[placement.serializedId] = list;
    std::deque<TaskList>& queue = thread->m_queue;
    if (!placement.runFirst || queue.empty())
        queue.push_back(std::move(list));
    else if (!queue.front()->empty() && !queue.front()->front())
        queue.insert(std::next(queue.begin()), std::move(list));
    else
        queue.push_front(std::move(list));
    // Only the worker that is to run it. The searching worker is awake and
    // sees the count change; a sleeper given work becomes the searching
    // worker, so that the next submissions go to it rather than wake others.
    // A busy worker looks at its queue before it sleeps.
    // A busy worker looks at its queue before it waits again, and one given
    // work while idle has had its count raised already: only an idle worker
    // needs the count to change (and the line it shares with the worker's
    // own state is left alone while a stream of tasks keeps it busy).
    if (!wasIdle)
        return;
    thread->m_wakeups.fetch_add(1);
    if (thread.get() == m_searcher)
        return;
    if (!m_searcher)
        m_searcher = thread.get();
    if (wake)
        *wake = thread;
    else
        thread->Wake();
}

YTaskManager::TaskList YTaskManager::MakeTaskList(const TaskPtr& task)
{
    if (m_spareLists.empty())
        return Memory::AllocateShared<TaskQueue>(YTaskBlockAllocator<TaskQueue>(), 1, task);
    TaskList list = std::move(m_spareLists.back());
    m_spareLists.pop_back();
    list->front() = task;
    return list;
}

void YTaskManager::RetireTaskList(TaskList& list)
{
    // Enough for the lists of a burst of submissions on every worker.
    const size_t keep = 64;
    if (list.use_count() == 1 && m_spareLists.size() < keep)
        m_spareLists.push_back(std::move(list));
    else
        list->pop_front();
}

YTaskManager::ThreadPtr YTaskManager::GetThreadForNewWork(const Time::YPrecise& now)
{
    ThreadPtr searcher;
    auto found = m_threads.end();
    auto roomy = m_threads.end();
    unsigned long long roomyWaiting = 0;
    for (auto it = m_threads.begin(); it != m_threads.end(); ++it)
    {
        if (it->get() == m_searcher)
        {
            searcher = *it;
            continue;
        }
        const Time::YPrecise idle = (*it)->m_idleTime;
        if (idle.IsSet())
        {
            if (found == m_threads.end() || idle > (*found)->m_idleTime)
                found = it;
            continue;
        }
        const unsigned long long waiting = CountWaiting(**it);
        if ((roomy == m_threads.end() || waiting < roomyWaiting) && HasRoom(**it, 1, now))
        {
            roomy = it;
            roomyWaiting = waiting;
        }
    }
    // A searching worker that left the manager searches no more for it.
    if (!searcher)
        m_searcher = nullptr;
    // A searching worker that already has work not yet taken up takes more
    // only while an idle worker is left for it to wake once it starts;
    // otherwise the caller adds a worker as for a busy manager.
    if (searcher && (searcher->m_idleTime.IsSet() || found != m_threads.end()))
        return searcher;
    // A worker running short tasks gets through a few more before a sleeper
    // would even be awake: waking one would only add a thread fighting for
    // the mutex.
    if (roomy != m_threads.end())
        return *roomy;
    return found == m_threads.end() ? ThreadPtr() : *found;
}

unsigned long long YTaskManager::CountWaiting(const YTaskThread& thread)
{
    const unsigned long long lists = thread.m_queue.size();
    return thread.m_task && lists != 0 ? lists - 1 : lists;
}

namespace
{

// About what it takes to wake a sleeping worker until it runs a task.
const Time::YDuration s_wakeUp(Time::PRECISION_MICROSECOND, 50);
// How soon work left waiting on a busy worker is looked at again.
const Time::YDuration s_recheck(Time::PRECISION_MILLISECOND, 2);

} // namespace

bool YTaskManager::FitsInWakeUp(unsigned long long lists) const
{
    // Tasks that take less than twice the time a worker spends between two
    // of them (the bookkeeping under the mutex, and the wait for it) gain
    // little from more workers, and lose it to the fight for the mutex: the
    // mutex, not the workers, sets the pace.
    return m_runTime < 2 * m_gapTime || lists * m_runTime < s_wakeUp.AsNanoseconds();
}

bool YTaskManager::HasRoom(const YTaskThread& thread, unsigned long long added,
                           const Time::YPrecise& now) const
{
    if (!thread.m_task || thread.m_idleTime.IsSet())
        return false;
    // A task running a wake-up longer than four of the tasks seen lately may
    // be long; a worker past its task, waiting for the mutex, is not held up
    // by it.
    const Time::YDuration longAfter = s_wakeUp + Time::YDuration(4 * m_runTime);
    if (thread.m_inTask.load(std::memory_order_relaxed) && now - thread.m_taskStart >= longAfter)
        return false;
    return FitsInWakeUp(CountWaiting(thread) + added);
}

bool YTaskManager::NeedsAnotherWorker(const YTaskThread* self, const Time::YPrecise& now) const
{
    for (const ThreadPtr& thread : m_threads)
    {
        if (thread.get() == self)
        {
            // About to take its first list up: the rest waits behind it.
            const unsigned long long waiting = thread->m_queue.size() - 1;
            if (waiting != 0 && !FitsInWakeUp(waiting))
                return true;
            continue;
        }
        // A worker that has not taken its work up yet is awake or being woken.
        if (!thread->m_task || CountWaiting(*thread) == 0)
            continue;
        if (!HasRoom(*thread, 0, now))
            return true;
    }
    return false;
}

bool YTaskManager::HasWaitingWork(const YTaskThread* self) const
{
    for (const ThreadPtr& thread : m_threads)
    {
        // The first list of self is the one it is taking up.
        const unsigned long long own = thread.get() == self && !thread->m_task ? 1 : 0;
        if (CountWaiting(*thread) > own)
            return true;
    }
    return false;
}

void YTaskManager::WakeAnotherWorker(const YTaskThread* self)
{
    auto found = m_threads.end();
    for (auto it = m_threads.begin(); it != m_threads.end(); ++it)
    {
        const Time::YPrecise idle = (*it)->m_idleTime;
        if (it->get() != self && idle.IsSet() &&
            (found == m_threads.end() || idle > (*found)->m_idleTime))
            found = it;
    }
    if (found == m_threads.end())
    {
        // The idle workers have gone (lent back, expired): a new one, which
        // takes the waiting work over as soon as it runs.
        if (m_threads.size() < m_param.maxThreadCount && !m_param.limitThreadAllocation)
        {
            const ThreadPtr created = CreateThread();
            m_searcher = created.get();
            created->m_wakeups.fetch_add(1);
            created->Wake();
        }
        return;
    }
    YTaskThread& thread = **found;
    m_searcher = &thread;
    thread.m_wakeups.fetch_add(1);
    thread.Wake();
}

void YTaskManager::RecheckWaitingWorkSoon(const Time::YPrecise& now)
{
    // A deinitialised manager gets no further look.
    if (!m_lifetimeToken || m_recheckTime.IsSet())
        return;
    YMasterTicker* ticker = GetMasterTicker();
    if (!ticker)
        return;
    m_recheckTime = ticker->ScheduleCallback(
        now + s_recheck, boost::weak_ptr<void>(m_lifetimeToken),
        boost::bind(&YTaskManager::RecheckWaitingWork, this, boost::placeholders::_1));
}

void YTaskManager::RecheckWaitingWork(const Time::YPrecise&)
{
    YMutex::YLock lock = m_mutex.Lock();
    m_recheckTime = Time::YPrecise();
    if (!m_lifetimeToken)
        return;
    const Time::YPrecise now = Time::YPrecise::Now();
    if (NeedsAnotherWorker(nullptr, now))
        WakeAnotherWorker(nullptr);
    else if (HasWaitingWork(nullptr))
        RecheckWaitingWorkSoon(now);
}

YTaskManager::ThreadPtr YTaskManager::GetLeastIdleThread(bool remove)
{
    YMutex::YLock lock = m_mutex.Lock();
    auto found = m_threads.end();
    for (auto it = m_threads.begin(); it != m_threads.end(); ++it)
    {
        const Time::YPrecise idle = (*it)->m_idleTime;
        if (idle.IsSet() && (found == m_threads.end() || idle > (*found)->m_idleTime))
            found = it;
    }
    if (found == m_threads.end())
        return ThreadPtr();
    ThreadPtr thread = *found;
    if (remove)
        RemoveThread(found);
    return thread;
}

void YTaskManager::RemoveThread(std::list<ThreadPtr>::iterator it)
{
    if (it->get() == m_searcher)
        m_searcher = nullptr;
    m_threads.erase(it);
}

YTaskManager::ThreadPtr YTaskManager::CreateThread()
{
    // A worker lent by the master already works for this manager, counted
    // idle and not yet woken: the work given to it wakes it.
    ThreadPtr thread = GetThreadFromMaster();
    if (thread)
    {
        ZYN_MANAGER_LOG("Transferred a thread to " << m_name);
        m_threads.push_back(thread);
    }
    else
    {
        ZYN_MANAGER_LOG("Creating thread for task manager " << m_name);
        thread = boost::make_shared<YTaskThread>(this);
        m_threads.push_back(thread);
        thread->Start();
        ZYN_MANAGER_LOG("Started thread " << thread->GetThreadId());
    }
    return thread;
}

void YTaskManager::TriggerProcessLoop(const Time::YPrecise& time)
{
    YMutex::YLock lock = m_mutex.Lock();
    TriggerProcessLoopLocked(time);
}

void YTaskManager::TriggerProcessLoopLocked(const Time::YPrecise& time)
{
    ZYN_MANAGER_LOG("Requesting service loop to trigger at " << time);
    // A deinitialised manager gets no further pass.
    if (!m_lifetimeToken)
        return;
    if (!m_nextServiceTime.IsSet() || time < m_nextServiceTime)
    {
        YMasterTicker* ticker = GetMasterTicker();
        if (!ticker)
            return;
        if (m_nextServiceTime.IsSet())
            ticker->CancelCallback(m_nextServiceTime);
        m_nextServiceTime = ticker->ScheduleCallback(
            time, boost::weak_ptr<void>(m_lifetimeToken),
            boost::bind(&YTaskManager::ServiceLoop, this, boost::placeholders::_1));
        if (TaskLog::IsEnabled(TaskLog::LOG_TASK))
        {
            const Time::YPrecise now = Time::YPrecise::Now();
            if (time > now)
                ZYN_MANAGER_LOG("Next trigger for " << m_name << " in " << (time - now));
            else
                ZYN_MANAGER_LOG("Next trigger for " << m_name << " ASAP");
        }
    }
    else
    {
        ZYN_MANAGER_LOG(
            "Not updating service due to schedule time being earlier then requested time "
            << m_nextServiceTime << " <= " << time);
    }
}

void YTaskManager::ForceComplete(const TaskPtr& task)
{
    task->MarkCompletedWithoutRun();
    // Outside the task's lock: cancelling may ask the manager for a pass.
    task->Cancel();
}

} // namespace Thread

namespace Log
{
template <>
YString GetLogPostfix<Thread::YTaskManager>(const Thread::YTaskManager& manager)
{
    return " " + manager.GetName();
}
} // namespace Log
} // namespace Zyn
