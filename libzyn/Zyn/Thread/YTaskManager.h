#pragma once

#include <list>
#include <map>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskBlockPool.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Match
{
class Descriptor;
}
namespace Thread
{

// A named pool of worker threads ("Task executor") that runs tasks. Tasks of
// one non-zero serialized id run one at a time in queue order; tasks with an
// execute-at time ahead wait in the execute-at queue. A service pass, run on
// the master ticker, moves work that waited too long, submits deferred tasks
// when due and retires idle workers. Workers are borrowed from and returned to
// the master task manager.
//
// Lock order: a manager's mutex before a task's, before the master task
// manager's and before the master ticker's. Any thread may call any public
// operation; the deadlocks noted at the declarations are the caller's to avoid.
class YTaskManager
{
public:
    class YTaskThread;

    typedef boost::shared_ptr<YTask> TaskPtr;
    // The tasks of one serialized id, or one task without an id. While the
    // first task executes, the first element is an empty placeholder. Made
    // for each submission on the submitting thread and dropped on the
    // worker, they come from the task block lists as the tasks do.
    typedef std::list<TaskPtr, YTaskBlockAllocator<TaskPtr>> TaskQueue;
    typedef boost::shared_ptr<TaskQueue> TaskList;
    typedef boost::shared_ptr<YTaskThread> ThreadPtr;
    typedef boost::function<void(const TaskPtr&)> TaskFunction;
    typedef boost::function<bool(const TaskPtr&)> TaskPredicate;
    typedef Signal::YSignal<void(const TaskPtr&)> TaskSignal;

    // However short a manager's idle time-out, an idle worker stays with it
    // at least this long: a caller that rests a moment between tasks finds
    // its worker asleep here, woken by the next submission, rather than handed
    // back to the master task manager and borrowed again.
    static constexpr unsigned int MIN_IDLE_KEEP_MS = 50;

    struct Param
    {
        // threadTimeout 0, itemTimeout 500 ms, no allocation limit, no strict
        // maximum, minimum 0 threads, maximum 5.
        Param();

        // How long a worker may stay idle before the service pass retires it
        // (never less than MIN_IDLE_KEEP_MS).
        Time::YDuration threadTimeout;
        // How long a task may wait unserviced behind a busy worker before the
        // service pass moves its list to another worker.
        Time::YDuration itemTimeout;
        // Submission adds a thread only when there is none; the service pass
        // adds at most one per pass while below the maximum.
        bool limitThreadAllocation;
        // When false, the service pass may add one thread per pass beyond the
        // maximum for work that waited too long.
        bool strictThreadMaximum;
        unsigned int minThreadCount;
        // Submission adds threads up to this count. Never 0.
        unsigned int maxThreadCount;
    };

    // Initialises with param (bad settings abort) and registers the manager.
    YTaskManager(Zyn::YString name, Param param);
    // Deregisters, then Deinitialize(). On one of the manager's own workers or
    // inside its service pass it ends the process with the required-check
    // report.
    virtual ~YTaskManager();

    YTaskManager(const YTaskManager&) = delete;
    YTaskManager& operator=(const YTaskManager&) = delete;
    YTaskManager(YTaskManager&&) = delete;
    YTaskManager& operator=(YTaskManager&&) = delete;

    // Stores the settings (min <= max and max != 0, else abort) and makes the
    // manager accept tasks.
    void Initialize(Param param);
    // Stores new settings (min < max and max != 0, else abort) and asks for a
    // service pass when initialised.
    void Reconfigure(Param param);
    // Refuses further tasks, force-completes the deferred ones, lets its idle
    // workers go as expired ones go (a lent worker back to the master), stops
    // and joins the others (which force-complete what is still queued on
    // them) and waits until no service pass of this manager runs. Idempotent. Raises
    // YError 58 when called from one of this manager's own workers or from its
    // service pass, which would wait for itself.
    void Deinitialize();
    bool IsInitialized() const;

    Param GetParam() const;
    Zyn::YString GetName() const;
    // The signal raised on a worker with each task after it ran.
    TaskSignal& GetTaskSignal() { return m_taskSignal; }

