#include <atomic>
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
    Zyn::Util::YRandomGeneratorLock second = LockRandomGenerator();
    std::thread other([&] {
        Zyn::Util::YRandomGeneratorLock lock = LockRandomGenerator();
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    first.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    second.Release();
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST(RandomGenerator, ConcurrentDrawsKeepTheLockConsistent)
{
    std::vector<std::thread> threads;
    std::atomic<unsigned long long> sum(0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
            {
                Zyn::Util::YRandomGeneratorLock lock = LockRandomGenerator();
                sum += Zyn::Util::GetRandomGenerator()();
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(GetRandomGeneratorSpinLock().IsHeld());
    EXPECT_NE(sum.load(), 0ULL);
}

TEST(SecureRandom, FillsLargeBuffers)
{
    std::vector<unsigned char> a(4096), b(4096);
    Zyn::Util::GetSecureRandomBytes(a.data(), a.size());
    Zyn::Util::GetSecureRandomBytes(b.data(), b.size());
    EXPECT_NE(a, b);
    Zyn::Util::GetSecureRandomBytes(nullptr, 0);
}

} // namespace
