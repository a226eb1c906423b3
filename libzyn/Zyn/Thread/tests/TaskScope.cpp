// The task scope: weak membership, cancelling, joining with and without the
// failures, and the skipped task of a scope drained from inside.

#include <atomic>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YTaskScope.h"

#include "TaskTestSupport.h"
#include "ZynTest/ExpectYError.h"

using Zyn::Thread::YTask;
using Zyn::Thread::YTaskScope;

namespace
{
typedef boost::shared_ptr<YTask> TaskPtr;

class TaskScopeTest : public ::testing::Test
{
protected:
    void SetUp() override { Zyn::Thread::InitializeTaskLayer(); }
    void TearDown() override { Zyn::Thread::DeinitializeTaskLayer(); }

    // The caller must keep the returned pointer, since a scope holds its tasks weakly and forgets
    // one that nobody else owns.
    TaskPtr Submit(boost::function<void()> body)
    {
        return Zyn::Thread::GetGlobalTaskManager()->Submit("scoped", std::move(body),
                                                           YTask::Param());
    }
};

void Fail(unsigned int code)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, code, __LINE__,
                                     "test", "Fail", "");
}

// Polls for at least 10 s (5000 rounds of 2 ms), then asks once more, so a condition met during
// the last sleep still counts.
template <typename F>
bool Eventually(F predicate)
{
    for (int i = 0; i < 5000 && !predicate(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return predicate();
}

// Never returns: the only way out is the exception TerminateCheckSleep throws once the task is
// cancelled. A task running this must be cancelled, or it holds its worker for good.
void UntilCancelled()
{
    for (;;)
        Zyn::Thread::TerminateCheckSleep(Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 5));
}
} // namespace

TEST_F(TaskScopeTest, CountsOnlyTasksSomeoneStillHolds)
{
    // A null task is accepted but not counted, and cancelling a scope without tasks does nothing.
    YTaskScope empty{TaskPtr()};
    EXPECT_EQ(empty.GetSize(), 0u);
    empty.Cancel();

    TaskPtr task = Submit([]() {});
    YTaskScope scope(task);
    // Duplicates are kept, so the size is 2. Excluding the task by pointer leaves out both
    // entries, hence 0.
    scope.Add(task);
    EXPECT_EQ(scope.GetSize(), 2u);
    EXPECT_EQ(scope.GetSize(task.get()), 0u);
    task->Join(Zyn::Time::YDuration::Zero());
    // Finished but still held here: counted until the last owner lets go.
    EXPECT_EQ(scope.GetSize(), 2u);
    task.reset();
    // Polled because the worker side may hold its own reference for a moment after the join.
    EXPECT_TRUE(Eventually([&]() { return scope.GetSize() == 0; }));
}

TEST_F(TaskScopeTest, JoinReportsTheLastFailureButNeverACancellation)
{
    YTaskScope scope;
    TaskPtr first = scope.Add(Submit([]() { Fail(58); }));
    // A later success must not hide the earlier failure.
    TaskPtr second = scope.Add(Submit([]() {}));
    EXPECT_EQ(ZynTest::ExpectYError([&]() { scope.Join(true); }).code, Zyn::ZYNERR_INVALID_PARAM);
    scope.Join(false);

    YTaskScope two;
    TaskPtr a = two.Add(Submit([]() { Fail(58); }));
    TaskPtr b = two.Add(Submit([]() { Fail(59); }));
    // The tasks may finish in either order, yet the code expected is that of b: the last failure
    // goes by the order of adding.
    EXPECT_EQ(ZynTest::ExpectYError([&]() { two.Join(true); }).code,
              Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);

    YTaskScope cancelled;
    TaskPtr running = cancelled.Add(Submit(&UntilCancelled));
    // This may come before or after the body starts. In both cases Join(true) must return without
    // throwing.
    cancelled.Cancel();
    cancelled.Join(true);
    EXPECT_TRUE(Eventually([&]() { return !running->IsActive(); }));
}

TEST_F(TaskScopeTest, DestroyingCancelsAndWaitsForRunningTasks)
{
    std::atomic<bool> started(false);
    std::atomic<bool> ended(false);
    TaskPtr task;
    {
        YTaskScope scope;
        task = scope.Add(Submit([&started, &ended]() {
            // UntilCancelled leaves by exception, so a statement after it would never run. The
            // destructor sets the flag while the body unwinds.
            struct Mark
            {
                std::atomic<bool>& flag;
                ~Mark() { flag = true; }
            } mark{ended};
            started = true;
            UntilCancelled();
        }));
        // Its body, not just its worker: a task cancelled after the worker
        // took it up and before the body began never runs it.
        ASSERT_TRUE(Eventually([&]() { return started.load(); }));
    }
    // Read without polling: the scope's destructor must already have waited for the body to
    // unwind.
    EXPECT_TRUE(ended.load());
}

TEST_F(TaskScopeTest, ATaskDrainingItsOwnScopeSkipsItself)
{
    YTaskScope scope;
    // Ends only when cancelled, so the drainer's Join returns only if Cancel(self) still reached
    // the other members.
    TaskPtr other = scope.Add(Submit(&UntilCancelled));
    std::atomic<bool> drained(false);
    TaskPtr drainer = Submit([&]() {
        // Passed to both calls: without it the drainer would cancel itself, then wait for its own
        // end.
        const YTask* self = Zyn::Thread::GetTask();
        scope.Cancel(self);
        scope.Join(false, self);
        drained = self != nullptr;
    });
    // The drainer may already be running by now, so the scope is used from two threads at once,
    // and the drain must succeed whether or not the drainer is a member yet.
    scope.Add(drainer);
    drainer->Join(Zyn::Time::YDuration::Zero());
    EXPECT_TRUE(drained.load());
    EXPECT_TRUE(Eventually([&]() { return !other->IsActive(); }));
}
