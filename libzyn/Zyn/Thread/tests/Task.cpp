/*
 * Checks the life of a single task from construction through submission, run and completion,
 * mostly on the global task manager. A body's outcome reaches the caller by several routes: Join
 * rethrows it, GetRunError keeps it, the completion callback receives it, and GetResult hands over
 * a stored value. Bodies run on worker threads, so the tests share atomics with them and wait
 * through Join, GetResult or WaitFor before checking. A zero duration passed to Join means no time
 * limit.
 */
#include <atomic>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "TaskTestSupport.h"

using Zyn::Exception::YError;
using Zyn::Thread::YTask;
using Zyn::Time::YDuration;
using Zyn::Time::YPrecise;
using namespace TaskTest;

namespace
{

// __LINE__ expands inside this helper, so each error carries the same line wherever it is thrown;
// the tests tell errors apart by code alone.
YError MakeError(unsigned int code)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, code, __LINE__,
                                      "test", "body", "failed");
}

using TaskLifecycle = TaskLayerTest;

TEST_F(TaskLifecycle, NewTaskIsInNoStateAndJoinsAtOnce)
{
    YTask task(
        "idle", []() {}, YTask::Param());
    EXPECT_FALSE(task.IsPending());
    EXPECT_FALSE(task.IsActive());
    EXPECT_FALSE(task.IsExecuting());
    EXPECT_FALSE(task.HasCompleted());
    EXPECT_EQ(task.GetManager(), Zyn::Thread::GetGlobalTaskManager());
    // A task that was never started has nothing to wait for, so even a Join without limit returns
    // true.
    EXPECT_TRUE(task.Join(YDuration::Zero()));
}

TEST_F(TaskLifecycle, SubmitWithoutManagerFailsAndStartWithoutManagerFails)
{
    YTask::Param param;
    param.taskManager = nullptr;
    const unsigned long long before = Zyn::Stats::Get(Zyn::Stats::task_current).Get();
    try
    {
        YTask::Submit(
            "orphan", []() {}, param);
        FAIL() << "Submit accepted a task without manager";
    }
    catch (const YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_INVALID_COMMAND);
    }
    // The refused Submit must not leave a live task behind in the counter.
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::task_current).Get(), before);

    // Construction accepts a null manager; the refusal comes only from Start.
    auto task = boost::make_shared<YTask>(
        "orphan", []() {}, param);
    EXPECT_THROW(task->Start(), YError);
}

TEST_F(TaskLifecycle, JoinTimesOutOnALongBodyAndSucceedsWithoutLimit)
{
    std::atomic<bool> release{false};
    auto task = YTask::Submit(
        "long",
        [&]() {
            while (!release)
                SleepMs(1);
        },
        YTask::Param());
    const YPrecise start = YPrecise::Now();
    // EXPECT rather than ASSERT matters here: a fatal failure would return before release is set,
    // leaving the body spinning on a reference to a dead local.
    EXPECT_FALSE(task->Join(Ms(10)));
    const unsigned long long waited = MsSince(start);
    EXPECT_GE(waited, 10u);
    EXPECT_LT(waited, 1000u);
    release = true;
    EXPECT_TRUE(task->Join(YDuration::Zero()));
    EXPECT_FALSE(task->IsActive());
    EXPECT_TRUE(task->HasCompleted());
    EXPECT_GE(task->GetCompleteTime(), task->GetServiceTime());
    EXPECT_GE(task->GetServiceTime(), task->GetSubmitTime());
}

TEST_F(TaskLifecycle, JoinRethrowsBodyFailuresButNotCancellation)
{
    struct Case
    {
        const char* name;
        boost::function<void()> body;
        unsigned int expectedCode; // 0: Join returns normally
    };
    // Join passes a YError on with its own code, turns a standard exception into
    // ZYNERR_UNEXPECTED_OS_ERROR, and treats cancellation like success.
    const Case cases[] = {
        {"framework error", []() { throw MakeError(Zyn::ZYNERR_NOT_FOUND); },
         Zyn::ZYNERR_NOT_FOUND},
        {"standard exception", []() { throw std::runtime_error("boom"); },
         Zyn::ZYNERR_UNEXPECTED_OS_ERROR},
        {"cancellation", []() { throw MakeError(Zyn::ZYNERR_OPERATOR_CANCEL); }, 0},
        {"success", []() {}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto task = YTask::Submit(c.name, c.body, YTask::Param());
        if (c.expectedCode == 0)
        {
            EXPECT_TRUE(task->Join(YDuration::Zero()));
        }
        else
        {
            try
            {
                task->Join(YDuration::Zero());
                // Non-fatal, so the remaining cases still run.
                ADD_FAILURE() << "Join did not rethrow";
            }
            catch (const YError& e)
            {
                EXPECT_EQ(e.GetCcode(), c.expectedCode);
            }
            // Rethrowing does not use the error up: the task still holds it after Join.
            EXPECT_EQ(task->GetRunError().GetCcode(), c.expectedCode);
        }
    }
}

TEST_F(TaskLifecycle, CancellingATaskDeferredAnHourEndsItWithoutRunningIt)
{
    std::atomic<bool> ran{false};
    YTask::Param param;
    param.executeAt = YPrecise::Now() + YDuration(Zyn::Time::PRECISION_HOUR, 1);
    auto task = YTask::Submit(
        "later", [&]() { ran = true; }, param);
    EXPECT_TRUE(task->IsPending());
    EXPECT_FALSE(task->Join(Ms(20)));
    const YPrecise start = YPrecise::Now();
    task->Cancel();
    // A second Cancel must be harmless.
    task->Cancel();
    // Join has no limit here, so it returns only because of the cancellation; otherwise it would
    // wait out the hour. Completion is polled for separately below.
    EXPECT_TRUE(task->Join(YDuration::Zero()));
    EXPECT_LT(MsSince(start), 500u);
    // The service pass drops it and marks it done.
    EXPECT_TRUE(WaitFor([&]() { return task->HasCompleted(); }));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager()->GetTaskCount(), 0u);
}