    // Makes a task and submits it to this manager, whatever param.taskManager
    // says. Raises YError 68 when the manager is not initialised.
    TaskPtr Submit(Zyn::YString name, boost::function<void()> body,
                   YTask::CompletionCallback onCompletion, YTask::Param param);
    TaskPtr Submit(Zyn::YString name, boost::function<void()> body, YTask::Param param);
    // Clears the task's terminate request and queues it. Raises YError 68 when
    // the manager is not initialised (the task is left untouched).
    TaskPtr SubmitTask(const TaskPtr& task);
    // Asks for a service pass at time; an earlier request replaces a later one.
    void TriggerProcessLoop(const Time::YPrecise& time);
    // Marks a task completed without running it, and cancels it: the one way
    // every queued task that will not run is ended.
    static void ForceComplete(const TaskPtr& task);

    // --- Queries. Visitors and predicates run under the manager's mutex and
    // must not wait for anything that needs it on another thread.
    void IterateActiveTasks(const TaskFunction& fn) const;
    void IteratePendingTasks(const TaskFunction& fn) const;
    void IterateTasks(const TaskFunction& fn) const;
    bool AnyOfActiveTask(const TaskPredicate& pred) const;
    bool AnyOfPendingTask(const TaskPredicate& pred) const;
    bool AnyOfTask(const TaskPredicate& pred) const;

    unsigned int GetThreadCount() const;
    unsigned int GetIdleThreadCount() const;
    unsigned int GetActiveTaskCount() const;
    // Lists waiting on the workers: a serialized-id list counts once.
    unsigned int GetPendingTaskCount() const;
    unsigned int GetTaskCount() const;
    // Counts by owner key and serialized id together (id 0 = tasks without id).
    unsigned int GetActiveTaskCount(const boost::shared_ptr<void>& owner,
                                    unsigned long long serializedId) const;
    unsigned int GetPendingTaskCount(const boost::shared_ptr<void>& owner,
                                     unsigned long long serializedId) const;
    unsigned int GetTaskCount(const boost::shared_ptr<void>& owner,
                              unsigned long long serializedId) const;
    unsigned int GetActiveTaskCountBySerializedId(unsigned long long serializedId) const;
    unsigned int GetTaskCountBySerializedId(unsigned long long serializedId) const;

    // The first pending, else active, task matching; empty when none.
    TaskPtr FindFirst(const boost::shared_ptr<void>& owner,
                      const Match::Descriptor& descriptor) const;
    TaskPtr FindFirst(Match::Descriptor descriptor) const;
    // True when FindFirst finds a task and it is active.
    bool IsActive(const Match::Descriptor& descriptor) const;
    bool IsActive(const boost::shared_ptr<void>& owner, const Match::Descriptor& descriptor) const;

    // --- Cancelling, stopping and flushing of pending and active tasks
    // (deferred tasks are not seen). The stops and flushes wait; called from
    // one of this manager's workers for a selection that holds the caller's own
    // task they raise YError 58 instead of waiting for ever.
    void CancelAll();
    void Cancel(const boost::shared_ptr<void>& owner);
    void CancelBySerializedId(unsigned long long serializedId);
    void Cancel(const Match::Descriptor& descriptor);
    // Cancels every task, waits for all of them and until the manager no
    // longer counts them, then raises the first run error found
    // (cancellations aside).
    void StopAll();
    void Stop(const boost::shared_ptr<void>& owner);
    void StopBySerializedId(unsigned long long serializedId);
    void Flush() const;
    void Flush(const boost::shared_ptr<void>& owner) const;
    void FlushBySerializedId(unsigned long long serializedId);

protected:
    // Where a new worker comes from: the base borrows an idle worker of the
    // master task manager; empty when there is none.
    virtual ThreadPtr GetThreadFromMaster();
    // An expired worker leaves this manager (called with the mutex held): the
    // base hands it back to the master task manager.
    virtual void CancelExpiredThread(ThreadPtr thread);
    // Called for each expired worker with the mutex released; base: nothing.
    virtual void StopExpiredThread(ThreadPtr thread);

    // The service pass, run on the master ticker thread.
    void ServiceLoop(const Time::YPrecise& scheduled);
    // Removes and returns the lists whose first task waited unserviced longer
    // than itemTimeout.
    std::vector<TaskList> HarvestExpiredTasks();
    // The idle worker idle longest / idle most recently; with remove, also
    // taken out of the manager.
    ThreadPtr GetMostIdleThread(bool remove);
    ThreadPtr GetLeastIdleThread(bool remove);
    // Among the waiting lists, the one whose first task was submitted last.
    TaskList GetOldestUnservicedTask();

