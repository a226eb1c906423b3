#pragma once

#include <atomic>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/IRunnable.h"
#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Type/YAny.h"
#include "Zyn/Util/YProgress.h"
#include "Zyn/ZynFoundation/ISharedFromThis.h"

namespace Zyn
{
namespace Thread
{

class YTaskManager;

// The unit of work of the task managers: a named body that a manager runs
// once on one of its workers. A task records when it was submitted, taken up
// and completed, can be cancelled cooperatively, waited for with a time
// limit, reports its end through an optional completion callback and can
// hold one result for the code that waits for it. Tasks are always owned by
// boost::shared_ptr (Submit makes them with boost::make_shared). Any thread
// may call any operation.
// GetThisPtr (from ISharedFromThis) gives a shared pointer to the task; the
// progress base is left for the body to use.
class YTask : public IRunnable, public Util::YProgress, public Foundation::ISharedFromThis<YTask>
{
public:
    typedef boost::function<void(const Exception::YError&)> CompletionCallback;

    // The settings of a task.
    struct Param
    {
        // Defaults: not first, no owner requirement, no owner, no execute-at
        // time, no serialized id, the global task manager (null while the
        // framework is not initialised).
        Param();

        // Queue ahead of the waiting tasks (behind an executing one).
        bool runFirst;
        // Run the body only if owner still exists when a worker takes it up.
        bool requireOwner;
        // Owner key for the manager's selections; held weakly.
        boost::weak_ptr<void> owner;
        // Earliest run time; 0 or a past time = as soon as possible.
        Time::YPrecise executeAt;
        // 0 = none; tasks of one manager with the same id run one at a time,
        // in queue order.
        unsigned long long serializedId;
        // The manager that runs the task.
        YTaskManager* taskManager;
    };

    YTask(Zyn::YString name, boost::function<void()> body, Param param);
    YTask(Zyn::YString name, boost::function<void()> body, CompletionCallback completion,
          Param param);
    ~YTask() override;

    // Makes a task and starts it on param.taskManager. Raises YError 1 when
    // the param names no manager (nothing is created), and what the manager's
    // SubmitTask raises (code 68 when it is deinitialised).
    static boost::shared_ptr<YTask> Submit(Zyn::YString name, boost::function<void()> body,
                                           Param param);
    static boost::shared_ptr<YTask> Submit(Zyn::YString name, boost::function<void()> body,
                                           CompletionCallback completion, Param param);

    // Hands the task to its manager. The task must not be active (abort
    // otherwise); raises YError 1 without a manager.
    void Start();
    // Only for a task that was never submitted (abort otherwise).
    void SetManager(YTaskManager* manager);
    YTaskManager* GetManager() const;
    Param GetParam() const;

    // Sets the terminate request. A deferred task that is not executing also
    // wakes its manager's service loop so that it is dropped at once.
    void Cancel() override;
    // Cancel(), then Join without a time limit.
    void Stop();
    // Waits until the task is done (zero timeout = no limit): true when done,
    // false on time-out. Rethrows the task's run error except a cancellation.
    bool Join(const Time::YDuration& timeout) const;

    // Submitted and not yet taken up.
    bool IsPending() const;
    // Submitted and not complete.
    bool IsActive() const override;
    // Taken up and not complete.
    bool IsExecuting() const;

    Time::YPrecise GetSubmitTime() const;
    Time::YPrecise GetServiceTime() const;
    Time::YPrecise GetCompleteTime() const;
    // Each stores the time and wakes every Join; a service time that is set
    // (not cleared) wakes none, as taking a task up ends no Join.
    void SetSubmitTime(const Time::YPrecise& time);
    void SetServiceTime(const Time::YPrecise& time);
    void SetCompletedTime(const Time::YPrecise& time);

    // The task's name.
    Zyn::YString GetDescription() const;
    CompletionCallback GetCompletionCallback() const;
    void SetCompletionCallback(CompletionCallback callback);

    // A scoped lock on the task's own mutex, for reading several fields at once.
    YMutex::YLock Lock() const;

    // Stores the task's result.
    template <typename T>
    void SetResult(T value)
    {
        YMutex::YLock lock = m_mutex.Lock();
        m_result = Type::YAny(std::move(value));
    }

    // Waits for the end of a started task and returns its result as T. Raises
    // YError 61 for a task never started, YError 58 when the result is not a
    // T, and the task's own run error as Join does.
    template <typename T>
    const T& GetResult() const
    {
        WaitForResult("GetResult");
        YMutex::YLock lock = m_mutex.Lock();
        return m_result.Cast<T>();
    }

protected:
    // Calls the body; any exception other than a YError becomes a YError (code
    // 111) so that it ends as the task's run error.
    void Run() override;

private:
    friend class YTaskManager;

    // Marks the task as done without running it: service and completed time
    // now, one more run counted.
    void MarkCompletedWithoutRun();
    void WaitForResult(const char* function) const;

    Type::YAny m_result;
    Param m_param;
    Time::YPrecise m_serviceTime;
    Time::YPrecise m_submitTime;
    Time::YPrecise m_completeTime;
    CompletionCallback m_completionCallback;
    // The own mutex of m_condition.
    YMutex m_mutex;
    YCondition m_condition;
    // Mirror of m_param.taskManager for reads without the lock.
    std::atomic<YTaskManager*> m_manager;
};

} // namespace Thread
} // namespace Zyn
