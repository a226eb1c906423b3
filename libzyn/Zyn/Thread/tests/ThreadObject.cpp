/*
 * Checks the life of a YThread object: start, stop, join, restart, the errors a run hands back,
 * clean-up callbacks, the event loop and destruction during a run. Bodies and test communicate
 * through atomics, or through plain variables that are read after Join. Two tests compare the
 * number of operating system threads before and after, to show that no thread is left behind.
 */
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/Unix/Linux/YEventLoop.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/Time/YPrecise.h"

#include "ZynTest/Durations.h"

using Zyn::Exception::YError;
using Zyn::Thread::YThread;
using Zyn::Time::YDuration;

namespace
{

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread of the
// process. The calling thread is included, so results make sense only in comparison with an
// earlier count.
size_t CountOsThreads()
{
    // Sanitizer runtimes start helper threads of their own on first use of
    // threads; make sure they exist before anything is counted.
    static bool warmedUp = false;
    if (!warmedUp)
    {
        warmedUp = true;
        Zyn::Thread::YThread warm("warm-up", []() {});
        warm.Start();
        warm.Join();
        // Gives helper threads time to appear and the warm-up thread's entry time to vanish before
        // the first count.
        Zyn::Thread::Sleep(YDuration(Zyn::Time::PRECISION_MILLISECOND, 100));
    }
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        (void)entry;
        ++count;
    }
    return count;
}

YError MakeError(unsigned int code)
{
    return YError(15, code, Zyn::Exception::EXCEPTION_TYPE_CCODE, __LINE__, "test", "body");
}

using ZynTest::Ms;

} // namespace

// Reuses one object for 1000 runs, 250 of each kind: a framework error, a cancellation, a foreign
// exception and a normal return. Each run must end cleanly enough for the next Start to work.
TEST(YThreadTest, ThousandStartStopJoinCyclesHandBackErrorsAndLeaveNoThreads)
{
    const size_t before = CountOsThreads();
    std::atomic<int> mode(0);
    YThread thread("cycler", [&mode]() {
        switch (mode.load())
        {
        case 0:
            throw MakeError(Zyn::ZYNERR_INVALID_PARAM);
        case 1:
            for (;;)
            {
                Zyn::Thread::TerminateCheckSleep(Ms(5));
            }
        case 2:
            throw std::runtime_error("foreign");
        default:
            return;
        }
    });
    for (int i = 0; i < 1000; ++i)
    {
        // Set before Start, while no run is active, so the body reads the kind meant for this
        // cycle.
        mode = i % 4;
        thread.Start();
        switch (i % 4)
        {
        case 0:
            try
            {
                thread.Join();
                FAIL() << "Join did not raise the run error";
            }
            catch (const YError& e)
            {
                EXPECT_EQ(Zyn::ZYNERR_INVALID_PARAM, e.GetCcode());
            }
            break;
        case 1:
            // A cancelled run is no failure for Join, which returns normally; the cancel code can
            // still be read from GetRunError.
            thread.Stop(false);
            EXPECT_NO_THROW(thread.Join());
            EXPECT_EQ(Zyn::ZYNERR_OPERATOR_CANCEL, thread.GetRunError().GetCcode());
            break;
        case 2:
            try
            {
                thread.Join();
                FAIL() << "Join did not raise the translated error";
            }
            catch (const YError& e)
            {
                // The std::runtime_error does not reach the caller as such; Join raises a YError
                // with this code in its place.
                EXPECT_EQ(Zyn::ZYNERR_UNEXPECTED_OS_ERROR, e.GetCcode());
            }
            break;
        default:
            // Stop with true already waits for the run, so the Join after it finds nothing to wait
            // for and must return quietly.
            thread.Stop(true);
            EXPECT_NO_THROW(thread.Join());
            EXPECT_TRUE(thread.HasCompleted());
            EXPECT_FALSE(thread.HasErrored());
            break;
        }
        ASSERT_FALSE(thread.IsActive());
    }
    EXPECT_EQ(1000u, thread.GetRunCount());
    EXPECT_EQ(before, CountOsThreads());
}

TEST(YThreadTest, StartWhileRunningDoesNothingAndJoinTwiceReturns)
{
    std::atomic<bool> release(false);
    std::atomic<int> runs(0);
    YThread thread("runner", [&]() {
        ++runs;
        while (!release.load())
        {
            Zyn::Thread::Yield();
        }
    });
    EXPECT_NO_THROW(thread.Join()); // never started
    thread.Start();
    EXPECT_NE(0u, thread.GetThreadId()); // valid once Start returns
    thread.Start();
    // The body is held until after the second Start. Released earlier, the first run might be over
    // by then, and the second Start would begin a new run and make the counts 2.
    release = true;
    thread.Join();
    EXPECT_NO_THROW(thread.Join());
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(1u, thread.GetRunCount());
    EXPECT_EQ(0u, thread.GetThreadId());
}

