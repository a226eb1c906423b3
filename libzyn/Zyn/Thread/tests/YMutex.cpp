/*
 * Exercises a recursive mutex and its condition variable, judging ownership from outside: a helper
 * thread tries the mutex, because the owning thread could take it again at will. The mutex cases
 * follow how lock objects add, hand over and give up levels, including giving up all of them at
 * once and taking them back. The condition cases check that waiting frees the mutex completely and
 * restores its depth. Plain variables shared between threads are touched under the mutex or read
 * after a join; the others are atomic.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YMutexInternal.h"

using Zyn::Thread::GetThreadId;
using Zyn::Thread::YCondition;
using Zyn::Thread::YMutex;
using Zyn::Time::YDuration;

namespace
{

// Probes the mutex from another thread: true when it could take it at once.
bool FreeForOtherThread(const YMutex& mutex)
{
    bool taken = false;
    // The probe's own lock is a temporary that ends with the statement, so a successful try leaves
    // the mutex free again, and join() orders the write to taken before the read below.
    std::thread([&] { taken = mutex.TryLock_NoThrow(YDuration::Zero()).IsLocked(); }).join();
    return taken;
}

TEST(YMutex, NestedLocksCountDepthAndReleaseInAnyOrder)
{
    YMutex mutex;
    {
        // Two locks live on the heap so that they can end before c, which was taken last; the
        // depth goes 3, 2, 1 and only the end of c frees the mutex.
        auto* a = new YMutex::YLock(mutex.Lock());
        auto* b = new YMutex::YLock(mutex.Lock());
        YMutex::YLock c = mutex.Lock();
        EXPECT_TRUE(a->IsLocked() && b->IsLocked() && c.IsLocked());
        EXPECT_FALSE(FreeForOtherThread(mutex));
        delete a;
        delete b;
        EXPECT_FALSE(FreeForOtherThread(mutex));
        EXPECT_TRUE(c.IsLocked());
    }
    EXPECT_TRUE(FreeForOtherThread(mutex));
}

TEST(YMutex, CopiesShareOneMutexAndLocksCopyMoveAndAssign)
{
    YMutex mutex;
    const YMutex copy = mutex;
    YMutex::YLock first = mutex.Lock();
    {
        // The depth is 1 from first, 2 after this copy and 3 after the assignment; the move hands
        // over second's level without adding one. Leaving the block drops back to first's level.
        YMutex::YLock second(first); // one more level
        YMutex::YLock third;
        third = second; // one more level
        third = third;  // no change
        YMutex::YLock moved(std::move(second));
        EXPECT_FALSE(second.IsLocked());
        EXPECT_TRUE(moved.IsLocked());
        EXPECT_FALSE(FreeForOtherThread(copy));
    }
    EXPECT_TRUE(first.IsLocked());
    EXPECT_FALSE(FreeForOtherThread(copy));
    first.Release();
    EXPECT_FALSE(first.IsLocked());
    EXPECT_TRUE(FreeForOtherThread(copy));
}

TEST(YMutex, RewindFreesEveryLevelAndFastForwardRestoresThem)
{
    YMutex mutex;
    YMutex::YLock outer = mutex.Lock();
    {
        YMutex::YLock inner = mutex.Lock();
        inner.Rewind();
        EXPECT_TRUE(FreeForOtherThread(mutex));
        // Rewinding through inner gives up outer's level too, so outer must report unlocked until
        // FastForward brings both back.
        EXPECT_FALSE(outer.IsLocked());
        inner.FastForward();
        EXPECT_FALSE(FreeForOtherThread(mutex));
        // Ending while rewound gives back the outer lock's level only.
        inner.Rewind();
    }
    EXPECT_TRUE(outer.IsLocked());
    EXPECT_FALSE(FreeForOtherThread(mutex));
    outer.Release();
    EXPECT_TRUE(FreeForOtherThread(mutex));
}

// Another thread grabs the mutex the moment the last level is given up; the
// rewinding thread must give up exactly its own levels and never touch the
// other thread's hold.
TEST(YMutex, RewindUnderContentionGivesUpOnlyTheCallersLevels)
{
    YMutex mutex;
    std::atomic<bool> stop(false);
    std::thread contender([&] {
        // Spinning on the try-lock takes the mutex within nanoseconds of its release.
        while (!stop.load())
        {
            YMutex::YLock lock = mutex.TryLock_NoThrow(YDuration::Zero());
        }
    });
    for (int i = 0; i < 20000; ++i)
    {
        // Lock() waits out a hold by the contender, and both locks end with the iteration, so
        // every round rewinds from depth 2.
        YMutex::YLock outer = mutex.Lock();
        YMutex::YLock inner = mutex.Lock();
        inner.Rewind();
        inner.FastForward();
        EXPECT_TRUE(outer.IsLocked());
    }
    // Must come before join(), or the contender would spin forever.
    stop = true;
    contender.join();
}

TEST(YMutex, NullMutexGuardsNothing)
{
    const YMutex null = YMutex::Null();
    EXPECT_TRUE(null.IsNull());
    YMutex::YLock lock = null.Lock();
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_TRUE(null.TryLock(YDuration::Zero()).IsLocked());
    lock.Release();
}

TEST(YMutex, TryLockFailsWhileAnotherThreadHoldsIt)
{
    YMutex mutex;
    std::atomic<bool> held(false), done(false);
    std::thread holder([&] {
        YMutex::YLock lock = mutex.Lock();
        held = true;
        while (!done)
            std::this_thread::yield();
    });
    // Waiting for held makes sure the other thread owns the mutex before the first try; otherwise
    // that try could succeed.
    while (!held)
        std::this_thread::yield();

    EXPECT_FALSE(mutex.TryLock_NoThrow(YDuration::Zero()).IsLocked());
    const auto start = std::chrono::steady_clock::now();
    try
    {
        // Precision 2 is milliseconds, so this try has 20 ms before it raises; the clock check
        // below shows that it did not give up early.
        mutex.TryLock(YDuration(2, 20));
        ADD_FAILURE() << "TryLock succeeded";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_MUTEX_TRYLOCK_FAILED);
        EXPECT_EQ(std::string(e.GetFunction()), "TryLock");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    done = true;
    holder.join();

    YMutex::YLock mine = mutex.Lock();
    EXPECT_TRUE(mutex.TryLock(YDuration::Zero()).IsLocked()); // recursive
}

TEST(YCondition, WaitGivesUpAllLevelsAndRestoresThem)
{
    YMutex mutex;
    YCondition condition;
    bool ready = false;
    std::atomic<bool> otherOwned(false);

    YMutex::YLock l1 = mutex.Lock();
    YMutex::YLock l2 = mutex.Lock();
    YMutex::YLock l3 = mutex.Lock();
    // The signaller starts while all three levels are held, so it blocks until Wait frees the last
    // one; a level left behind would hang the test.
    std::thread signaller([&] {
        YMutex::YLock lock = mutex.Lock();
        // The waiter's three levels are all given up: this thread owns it.
        otherOwned = lock.IsLocked();
        ready = true;
        condition.Signal();
    });
    while (!ready)
        condition.Wait(l3, YDuration::Zero());
    signaller.join();

    EXPECT_TRUE(otherOwned.load());
    EXPECT_TRUE(l1.IsLocked() && l2.IsLocked() && l3.IsLocked());
    // Three levels again: two releases leave the mutex held, the third frees it.
    l3.Release();
    l2.Release();
    EXPECT_FALSE(FreeForOtherThread(mutex));
    l1.Release();
    EXPECT_TRUE(FreeForOtherThread(mutex));
}

TEST(YCondition, TimedWaitReturnsFalseAfterItsLimit)
{
    YMutex mutex;
    YCondition condition;
    YMutex::YLock outer = mutex.Lock();
    YMutex::YLock inner = mutex.Lock();
    const auto start = std::chrono::steady_clock::now();
    // Starts true so that the loop runs at least once; the first timeout sets it to false and ends
    // the loop.
    bool woken = true;
    // A spurious wake-up is allowed; only a run without one is measured.
    for (int attempt = 0; attempt < 3 && woken; ++attempt)
        woken = condition.Wait(inner, YDuration(2, 50));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(woken);
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
    EXPECT_LT(elapsed, std::chrono::milliseconds(150));
    EXPECT_TRUE(outer.IsLocked());
    inner.Release();
    EXPECT_FALSE(FreeForOtherThread(mutex));
}

TEST(YCondition, BroadcastWakesEveryWaiter)
{
    YMutex mutex;
    YCondition condition;
    int waiting = 0;
    bool go = false;
    std::atomic<int> woken(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            YMutex::YLock lock = mutex.Lock();
            ++waiting;
            // Tells the main thread about the arrival; waiters already parked may wake too, find
            // go still false and wait again.
            condition.Broadcast();
            while (!go)
                condition.Wait(lock, YDuration::Zero());
            ++woken;
        });
    {
        // This block must end before the joins: a woken waiter needs the mutex back to leave Wait,
        // so holding it longer would deadlock.
        YMutex::YLock lock = mutex.Lock();
        while (waiting < 4)
            condition.Wait(lock, YDuration(2, 10));
        go = true;
        condition.Broadcast();
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), 4);
}

} // namespace
