/*
 * Tests the shared random generator with its reentrant spin lock, and the source of secure random
 * bytes. LockRandomGenerator returns a guard that adds one level to the lock's count, and other
 * threads get in once the owning thread has released its last level. Threads that step the shared
 * generator hold such a guard for the draw, which keeps its sequence intact.
 */
#include <atomic>
#include <set>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Util/Random.h"

using Zyn::Thread::YSpinLock;
using Zyn::Util::GetRandomGeneratorSpinLock;
using Zyn::Util::LockRandomGenerator;

namespace
{

TEST(RandomGenerator, LockIsReentrantAndFreedByTheLastRelease)
{
    const YSpinLock& spin = GetRandomGeneratorSpinLock();
    {
        Zyn::Util::YRandomGeneratorLock outer = LockRandomGenerator();
        {
            Zyn::Util::YRandomGeneratorLock inner = LockRandomGenerator();
            // The second guard in the same thread raises the count instead of waiting for itself;
            // leaving the inner scope lowers it to 1 with the owner unchanged.
            EXPECT_EQ(spin.GetCount(), 2U);
        }
        EXPECT_TRUE(spin.IsHeld());
        EXPECT_EQ(spin.GetOwner(), Zyn::Thread::GetThreadId());
        EXPECT_EQ(spin.GetCount(), 1U);
    }
    EXPECT_FALSE(spin.IsHeld());
    EXPECT_EQ(spin.GetOwner(), YSpinLock::NoOwner);
    EXPECT_EQ(spin.GetCount(), 0U);
}

TEST(RandomGenerator, SecondThreadWaitsForTheLastRelease)
{
    std::atomic<bool> acquired(false);
    Zyn::Util::YRandomGeneratorLock first = LockRandomGenerator();
    // Two levels are taken so that the first Release below leaves the lock held.
    Zyn::Util::YRandomGeneratorLock second = LockRandomGenerator();
    std::thread other([&] {
        Zyn::Util::YRandomGeneratorLock lock = LockRandomGenerator();
        acquired = true;
    });
    // Gives the other thread time to reach the lock. If it starts late, an early acquisition may
    // go unnoticed, but a correct lock never fails here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    first.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    second.Release();
    // Joining before the second release would hang, since the other thread would still be waiting
    // for the lock.
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST(RandomGenerator, ConcurrentDrawsUnderTheLockTakeEachValueOfTheSequenceOnce)
{
    // Draws made under the lock from several threads must consume the
    // generator's sequence exactly as one thread would: every value once, none
    // lost or repeated by two threads stepping the state at the same time.
    Zyn::Util::YRandomGenerator reference;
    {
        Zyn::Util::YRandomGeneratorLock lock = LockRandomGenerator();
        // Copies the generator's state before the threads draw; the copy later replays the values
        // they must have received.
        reference = Zyn::Util::GetRandomGenerator();
    }
    const int threadCount = 4;
    const int draws = 2000;
    std::vector<std::vector<unsigned int>> drawn(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < draws; ++i)
            {
                // The lock is taken anew for each draw, so the threads can interleave within the
                // sequence.
                Zyn::Util::YRandomGeneratorLock lock = LockRandomGenerator();
                drawn[t].push_back(static_cast<unsigned int>(Zyn::Util::GetRandomGenerator()()));
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(GetRandomGeneratorSpinLock().IsHeld());

    // Which thread gets which value depends on scheduling, so only the contents are compared. A
    // multiset keeps repeated values, which a random sequence may rightly contain.
    std::multiset<unsigned int> got;
    for (const std::vector<unsigned int>& values : drawn)
        got.insert(values.begin(), values.end());
    std::multiset<unsigned int> expected;
    for (int i = 0; i < threadCount * draws; ++i)
        expected.insert(static_cast<unsigned int>(reference()));
    EXPECT_TRUE(got == expected);
}

TEST(SecureRandom, FillsLargeBuffers)
{
    std::vector<unsigned char> a(4096), b(4096);
    Zyn::Util::GetSecureRandomBytes(a.data(), a.size());
    Zyn::Util::GetSecureRandomBytes(b.data(), b.size());
    // Both buffers start as zeros, so they would be equal if neither call wrote anything.
    EXPECT_NE(a, b);
    Zyn::Util::GetSecureRandomBytes(nullptr, 0);
}

} // namespace