    TaskPtr SubmitTaskInternal(const TaskPtr& task);
    void ResetTask(const TaskPtr& task);
    void PutTaskOnThread(ThreadPtr& thread, const TaskPtr& task);
    // Called with the mutex held.
    ThreadPtr CreateThread();

    // The worker loop for this manager, run on a worker thread while running
    // stays true.
    void TaskThreadProcess(const std::atomic<bool>& running);

    // Guards everything below, and the queues, current tasks and idle times of
    // this manager's workers.
    mutable YMutex m_mutex;
    mutable YCondition m_condition;

private:
    friend class YMasterTaskManager;

    // Walk helpers; the caller holds m_mutex.
    bool AnyPending(const TaskPredicate& pred) const;
    bool AnyActive(const TaskPredicate& pred) const;
    // As the protected ones, for a caller that holds m_mutex: a submission
    // takes the mutex once rather than once per step. With wake set, the
    // worker to be woken for the task is stored there for the caller to
    // signal once the mutex is released, rather than signalled now (when it
    // would wake only to wait for it).
    // The settings of a task that decide where it goes, read under one lock.
    struct Placement
    {
        Time::YPrecise executeAt;
        unsigned long long serializedId;
        bool runFirst;
    };
    TaskPtr SubmitTaskInternal(const TaskPtr& task, const Placement& placement, ThreadPtr* wake);
    static Placement GetPlacement(const TaskPtr& task);
    // ResetTask with the time already read and one hold of the task's lock.
    void ResetTask(const TaskPtr& task, const Time::YPrecise& now);
    void PutTaskOnThread(ThreadPtr& thread, const TaskPtr& task, const Placement& placement,
                         const Time::YPrecise& now, ThreadPtr* wake);
    // A task list holding only task: a spare one when there is one, so that a
    // stream of tasks makes no list per task. The caller holds m_mutex.
    TaskList MakeTaskList(const TaskPtr& task);
    // Takes the last element (the placeholder) out of a list that ran empty:
    // a list nobody else holds becomes a spare, keeping its one element.
    void RetireTaskList(TaskList& list);
    void TriggerProcessLoopLocked(const Time::YPrecise& time);
    // Waits, with every level of lock's mutex given up, until task completes
    // or a wait slice passed; the caller holds lock.
    static void WaitForTaskEnd(const TaskPtr& task, YMutex::YLock& lock);
    // The idle worker waits until something for it changes (work given, a
    // move, a terminate request) or it is woken; the caller holds lock. When
    // no other worker watches for work, it watches a moment without the mutex
    // before it sleeps, so that work arriving right away is taken up without
    // a sleep and a wake-up. A worker moved to another manager while it
    // slept returns without the mutex.
    void WaitForWork(YTaskThread& thread, YMutex::YLock& lock);
    // The worker to give new work: the searching worker when there is one
    // (it is awake, and takes the work up without a wake-up) and it is idle
    // or another idle worker is left for it to wake; else a busy worker that
    // gets through what waits on it, and one more task, sooner than a
    // sleeper would wake (see HasRoom); else the idle worker idle most
    // recently; empty when none of them. The caller holds m_mutex.
    ThreadPtr GetThreadForNewWork(const Time::YPrecise& now);
    // The lists waiting on thread for a worker (the one it executes aside).
    static unsigned long long CountWaiting(const YTaskThread& thread);
    // True when thread is busy with a task that has not yet run a wake-up
    // longer than four of the tasks seen lately, and fits the lists waiting
    // on it plus added more (see FitsInWakeUp). No task measured yet counts
    // as long. The caller holds m_mutex.
    bool HasRoom(const YTaskThread& thread, unsigned long long added,
                 const Time::YPrecise& now) const;
    // True when some list waits for a worker where it would not soon be
    // taken up (see HasRoom), the first list of self (which self is taking
    // up) aside. The caller holds m_mutex.
    bool NeedsAnotherWorker(const YTaskThread* self, const Time::YPrecise& now) const;
    // True when a list waits for a worker, the first list of self (which
    // self is taking up; self may be null) aside. The caller holds m_mutex.
    bool HasWaitingWork(const YTaskThread* self) const;
    // Wakes the idle worker idle most recently, other than self (which may be
    // null), as the new searching worker; when none is idle, adds one if the
    // settings allow a submission to. The caller holds m_mutex.
    void WakeAnotherWorker(const YTaskThread* self);
    // Work left waiting on a busy worker rather than waking another is
    // looked at again soon (RecheckWaitingWork on the master ticker): the
    // busy worker's task may turn out long. The caller holds m_mutex.
    void RecheckWaitingWorkSoon(const Time::YPrecise& now);
    // Wakes a worker for work that waits behind a task that turned out long;
    // looks again later while work waits behind short ones.
    void RecheckWaitingWork(const Time::YPrecise& scheduled);
    // True when a worker gets through lists more lists of the tasks run
    // lately sooner than a sleeper could be woken to help, or when those
    // tasks take less than twice the time between two tasks (m_gapTime) and
    // so gain too little from more workers. The caller holds m_mutex.
    bool FitsInWakeUp(unsigned long long lists) const;
    // How long an idle worker stays: the idle time-out, and at least
    // MIN_IDLE_KEEP_MS. The caller holds m_mutex.
    Time::YDuration GetIdleKeep() const;
    // Takes a worker out of m_threads; the caller holds m_mutex.
    void RemoveThread(std::list<ThreadPtr>::iterator it);
    void RunOneItem(YTaskThread& thread, YMutex::YLock& lock);
    void ForceCompleteQueue(YTaskThread& thread);
    bool IsOwnWorker() const;
    void CheckNotOwnTask(const TaskPredicate& selects, const char* function) const;
    void WaitUntilNone(const TaskPredicate& selects, const char* function) const;
    void StopSelection(const TaskPredicate& selects, const char* function);

