/*
 * Tests how a runnable records the outcome of its body and how cancellation reaches the code that
 * runs inside it. A runnable executes on the calling thread, keeps an error from the body as its
 * run error and raises it again for waiters, except for a cancel. While it executes on a framework
 * thread, it sits on that thread's stack of child runnables, which IsTerminated and TerminateCheck
 * take into account. YCancellationScope puts a runnable on the same stack for the length of a
 * block, without a body.
 */
#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/IRunnable.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YCancellationScope.h"
#include "Zyn/Thread/YThread.h"

using Zyn::Exception::YError;
using Zyn::Thread::IRunnable;
using Zyn::Thread::YCancellationScope;

namespace
{

YError MakeError(unsigned int code)
{
    return YError(15, code, Zyn::Exception::EXCEPTION_TYPE_CCODE, __LINE__, "test", "body");
}

// Runs fn on a framework thread and rethrows nothing: failures are recorded
// through gtest from the thread itself.
void OnFrameworkThread(const boost::function<void()>& fn)
{
    // The plain test thread has no YThread object, so tests that need GetThread or the child stack
    // run their code through this helper.
    Zyn::Thread::YThread thread("test thread", fn);
    thread.Start();
    thread.Join();
}

} // namespace

TEST(IRunnableTest, NewRunnableHasNotCompleted)
{
    IRunnable runnable([]() {}, "fresh");
    EXPECT_FALSE(runnable.HasCompleted());
    EXPECT_FALSE(runnable.HasCompletedSuccessfully());
    EXPECT_FALSE(runnable.HasErrored());
    EXPECT_NO_THROW(runnable.CheckRunError());
    // The thread id stays zero until a run, so zero can't be taken for a real thread here.
    EXPECT_EQ(0u, runnable.GetThreadId());
    EXPECT_EQ(0u, runnable.GetRunCount());
    EXPECT_FALSE(runnable.GetLastRunTime().IsSet());
    EXPECT_EQ(Zyn::YString("fresh"), runnable.GetName());
}