TEST(YThreadTest, BodySeesItsThreadObjectAndCleanupsRunThereInOrder)
{
    std::vector<int> order;
    std::vector<unsigned long long> ranOn;
    YThread* seen = nullptr;
    Zyn::YString name;
    bool isMain = true;
    unsigned long long bodyId = 0;
    bool outsideRan = false;
    Zyn::Thread::AddCleanupCallback(
        [&outsideRan]() { outsideRan = true; }); // no thread object: dropped

    YThread thread("worker", [&]() {
        seen = Zyn::Thread::GetThread();
        name = Zyn::Thread::GetName();
        isMain = Zyn::Thread::IsMainThread();
        bodyId = Zyn::Thread::GetThreadId();
        // The list still holds three entries from the first run when the second begins, so the
        // body compares with the size at its own start and not with zero.
        const size_t atStart = order.size();
        for (int i = 0; i < 3; ++i)
        {
            // The index is captured by value because the callbacks run after the loop has ended;
            // the vectors belong to the test and outlive the thread.
            Zyn::Thread::AddCleanupCallback([&, i]() {
                order.push_back(i);
                ranOn.push_back(Zyn::Thread::GetThreadId());
                if (i == 0)
                {
                    throw MakeError(Zyn::ZYNERR_NOT_FOUND); // dropped; the others still run
                }
            });
        }
        EXPECT_EQ(atStart, order.size()); // not before the run ends
    });
    thread.Start();
    thread.Join();
    EXPECT_EQ(&thread, seen);
    EXPECT_EQ(Zyn::YString("worker"), name);
    EXPECT_FALSE(isMain);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    EXPECT_EQ((std::vector<unsigned long long>{bodyId, bodyId, bodyId}), ranOn);

    // The next run starts with an empty clean-up list.
    thread.Start();
    thread.Join();
    // Two runs with three callbacks each give 6. Had the first run's callbacks been kept, they
    // would run again and make it 9.
    EXPECT_EQ(6u, order.size());
    EXPECT_FALSE(outsideRan);
    EXPECT_EQ(nullptr, Zyn::Thread::GetThread());
}

TEST(YThreadTest, StopWakesABodyRunningItsEventLoop)
{
    std::atomic<int> loopReturns(0);
    std::atomic<bool> running(false);
    YThread thread("looper", [&]() {
        Zyn::Thread::YEventLoop* loop = Zyn::Thread::GetThread()->GetRunLoop();
        ASSERT_NE(nullptr, loop);
        running = true;
        EXPECT_TRUE(loop->Run());
        ++loopReturns;
        // Still terminated: entering the loop again returns at once.
        EXPECT_TRUE(loop->Run());
        ++loopReturns;
    });
    // GetRunLoop answers for the thread that calls it, so the test's thread gets null while the
    // body gets its loop.
    EXPECT_EQ(nullptr, thread.GetRunLoop()); // not the calling thread's
    thread.Start();
    while (!running.load())
    {
        Zyn::Thread::Yield();
    }
    Zyn::Thread::Sleep(Ms(20));
    // Still zero after 20 ms: with nothing to do the loop blocks inside Run and does not return.
    EXPECT_EQ(0, loopReturns.load());
    thread.Stop(true);
    // Stop with true has joined the thread, so both returns from Run are already counted.
    EXPECT_EQ(2, loopReturns.load());
    EXPECT_FALSE(thread.IsActive());
}

TEST(YThreadTest, DestroyingARunningThreadStopsAndJoinsIt)
{
    const size_t before = CountOsThreads();
    // Declared outside the inner scope because the body still writes to it while the thread object
    // is being destroyed.
    std::atomic<bool> ended(false);
    {
        YThread thread("doomed", [&]() {
            try
            {
                for (;;)
                {
                    Zyn::Thread::TerminateCheckPoll();
                }
            }
            catch (const YError&)
            {
                ended = true;
                throw;
            }
        });
        thread.Start();
    }
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(before, CountOsThreads());
}

TEST(YThreadTest, ThreadCounterCountsStartedThreads)
{
    const unsigned int before = Zyn::Thread::GetCount();
    YThread thread("counted", []() {});
    for (int i = 0; i < 3; ++i)
    {
        thread.Start();
        thread.Join();
    }
    // The counter adds up starts: one object started three times adds 3, and joining takes nothing
    // away.
    EXPECT_EQ(before + 3, Zyn::Thread::GetCount());
}