    TaskSignal m_taskSignal;
    Time::YPrecise m_nextServiceTime;
    Param m_param;
    const Zyn::YString m_name;
    boost::shared_ptr<bool> m_lifetimeToken;
    std::map<unsigned long long, TaskList> m_serialQueues;
    std::list<ThreadPtr> m_threads;
    std::list<TaskPtr> m_executeAtQueue;
    // The searching worker, null when none: at most one worker at a time is
    // awake without work of its own, either watching for work a moment
    // before it sleeps or woken for work that it has not taken up yet. New
    // work goes to it, or else to a busy worker that gets through it sooner
    // than a sleeper would wake; a submission wakes a sleeper only when there
    // is neither, and the searching worker, once it takes work up, wakes one
    // more only when more work waits than the busy workers soon get to. A
    // stream of short tasks is thus run by one or two workers without
    // wake-ups, instead of by every worker fighting for the mutex, while work
    // that backs up, or waits behind a long task, still spreads over all of
    // them.
    YTaskThread* m_searcher;
    // The time of the pending RecheckWaitingWork entry on the master ticker;
    // 0 when none.
    Time::YPrecise m_recheckTime;
    // Spare task lists, each holding one empty element (see MakeTaskList).
    std::vector<TaskList> m_spareLists;
    // The run time of the tasks taken up lately (a moving average, in
    // nanoseconds); it starts as long, so that work spreads over the workers
    // until tasks are seen to be short.
    unsigned long long m_runTime;
    // The time a worker spends from the end of one task to the start of the
    // next (a moving average, in nanoseconds): the bookkeeping under the
    // mutex and the wait for it. It starts at 0, so that no task counts as
    // short before it is measured. Both averages change under m_mutex.
    unsigned long long m_gapTime;
    // The thread running a service pass of this manager now, 0 when none.
    std::atomic<unsigned long long> m_serviceThreadId;
    // Workers inside this manager's worker loop, those already handed to
    // another manager included; Deinitialize waits until none is left.
    std::atomic<unsigned int> m_activeLoops;
};

} // namespace Thread

namespace Log
{
// Task managers are named in their log lines: a blank and the manager's name.
template <>
YString GetLogPostfix<Thread::YTaskManager>(const Thread::YTaskManager& manager);
} // namespace Log
} // namespace Zyn