TEST(IRunnableTest, RunOutcomesDecideWhatWaitersSee)
{
    struct Case
    {
        const char* name;
        int thrown; // 0 nothing, else a framework code; -1 a std::exception
        bool cancelDuringRun;
        unsigned int expectedCode;
        bool waitRaises;
        bool success;
    };
    // A cancel is kept as the run error but not raised to waiters, while other errors are both. An
    // exception from outside the framework becomes ZYNERR_UNEXPECTED_OS_ERROR. In the last row the
    // body returns normally after a cancel: the code stays 0 and there is no error, yet the run
    // doesn't count as a success.
    const Case cases[] = {
        {"returns", 0, false, 0, false, true},
        {"cancelled error", static_cast<int>(Zyn::ZYNERR_OPERATOR_CANCEL), false,
         Zyn::ZYNERR_OPERATOR_CANCEL, false, false},
        {"other error", static_cast<int>(Zyn::ZYNERR_NOT_FOUND), false, Zyn::ZYNERR_NOT_FOUND, true,
         false},
        {"foreign exception", -1, false, Zyn::ZYNERR_UNEXPECTED_OS_ERROR, true, false},
        {"cancelled during run", 0, true, 0, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The body needs the runnable that is built from it, so it goes through this pointer,
        // which is set after construction and before the run.
        IRunnable* self = nullptr;
        bool thisThreadInside = false;
        IRunnable runnable(
            [&]() {
                thisThreadInside = self->IsThisThread();
                if (c.cancelDuringRun)
                {
                    self->Cancel();
                }
                if (c.thrown > 0)
                {
                    throw MakeError(static_cast<unsigned int>(c.thrown));
                }
                if (c.thrown < 0)
                {
                    throw std::logic_error("boom");
                }
            },
            c.name);
        self = &runnable;
        // Runs the body on this thread and returns normally even when it throws; what was thrown
        // is read from the run error below.
        runnable.ExecuteWithCurrentThread();
        EXPECT_TRUE(thisThreadInside);
        EXPECT_FALSE(runnable.IsThisThread());
        EXPECT_TRUE(runnable.HasCompleted());
        EXPECT_EQ(1u, runnable.GetRunCount());
        EXPECT_TRUE(runnable.GetLastRunTime().IsSet());
        EXPECT_EQ(c.expectedCode, runnable.GetRunError().GetCcode());
        EXPECT_EQ(c.expectedCode != 0, runnable.HasErrored());
        EXPECT_EQ(c.success, runnable.HasCompletedSuccessfully());
        if (c.waitRaises)
        {
            try
            {
                // The run is already over, so this call has nothing to wait for and only passes on
                // the outcome.
                runnable.WaitForCompletion();
                ADD_FAILURE() << "WaitForCompletion did not raise";
            }
            catch (const YError& e)
            {
                EXPECT_EQ(c.expectedCode, e.GetCcode());
            }
        }
        else
        {
            EXPECT_NO_THROW(runnable.WaitForCompletion());
        }
    }
}

TEST(IRunnableTest, TerminatedRunnableRecordsCancelWithoutRunning)
{
    bool ran = false;
    IRunnable runnable([&ran]() { ran = true; }, "stopped");
    // Cancelled before its run, the runnable skips the body but still records the cancel, and
    // CheckRunError doesn't raise it.
    runnable.Cancel();
    runnable.ExecuteWithCurrentThread();
    EXPECT_FALSE(ran);
    EXPECT_EQ(Zyn::ZYNERR_OPERATOR_CANCEL, runnable.GetRunError().GetCcode());
    EXPECT_NO_THROW(runnable.CheckRunError());
}

TEST(IRunnableTest, ExecutedRunnableIsOnTheThreadsChildStackWhileItRuns)
{
    OnFrameworkThread([]() {
        Zyn::Thread::YThread* thread = Zyn::Thread::GetThread();
        ASSERT_NE(nullptr, thread);
        size_t depthInside = 0;
        IRunnable* top = nullptr;
        IRunnable runnable(
            [&]() {
                // Only noted here and checked after the run, since the stack has the runnable as
                // its last entry just while the body executes.
                depthInside = thread->GetChildRunnables().size();
                top = thread->GetChildRunnables().back();
            },
            "child");
        runnable.ExecuteWithCurrentThread();
        EXPECT_EQ(1u, depthInside);
        EXPECT_EQ(&runnable, top);
        EXPECT_TRUE(thread->GetChildRunnables().empty());

        // Cancelling the child makes the thread's checks fail inside it only.
        IRunnable cancelled(
            [&]() {
                Zyn::Thread::GetThread()->GetChildRunnables().back()->Cancel();
                EXPECT_TRUE(Zyn::Thread::IsTerminated());
                // Raises the cancel error, which leaves the body and ends up as the child's run
                // error, not as a failure of the thread.
                Zyn::Thread::TerminateCheck();
            },
            "cancelled child");
        cancelled.ExecuteWithCurrentThread();
        EXPECT_EQ(Zyn::ZYNERR_OPERATOR_CANCEL, cancelled.GetRunError().GetCcode());
        // The cancelled child has left the stack and the thread itself was never cancelled, so the
        // checks pass again.
        EXPECT_FALSE(Zyn::Thread::IsTerminated());
        EXPECT_FALSE(thread->IsTerminated());
    });
}

TEST(YCancellationScopeTest, CancelledScopeFailsChecksOnlyUntilItEnds)
{
    OnFrameworkThread([]() {
        Zyn::Thread::YThread* thread = Zyn::Thread::GetThread();
        {
            YCancellationScope scope;
            EXPECT_EQ(thread, scope.GetThread());
            ASSERT_EQ(1u, thread->GetChildRunnables().size());
            EXPECT_FALSE(Zyn::Thread::IsTerminated());
            // Cancels the scope's runnable and not the thread: the free function IsTerminated now
            // says true, while the thread's own method still says false.
            scope.GetRunnable().Cancel();
            EXPECT_TRUE(Zyn::Thread::IsTerminated());
            try
            {
                Zyn::Thread::TerminateCheck();
                ADD_FAILURE() << "TerminateCheck did not raise";
            }
            catch (const YError& e)
            {
                EXPECT_EQ(Zyn::ZYNERR_OPERATOR_CANCEL, e.GetCcode());
            }
            EXPECT_FALSE(thread->IsTerminated());
        }
        EXPECT_TRUE(thread->GetChildRunnables().empty());
        EXPECT_FALSE(Zyn::Thread::IsTerminated());
        EXPECT_NO_THROW(Zyn::Thread::TerminateCheck());
    });
}

TEST(YCancellationScopeTest, ScopesMayEndOutOfOrder)
{
    OnFrameworkThread([]() {
        Zyn::Thread::YThread* thread = Zyn::Thread::GetThread();
        auto outer = std::make_unique<YCancellationScope>();
        auto inner = std::make_unique<YCancellationScope>();
        ASSERT_EQ(2u, thread->GetChildRunnables().size());
        IRunnable* innerRunnable = &inner->GetRunnable();
        // The stack goes from outer, inner to just inner. A scope must therefore remove its own
        // entry; taking off the last one would drop inner and leave a pointer to the destroyed
        // outer.
        outer.reset(); // removed from the middle of the stack
        ASSERT_EQ(1u, thread->GetChildRunnables().size());
        EXPECT_EQ(innerRunnable, thread->GetChildRunnables().back());
        inner.reset();
        EXPECT_TRUE(thread->GetChildRunnables().empty());
    });
}

TEST(YCancellationScopeTest, ScopeOnAThreadWithoutObjectRegistersNothing)
{
    ASSERT_EQ(nullptr, Zyn::Thread::GetThread());
    YCancellationScope scope;
    EXPECT_EQ(nullptr, scope.GetThread());
    // With no thread object there is no stack to register on, so the cancel stays within the
    // scope's runnable and the thread's check doesn't see it.
    scope.GetRunnable().Cancel();
    EXPECT_FALSE(Zyn::Thread::IsTerminated());
}
