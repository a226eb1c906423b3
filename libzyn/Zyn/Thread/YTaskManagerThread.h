#pragma once

#include <atomic>
#include <deque>

#include "Zyn/Thread/YSpinLock.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Thread
{

// One worker of a task manager, named "Task executor". It works for one
// manager at a time and moves to another when SetManager is called on it; it
// ends when told to terminate. Its queue, current task and idle time are
// guarded by the mutex of the manager it works for.
class YTaskManager::YTaskThread : public YThread
{
public:
    // Not started; counts as idle from its creation.
    explicit YTaskThread(YTaskManager* manager);
    // Stops and joins the thread, then force-completes what is still active in
    // its queue.
    ~YTaskThread() override;

    // The worker leaves its current manager's loop when it next looks and
    // continues with the new one (null ends the thread). Wakes the worker
    // unless wake is false, when the caller calls Wake once it has let its
    // mutexes go (a worker woken under them only waits for them): call with
    // the mutex of the manager it works for held.
    void SetManager(YTaskManager* manager, bool wake = true);
    YTaskManager* GetManager();

    // Also wakes the worker when it waits for work; cancel with the mutex of
    // the manager it works for held, or the worker may sleep on.
    void SetTerminate(bool terminate) override;

private:
    friend class YTaskManager;
    friend class YMasterTaskManager;

    // The thread body.
    void ProcessLoop();

    // Guards the hand-over of m_manager and m_running.
    YSpinLock m_lock;
    // True while the thread is to keep working for m_manager.
    std::atomic<bool> m_running;
    YTaskManager* m_manager;
    std::deque<TaskList> m_queue;
    // Wakes the worker if it sleeps for want of work; called after m_wakeups
    // was raised (with or without the manager's mutex).
    void Wake();
    // Sleeps (without the manager's mutex) until m_wakeups differs from seen
    // or, with a timeout other than zero, the timeout has passed. True when
    // it differs.
    bool SleepUntilWoken(unsigned int seen, const Time::YDuration& timeout);

    // Counts the changes the worker must look at (work given, a move, a
    // terminate request); raised with the mutex of the manager held, then
    // Wake is called. The manager's one searching worker watches it for a
    // moment before it sleeps, so that work arriving right away is taken up
    // without a sleep and a wake-up; a sleeping worker waits on it directly
    // (a futex), so that its wake-up neither takes nor marks the manager's
    // mutex on the way to the task.
    std::atomic<unsigned int> m_wakeups;
    // True while the worker is in SleepUntilWoken: only then does Wake make a
    // system call.
    std::atomic<bool> m_sleeping;
    TaskPtr m_task;
    // When m_task was taken up.
    Time::YPrecise m_taskStart;
    // When the worker's last task ended, 0 when it has been idle since.
    Time::YPrecise m_lastTaskEnd;
    // True while the worker runs the task's body, callback and signal (the
    // code that may take long); false while it does the bookkeeping, which
    // includes waiting for the manager's mutex. Read without the lock.
    std::atomic<bool> m_inTask;
    // When the thread became idle; 0 = busy.
    Time::YPrecise m_idleTime;
    // The system thread still bears the name of the last task it ran. Used by
    // the worker's own thread only.
    bool m_taskName = false;
    // The worker watches for work before it sleeps only while work has lately
    // come within the watch of its going idle: after a rest a worker sleeps at
    // once, so that it is woken (and placed by the scheduler) as a sleeper,
    // without spending a processor a crowded machine needs. Used by the
    // worker's own thread only.
    bool m_watch = true;
};

} // namespace Thread
} // namespace Zyn
