#pragma once

#include <list>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Thread
{

class YTask;
class YTaskManager;

// Runs a function again and again on a task manager: each run is planned one
// interval after the previous run ended (fixed delay), and any thread may ask
// for an earlier run. Runs of one timer never overlap. A zero interval means
// the timer runs only when triggered. Each planned run is one deferred task;
// at most one is planned at a time. Any thread may call any operation, the
// body included. Its tasks refer to the timer, so a timer must be stopped with
// join (or destroyed) before its memory goes away; stopping with join from the
// timer's own body would wait for itself.
class YTimer
{
public:
    // manager null: the global task manager, looked up at each submission.
    YTimer(const Zyn::YString& name, const boost::function<void()>& body,
           const Time::YDuration& interval, bool delayFirstRun, YTaskManager* manager);
    // As Stop(true).
    ~YTimer();

    YTimer(const YTimer&) = delete;
    YTimer& operator=(const YTimer&) = delete;
    YTimer(YTimer&&) = delete;
    YTimer& operator=(YTimer&&) = delete;

    // Starts planning: with delayFirstRun false (and a non-zero interval) a run
    // is requested at once, else the first run comes one interval after now.
    // A second Start does nothing. Raises YError 22 without a task manager.
    void Start();
    // Stops planning and cancels the planned run; with join, also waits until
    // no run of this timer is in progress or can still start.
    void Stop(bool join);
    // Requests a run after delay (at time). Without force an earlier request
    // stands; the periodic plan, when earlier, still wins.
    void Trigger(const Time::YDuration& delay, bool force);
    void TriggerAt(const Time::YPrecise& time, bool force);

    Time::YDuration GetWaitInterval() const;
    // Sets the interval and re-plans from the last run.
    void SetWaitInterval(const Time::YDuration& interval);
    // Adds to the interval, capped by maximum when it is non-zero; returns the
    // new interval.
    Time::YDuration AddWaitInterval(const Time::YDuration& add, const Time::YDuration& maximum);
    // Debounced run: one interval after the latest call, or at once when calls
    // have kept coming for longer than maxWait (zero = no bound).
    void QueueTimerCall(const Time::YDuration& interval, const Time::YDuration& maxWait);

    // True while the body runs.
    bool IsActive() const;
    // Started, and the given manager (if any) is initialised.
    bool IsStarted() const;
    Time::YPrecise GetLastRunTime() const;
    // The thread id of the planned task's runnable; YError 61 without one.
    unsigned long long GetThreadId() const;
    Zyn::YString GetName() const;

private:
    // Plans the next run and submits or keeps its task.
    void Submit();
    // The body of every task the timer submits.
    void Execute();
    void CancelCurrentTask();
    void CleanupOldTasks();
    // Waits for every old task; called without the timer's lock.
    void JoinOldTasks();
    // Called with the lock held after a run ended, however it ended.
    void FinishRun();

    mutable YMutex m_mutex;
    bool m_delayFirstRun;
    bool m_started;
    bool m_active;
    boost::function<void()> m_function;
    Time::YDuration m_interval;
    Time::YPrecise m_lastRunTime;
    Time::YPrecise m_triggerTime;
    Time::YPrecise m_queuedCallTime;
    const Zyn::YString m_name;
    std::list<boost::weak_ptr<YTask>> m_oldTasks;
    boost::shared_ptr<YTask> m_currentTask;
    YTaskManager* m_taskManager;
};

} // namespace Thread
} // namespace Zyn
