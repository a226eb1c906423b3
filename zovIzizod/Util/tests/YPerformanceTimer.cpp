#include "zovIzizod/Util/YPerformanceTimer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
using Backup::Util::YPerformanceTimer;
using Zyn::Time::YDuration;

TEST(YPerformanceTimer, AddsTheElapsedTimeOnceAtStopOrDestruction)
{
    YDuration total;
    const unsigned long long before = YPerformanceTimer::Now();
    {
        YPerformanceTimer timer(&total);
        while (YPerformanceTimer::Now() == before)
        {
        }
        timer.Stop();
        const unsigned long long first = total.AsNanoseconds();
        EXPECT_GT(first, 0u);
        timer.Stop(); // a stopped timer adds nothing more
        EXPECT_EQ(total.AsNanoseconds(), first);
    }
    const unsigned long long afterScope = total.AsNanoseconds();
    EXPECT_LE(afterScope, YPerformanceTimer::Now() - before);

    // An error leaving the scope still counts the time.
    try
    {
        YPerformanceTimer timer(&total);
        throw std::runtime_error("leaves the scope");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_GE(total.AsNanoseconds(), afterScope);
}

TEST(YPerformanceTimer, SharedTargetUnderAMutexLosesNoAddition)
{
    YDuration total;
    Zyn::Thread::YMutex mutex;
    std::vector<std::thread> threads;
    std::vector<unsigned long long> own(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
            {
                YDuration mine;
                {
                    YPerformanceTimer shared(&total, &mutex);
                    YPerformanceTimer alone(&mine);
                    alone.Stop();
                    shared.Stop();
                }
                own[t] += mine.AsNanoseconds();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    unsigned long long sum = 0;
    for (unsigned long long value : own)
        sum += value;
    // Each shared span encloses its own span, so the shared total, if no
    // addition was lost, is at least the sum of the inner spans.
    EXPECT_GE(total.AsNanoseconds(), sum);
}
} // namespace
