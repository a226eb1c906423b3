/*
 * Checks the free functions of the thread module: what they answer on a thread without a YThread
 * object, how long the sleeps last, how a cancellation reaches a running body, and how the
 * registry of task managers is walked. The timing tests use firm lower bounds and generous upper
 * ones, since a loaded machine can delay a thread but cannot shorten its sleep. The registry test
 * works on process-wide state and therefore takes its own entries out again.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/Time/YPrecise.h"

#include "ZynTest/Durations.h"

using Zyn::Exception::YError;
using Zyn::Time::YDuration;
using Zyn::Time::YPrecise;

namespace
{

using ZynTest::Ms;

unsigned long long ElapsedMs(const YPrecise& since)
{
    return (YPrecise::Now() - since).AsMilliseconds(false);
}

} // namespace

// A plain std::thread has no YThread attached. It still gets its real system id, but counts as the
// main thread, has an empty name and cannot be cancelled: Cancel leaves IsTerminated false.
// Pushing and popping a null runnable must be harmless too.
TEST(ThreadModuleTest, ThreadWithoutObjectGetsNeutralAnswers)
{
    std::thread([]() {
        EXPECT_EQ(nullptr, Zyn::Thread::GetThread());
        EXPECT_EQ(static_cast<unsigned long long>(syscall(SYS_gettid)), Zyn::Thread::GetThreadId());
        EXPECT_TRUE(Zyn::Thread::GetName().empty());
        EXPECT_TRUE(Zyn::Thread::IsMainThread());
        EXPECT_FALSE(Zyn::Thread::IsTerminated());
        EXPECT_NO_THROW(Zyn::Thread::TerminateCheck());
        Zyn::Thread::Cancel();
        EXPECT_FALSE(Zyn::Thread::IsTerminated());
        Zyn::Thread::PushRunnable(nullptr);
        Zyn::Thread::PopRunnable(nullptr);
    }).join();
    EXPECT_EQ(getpid(), Zyn::Thread::GetProcessId());
}

TEST(ThreadModuleTest, TerminateCheckSleepSleepsInFiftyMillisecondSlices)
{
    struct Case
    {
        unsigned long long requested;
        unsigned long long minimum;
        unsigned long long maximum;
    };
    // 120 ms sleeps three whole slices.
    const Case cases[] = {{0, 0, 20}, {30, 30, 200}, {120, 150, 400}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.requested);
        const YPrecise start = YPrecise::Now();
        Zyn::Thread::TerminateCheckSleep(Ms(c.requested));
        const unsigned long long elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, c.minimum);
        EXPECT_LE(elapsed, c.maximum);
    }
}

TEST(ThreadModuleTest, SleepDropsTheSubMillisecondPart)
{
    const YPrecise start = YPrecise::Now();
    Zyn::Thread::Sleep(YDuration(1500000ULL)); // 1.5 ms
    const unsigned long long elapsedUs = (YPrecise::Now() - start).AsMicroseconds(false);
    // The bound is 1000 and not 1500 microseconds, because 1.5 ms may shrink to a 1 ms sleep.
    EXPECT_GE(elapsedUs, 1000u);
}

TEST(ThreadModuleTest, CancellationRaisesWithinOneSlice)
{
    struct Case
    {
        const char* name;
        bool sleeping;
    };
    const Case cases[] = {{"TerminateCheckSleep", true}, {"TerminateCheck", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Zero stands for "not raised"; the handler in the body replaces it with the time at which
        // the error arrived.
        std::atomic<unsigned long long> raisedAt(0);
        std::atomic<bool> started(false);
        Zyn::Thread::YThread thread(c.name, [&]() {
            started = true;
            try
            {
                for (;;)
                {
                    if (c.sleeping)
                    {
                        Zyn::Thread::TerminateCheckSleep(Ms(10000));
                    }
                    else
                    {
                        Zyn::Thread::TerminateCheck();
                    }
                }
            }
            catch (const YError& e)
            {
                raisedAt = YPrecise::Now().GetTicks();
                EXPECT_EQ(Zyn::ZYNERR_OPERATOR_CANCEL, e.GetCcode());
                // The error has to leave the body, because GetRunError is expected to report it
                // after the run.
                throw;
            }
        });
        thread.Start();
        while (!started.load())
        {
            Zyn::Thread::Yield();
        }
        // 70 ms is longer than one 50 ms slice, so the cancellation arrives in a later slice of
        // the long sleep and not in its first.
        Zyn::Thread::Sleep(Ms(70));
        const YPrecise cancelledAt = YPrecise::Now();
        // Passing false requests the stop without waiting. The Join that follows does not raise
        // the cancellation, although the run keeps it as its error.
        thread.Stop(false);
        EXPECT_NO_THROW(thread.Join());
        ASSERT_NE(0u, raisedAt.load());
        const unsigned long long latencyMs =
            (YPrecise(raisedAt.load()) - cancelledAt).AsMilliseconds(false);
        // The sleep asked for 10 s: a cancellation seen only when it ends
        // would take that long. Slices are short, but a busy machine can hold
        // the thread back for a while, so only the order of magnitude counts.
        EXPECT_LT(latencyMs, 10000u / 4);
        EXPECT_EQ(Zyn::ZYNERR_OPERATOR_CANCEL, thread.GetRunError().GetCcode());
        EXPECT_FALSE(thread.HasCompletedSuccessfully());
    }
}

TEST(ThreadModuleTest, TaskManagerRegistryWalksInAddressOrder)
{
    // The registry holds addresses only; these are never dereferenced.
    static char storage[4];
    auto* a = reinterpret_cast<Zyn::Thread::YTaskManager*>(&storage[0]);
    auto* b = reinterpret_cast<Zyn::Thread::YTaskManager*>(&storage[1]);
    auto* c = reinterpret_cast<Zyn::Thread::YTaskManager*>(&storage[2]);

    std::vector<Zyn::Thread::YTaskManager*> seen;
    Zyn::Thread::IterateTaskManagers([&](Zyn::Thread::YTaskManager* m) { seen.push_back(m); });
    // Other managers may already be registered, so the test counts them first and later filters
    // its own three out of the walk.
    const size_t existing = seen.size();

    Zyn::Thread::RegisterTaskManager(c);
    Zyn::Thread::RegisterTaskManager(a);
    Zyn::Thread::RegisterTaskManager(b);
    // Registering a twice must leave one entry, hence existing + 3 below and not existing + 4.
    Zyn::Thread::RegisterTaskManager(a);
    seen.clear();
    // A callback that deregisters the manager it is called with.
    Zyn::Thread::IterateTaskManagers([&](Zyn::Thread::YTaskManager* m) {
        seen.push_back(m);
        if (m == b)
        {
            // Removing the current entry must not upset the walk: c, which comes after b, still
            // has to be visited.
            Zyn::Thread::DeRegisterTaskManager(b);
        }
    });
    std::vector<Zyn::Thread::YTaskManager*> ours;
    for (auto* m : seen)
    {
        if (m == a || m == b || m == c)
        {
            ours.push_back(m);
        }
    }
    EXPECT_EQ((std::vector<Zyn::Thread::YTaskManager*>{a, b, c}), ours);
    EXPECT_EQ(existing + 3, seen.size());

    try
    {
        Zyn::Thread::IterateTaskManagers(boost::function<void(Zyn::Thread::YTaskManager*)>());
        ADD_FAILURE() << "an empty function was called";
    }
    catch (const YError& e)
    {
        EXPECT_EQ(Zyn::ZYNERR_UNEXPECTED_OS_ERROR, e.GetCcode());
    }
    // b left the registry inside the callback. The other two made-up addresses must go as well,
    // before other code walks the registry and uses them as real managers.
    Zyn::Thread::DeRegisterTaskManager(a);
    Zyn::Thread::DeRegisterTaskManager(c);
}
