/*
 * Tests a read-write mutex that admits requests in arrival order, lets a thread lock again what it
 * holds, and supports try, timed, rewind and downgrade operations. The tests put threads into a
 * known state with atomic flags, which tell that a lock is held, and with the mutex's own waiter
 * count, which tells that a request is queued. Only then do they start the next thread or check a
 * result. The counts of readers, writers and waiters must return to zero once the threads are
 * done.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YReadWriteMutex.h"
#include "Zyn/Thread/YReadWriteMutexInternal.h"
#include "Zyn/Time/YPrecise.h"

#include "ZynTest/Durations.h"

using Zyn::Exception::YError;
using Zyn::Thread::YReadWriteMutex;
using Zyn::Time::YDuration;
using Zyn::Time::YPrecise;

namespace
{

using ZynTest::Ms;

// Spins until exactly count requests are queued. There is no time-out, so the caller must make
// sure that the number is reached and stays long enough to be seen.
void WaitForWaiters(const YReadWriteMutex& mutex, size_t count)
{
    while (mutex.GetInternal().GetWaiterCount() != count)
    {
        Zyn::Thread::Yield();
    }
}

// Lets a thread keep its lock until the test sets the flag, so the length of a hold doesn't depend
// on sleeps.
void WaitFor(const std::atomic<bool>& flag)
{
    while (!flag.load())
    {
        Zyn::Thread::Yield();
    }
}

// Records the order in which threads were admitted.
struct Journal
{
    // Has a mutex of its own, since two readers can hold the tested mutex and add entries at the
    // same moment.
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.push_back(entry);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

} // namespace

TEST(YReadWriteMutexTest, QueuedRequestsAreAdmittedInArrivalOrder)
{
    YReadWriteMutex mutex;
    Journal journal;
    std::atomic<bool> r1Holds(false);
    std::atomic<bool> r1Release(false);

    std::thread r1([&]() {
        YReadWriteMutex::YLock lock = mutex.ReadLock();
        r1Holds = true;
        WaitFor(r1Release);
        // A re-entrant read is granted at once, even with a writer queued.
        YReadWriteMutex::YLock again = mutex.ReadLock();
        journal.Add("r1 again");
    });
    WaitFor(r1Holds);
    std::thread w([&]() {
        YReadWriteMutex::YLock lock = mutex.WriteLock();
        journal.Add("w in");
        Zyn::Thread::Sleep(Ms(30));
        journal.Add("w out");
    });
    // Each wait for the count comes before the next thread starts. That fixes the arrival order as
    // w, r2, r3; without it the threads could queue in any order.
    WaitForWaiters(mutex, 1);
    // Only readers hold the mutex, yet this reader queues behind the writer.
    std::thread r2([&]() {
        YReadWriteMutex::YLock lock = mutex.ReadLock();
        journal.Add("r2 in");
        Zyn::Thread::Sleep(Ms(50));
        journal.Add("r2 out");
    });
    WaitForWaiters(mutex, 2);
    std::thread r3([&]() {
        YReadWriteMutex::YLock lock = mutex.ReadLock();
        journal.Add("r3 in");
        Zyn::Thread::Sleep(Ms(20));
    });
    WaitForWaiters(mutex, 3);
    // Gives a thread that was admitted too early the time to write its entry; the journal must
    // still be empty while r1 holds its read lock.
    Zyn::Thread::Sleep(Ms(20));
    EXPECT_TRUE(journal.Get().empty());
    r1Release = true;
    r1.join();
    w.join();
    r2.join();
    r3.join();
    const std::vector<std::string> entries = journal.Get();
    // One entry from r1, two each from w and r2, and one from r3, which does not record its exit.
    ASSERT_EQ(6u, entries.size());
    EXPECT_EQ("r1 again", entries[0]);
    EXPECT_EQ("w in", entries[1]);
    EXPECT_EQ("w out", entries[2]);
    // r2 admits r3 as it enters, so r3 is in while r2 still holds (the two
    // record their entry in either order).
    EXPECT_EQ((std::set<std::string>{"r2 in", "r3 in"}),
              (std::set<std::string>{entries[3], entries[4]}));
    EXPECT_EQ("r2 out", entries[5]);
    EXPECT_EQ(0u, mutex.GetInternal().GetReaderCount());
    EXPECT_EQ(0u, mutex.GetInternal().GetWriterCount());
}

TEST(YReadWriteMutexTest, ReentrantHoldsOnBothSides)
{
    YReadWriteMutex mutex;
    Zyn::Thread::YReadWriteMutexInternal& internal = mutex.GetInternal();
    EXPECT_FALSE(internal.IsReadLockedByMe());
    {
        YReadWriteMutex::YLock write = mutex.WriteLock();
        YReadWriteMutex::YLock read = mutex.ReadLock(); // one more write level
        EXPECT_TRUE(internal.IsWriteLockedByMe());
        // A read lock taken inside a write lock adds a level to the write side, so the thread
        // never shows up as a reader.
        EXPECT_FALSE(internal.IsReadLockedByMe());
        EXPECT_EQ(1u, internal.GetWriterCount());
        EXPECT_EQ(0u, internal.GetReaderCount());
    }
    EXPECT_FALSE(internal.IsWriteLockedByMe());
    EXPECT_EQ(0u, internal.GetWriterCount());
    {
        YReadWriteMutex::YLock a = mutex.ReadLock();
        YReadWriteMutex::YLock b = mutex.ReadLock();
        YReadWriteMutex::YLock c = mutex.ReadLock();
        EXPECT_EQ(1u, internal.GetReaderCount()); // the thread counts once
        // A rewind gives up all three levels; another thread may write meanwhile.
        c.Rewind();
        EXPECT_FALSE(internal.IsReadLockedByMe());
        // The attempt comes from another thread, because the question is whether somebody else can
        // get in while this one has stepped back.
        std::thread([&]() {
            EXPECT_TRUE(internal.TryWriteLock());
            internal.WriteUnlock();
        }).join();
        c.FastForward();
        EXPECT_TRUE(internal.IsReadLockedByMe());
        EXPECT_EQ(1u, internal.GetReaderCount());
        // With the levels taken back, the same attempt must fail again.
        std::thread([&]() { EXPECT_FALSE(internal.TryWriteLock()); }).join();
    }
    EXPECT_FALSE(internal.IsReadLockedByMe());
    EXPECT_EQ(0u, internal.GetReaderCount());
    // A rewound lock released early takes back only the other locks' levels.
    {
        YReadWriteMutex::YLock outer = mutex.ReadLock();
        {
            YReadWriteMutex::YLock inner = mutex.ReadLock();
            // Gives up the levels of both locks. When inner ends, only outer's level comes back,
            // so the thread still reads; when outer ends, nothing may be left over.
            inner.Rewind();
        }
        EXPECT_TRUE(internal.IsReadLockedByMe());
    }
    EXPECT_FALSE(internal.IsReadLockedByMe());
}

TEST(YReadWriteMutexTest, TryRequestsNeverWait)
{
    YReadWriteMutex mutex;
    Zyn::Thread::YReadWriteMutexInternal& internal = mutex.GetInternal();
    std::atomic<bool> readerHolds(false);
    std::atomic<bool> release(false);
    std::thread reader([&]() {
        YReadWriteMutex::YLock lock = mutex.ReadLock();
        readerHolds = true;
        WaitFor(release);
        // Already reading: granted even with a writer queued.
        EXPECT_TRUE(internal.TryReadLock());
        internal.ReadUnlock();
    });
    WaitFor(readerHolds);
    EXPECT_FALSE(internal.TryWriteLock());
    std::thread writer([&]() { YReadWriteMutex::YLock lock = mutex.WriteLock(); });
    WaitForWaiters(mutex, 1);
    // This thread holds nothing, so it counts as a new reader, unlike the reader thread, whose
    // second read is granted past the same queued writer.
    EXPECT_FALSE(internal.TryReadLock()); // a new reader does not pass the writer
    release = true;
    reader.join();
    writer.join();
    EXPECT_TRUE(internal.TryWriteLock());
    // Turns the write hold into a read hold without a gap in between for the caller to handle, so
    // one ReadUnlock is enough to free the mutex.
    internal.Downgrade();
    EXPECT_TRUE(internal.IsReadLockedByMe());
    EXPECT_FALSE(internal.IsWriteLockedByMe());
    internal.ReadUnlock();
    EXPECT_EQ(0u, internal.GetReaderCount());
}

TEST(YReadWriteMutexTest, TimedWaitRaisesAndRemovesItsQueueEntry)
{
    YReadWriteMutex mutex;
    YReadWriteMutex::YLock write = mutex.WriteLock();
    // Needs a second thread: the one that holds the write lock would be granted both requests as
    // further levels.
    std::thread([&]() {
        const YPrecise start = YPrecise::Now();
        for (int side = 0; side < 2; ++side)
        {
            try
            {
                if (side == 0)
                {
                    mutex.ReadLock(Ms(100));
                }
                else
                {
                    mutex.WriteLock(Ms(100));
                }
                ADD_FAILURE() << "the request was granted";
            }
            catch (const YError& e)
            {
                EXPECT_EQ(Zyn::ZYNERR_MUTEX_WAIT_TIMEOUT, e.GetCcode());
                EXPECT_EQ(side == 0 ? 165u : 172u, e.GetLine());
            }
        }
        const unsigned long long elapsed = (YPrecise::Now() - start).AsMilliseconds(false);
        // The two waits of 100 ms follow each other, which makes at least 200 ms; the upper bound
        // catches a wait that ends far too late.
        EXPECT_GE(elapsed, 200u);
        EXPECT_LT(elapsed, 1000u);
        EXPECT_EQ(0u, mutex.GetInternal().GetWaiterCount());
    }).join();
}

TEST(YReadWriteMutexTest, HeadWaiterTimingOutWakesTheNext)
{
    YReadWriteMutex mutex;
    std::atomic<bool> readerHolds(false);
    std::atomic<bool> release(false);
    std::atomic<bool> r2In(false);
    std::thread r1([&]() {
        YReadWriteMutex::YLock lock = mutex.ReadLock();
        readerHolds = true;
        WaitFor(release);
    });
    WaitFor(readerHolds);
    // Queues behind r1's read lock and gives up after 100 ms. Until then it also holds back
    // readers that arrive later.
    std::thread w([&]() { EXPECT_THROW(mutex.WriteLock(Ms(100)), YError); });
    WaitForWaiters(mutex, 1);
    std::thread r2([&]() {
        YReadWriteMutex::YLock lock = mutex.ReadLock();
        r2In = true;
    });
    w.join();
    // Only a reader holds: once the writer gave up, r2 may enter at once.
    const YPrecise start = YPrecise::Now();
    // r1 still holds its read lock here, so r2 can't owe its entry to r1 leaving. The limit of
    // 2000 ms turns a missed wake-up into a failed check instead of a hang.
    while (!r2In.load() && (YPrecise::Now() - start).AsMilliseconds(false) < 2000)
    {
        Zyn::Thread::Yield();
    }
    EXPECT_TRUE(r2In.load());
    release = true;
    r1.join();
    r2.join();
}

TEST(YReadWriteMutexTest, WritersExcludeEveryoneUnderContention)
{
    YReadWriteMutex mutex;
    std::atomic<int> readers(0);
    std::atomic<int> writers(0);
    std::atomic<int> violations(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 300; ++i)
            {
                // Thread 0 writes at i = 0, 4, 8 and thread 1 at i = 3, 7, 11, so reads and writes
                // mix. Each thread writes 75 times out of 300, which makes 600 writes in 2400
                // rounds.
                if ((i + t) % 4 == 0)
                {
                    YReadWriteMutex::YLock lock = mutex.WriteLock();
                    // The counters are atomic and independent of the mutex, so they show an
                    // overlap even when the mutex fails to prevent it.
                    if (++writers != 1 || readers.load() != 0)
                    {
                        ++violations;
                    }
                    --writers;
                }
                else
                {
                    YReadWriteMutex::YLock lock = mutex.ReadLock();
                    // Must be granted even with a writer queued. If it waited behind that writer,
                    // and the writer waited for the first read lock, neither could go on.
                    YReadWriteMutex::YLock nested = mutex.ReadLock();
                    ++readers;
                    if (writers.load() != 0)
                    {
                        ++violations;
                    }
                    --readers;
                }
            }
        });
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(0, violations.load());
    EXPECT_EQ(0u, mutex.GetInternal().GetWaiterCount());
}
