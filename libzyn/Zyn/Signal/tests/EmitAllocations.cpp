// Its own program: it counts every allocation of the process.
#include <gtest/gtest.h>

#include "Zyn/Signal/YSignal.h"
#include "ZynTest/CountingNew.h"

namespace
{

TEST(SignalEmission, EmissionWithSlotsAllocatesNothingOnceWarm)
{
    Zyn::Signal::YSignal<void(int)> signal;
    int sum = 0;
    boost::shared_ptr<Zyn::Signal::YConnection> first = signal.Connect([&sum](int v) { sum += v; });
    boost::shared_ptr<Zyn::Signal::YConnection> second =
        signal.Connect([&sum](int v) { sum += 2 * v; });
    signal(1); // the first emission may size the signal's own bookkeeping
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (int i = 0; i < 100; ++i)
    {
        signal(1);
    }
    EXPECT_EQ(0u, ZynTest::AllocationCount().load() - before);
    EXPECT_EQ(303, sum);
}

} // namespace