TEST_F(TaskLifecycle, GetResultWaitsForTheBodyAndRefusesAnUnstartedTask)
{
    YTask unstarted(
        "never", []() {}, YTask::Param());
    try
    {
        unstarted.GetResult<int>();
        FAIL() << "GetResult on an unstarted task returned";
    }
    catch (const YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_NOT_RUNNING);
    }

    // A plain pointer written on the worker, so it may be read only after GetResult has returned.
    YTask* self = nullptr;
    boost::shared_ptr<YTask> task;
    task = YTask::Submit(
        "answer",
        [&]() {
            // The delay makes it likely that GetResult is called before the value exists and
            // really has to wait.
            SleepMs(50);
            self = Zyn::Thread::GetTask();
            self->SetResult(42);
        },
        YTask::Param());
    EXPECT_EQ(task->GetResult<int>(), 42);
    EXPECT_EQ(self, task.get());
    // The stored value is an int; asking for another type throws instead of converting.
    EXPECT_THROW(task->GetResult<Zyn::YString>(), YError);
}

TEST_F(TaskLifecycle, CompletionCallbackSeesCompletionTimeAndRunError)
{
    std::atomic<bool> called{false};
    std::atomic<unsigned int> code{0};
    std::atomic<bool> completeSet{false};
    std::atomic<bool> isCurrentTask{false};
    boost::shared_ptr<YTask> task = YTask::Submit(
        "callback", []() { throw MakeError(Zyn::ZYNERR_NOT_FOUND); },
        [&](const YError& error) {
            YTask* current = Zyn::Thread::GetTask();
            completeSet = current->GetCompleteTime().IsSet();
            // GetTask throws outside a task, so reaching this line shows that the callback runs
            // with a current task.
            isCurrentTask = true;
            code = error.GetCcode();
            // Set last, so that once the waiting test sees it, the other three values are already
            // in place.
            called = true;
            throw MakeError(Zyn::ZYNERR_INVALID_PARAM); // swallowed
        },
        YTask::Param());
    ASSERT_TRUE(WaitFor([&]() { return called.load(); }));
    EXPECT_TRUE(completeSet.load());
    EXPECT_TRUE(isCurrentTask.load());
    EXPECT_EQ(code.load(), Zyn::ZYNERR_NOT_FOUND);
}

TEST_F(TaskLifecycle, ResubmittingACancelledTaskRunsIt)
{
    std::atomic<int> runs{0};
    auto task = boost::make_shared<YTask>(
        "again", [&]() { ++runs; }, YTask::Param());
    // Start must clear this earlier cancellation, or the body would be skipped and runs would stay
    // 0.
    task->Cancel();
    task->Start();
    EXPECT_TRUE(task->Join(YDuration::Zero()));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(TaskLifecycle, GetTaskOutsideATaskFails)
{
    try
    {
        Zyn::Thread::GetTask();
        FAIL() << "GetTask outside a task returned";
    }
    catch (const YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_NOT_FOUND);
    }
}

// Counting follows construction and destruction, not running: neither task is started, and both
// the stack and the shared one count. With 3 live tasks beforehand, the counter reads 5 inside the
// block and 3 after it.
TEST(TaskCounter, LiveTasksAreCounted)
{
    const unsigned long long before = Zyn::Stats::Get(Zyn::Stats::task_current).Get();
    {
        YTask::Param param;
        YTask a(
            "a", []() {}, param);
        auto b = boost::make_shared<YTask>(
            "b", []() {}, param);
        EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::task_current).Get(), before + 2);
    }
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::task_current).Get(), before);
}

} // namespace
