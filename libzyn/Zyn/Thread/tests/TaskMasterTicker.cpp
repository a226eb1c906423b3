/*
 * Drives the global master ticker against the real clock: tests schedule callbacks under a time
 * and an owner, then poll for what those callbacks record. The time returned by ScheduleCallback
 * is the entry's key, which may differ from the time asked for. The first fixture creates the
 * ticker before each test and destroys it afterwards, while the logging test relies on its base
 * fixture for that. Callbacks capture test locals by reference, so a test must not return while
 * such a call can still come.
 */
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/YMasterTicker.h"
#include "TaskTestSupport.h"

using Zyn::Thread::YMasterTicker;
using Zyn::Time::YPrecise;
using namespace TaskTest;

namespace
{

class MasterTickerTest : public ::testing::Test
{
protected:
    void SetUp() override { Zyn::Thread::InitMasterTicker(); }
    void TearDown() override { Zyn::Thread::DeinitMasterTicker(); }
    YMasterTicker& Ticker() { return *Zyn::Thread::GetMasterTicker(); }

    // Its value is never read. It only has to stay alive, because the ticker drops entries whose
    // owner is gone.
    boost::shared_ptr<int> m_owner = boost::make_shared<int>(0);
};

TEST_F(MasterTickerTest, ConflictingTimesMoveOneMillisecondLaterEach)
{
    // An hour ahead, so no entry comes due during the test and only CancelCallback can change the
    // pending count.
    const YPrecise far = YPrecise::Now() + Zyn::Time::YDuration(Zyn::Time::PRECISION_HOUR, 1);
    auto noop = [](const YPrecise&) {};
    const YPrecise first = Ticker().ScheduleCallback(far, m_owner, noop);
    const YPrecise second = Ticker().ScheduleCallback(far, m_owner, noop);
    // Both far and far + 1 ms are taken by now, so this request moves on twice and gets far + 2
    // ms.
    const YPrecise third = Ticker().ScheduleCallback(far, m_owner, noop);
    EXPECT_EQ(first, far);
    EXPECT_EQ(second, far + Ms(1));
    EXPECT_EQ(third, far + Ms(2));

    // Only the returned key cancels an entry.
    EXPECT_TRUE(Ticker().CancelCallback(second));
    // The key went with its entry, so a second cancel finds nothing, just as with a time never
    // handed out. Three entries less one leaves two.
    EXPECT_FALSE(Ticker().CancelCallback(second));
    EXPECT_FALSE(Ticker().CancelCallback(far + Ms(5)));
    EXPECT_EQ(Ticker().GetPendingCount(), 2u);
}

TEST_F(MasterTickerTest, CallsDueEntriesInTimeOrderWithTheirScheduledTime)
{
    // Guards both vectors, which the callbacks fill while the test thread polls their size.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<YPrecise> seen;
    const YPrecise now = YPrecise::Now();
    const YPrecise times[] = {now + Ms(60), now + Ms(20), now + Ms(40)};
    for (int i = 0; i < 3; ++i)
    {
        Ticker().ScheduleCallback(times[i], m_owner, [&, i](const YPrecise& when) {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            seen.push_back(when);
            EXPECT_GE(YPrecise::Now(), when);
        });
    }
    ASSERT_TRUE(WaitFor([&]() {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // Indices sorted by due time: 1 is due after 20 ms, 2 after 40 ms and 0 after 60 ms, although
    // 0 was scheduled first.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(seen[0], times[1]);
    EXPECT_EQ(seen[2], times[0]);
}

TEST_F(MasterTickerTest, EntryWhoseOwnerIsGoneIsDroppedUncalled)
{
    std::atomic<int> calls{0};
    boost::shared_ptr<int> owner = boost::make_shared<int>(1);
    Ticker().ScheduleCallback(YPrecise::Now() + Ms(30), owner, [&](const YPrecise&) { ++calls; });
    // Let go well before the 30 ms are over. This ends the owner's life only because the ticker
    // keeps no owning reference to it.
    owner.reset();
    // A later entry of a live owner proves that the ticker went past the first.
    std::atomic<bool> later{false};
    Ticker().ScheduleCallback(YPrecise::Now() + Ms(60), m_owner,
                              [&](const YPrecise&) { later = true; });
    ASSERT_TRUE(WaitFor([&]() { return later.load(); }));
    EXPECT_EQ(calls.load(), 0);
    // The dropped entry must leave the queue too, not merely go uncalled.
    EXPECT_EQ(Ticker().GetPendingCount(), 0u);
}

TEST_F(MasterTickerTest, EntryScheduledFromACallbackForAPastTimeRunsInTheSamePass)
{
    std::atomic<int> calls{0};
    Ticker().ScheduleCallback(YPrecise::Now(), m_owner, [&](const YPrecise&) {
        ++calls;
        // Scheduling from inside a callback: a ticker that held a plain mutex across the call
        // would deadlock here.
        Ticker().ScheduleCallback(YPrecise::Now(), m_owner, [&](const YPrecise&) { ++calls; });
    });
    EXPECT_TRUE(WaitFor([&]() { return calls.load() == 2; }));
}

TEST_F(MasterTickerTest, FailingCallbackDoesNotStopLaterEntries)
{
    std::atomic<int> calls{0};
    const YPrecise now = YPrecise::Now();
    Ticker().ScheduleCallback(now, m_owner, [](const YPrecise&) {
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                         Zyn::ZYNERR_INVALID_PARAM, __LINE__, "test", "callback",
                                         "boom");
    });
    Ticker().ScheduleCallback(now + Ms(1), m_owner,
                              [](const YPrecise&) { throw std::runtime_error("boom"); });
    // An empty callback is the third kind of failure, after a YError and a standard exception.
    Ticker().ScheduleCallback(now + Ms(2), m_owner, YMasterTicker::Callback());
    // Due after the three bad entries, so a count of 1 shows that the ticker outlived them all.
    Ticker().ScheduleCallback(now + Ms(20), m_owner, [&](const YPrecise&) { ++calls; });
    EXPECT_TRUE(WaitFor([&]() { return calls.load() == 1; }));
}

TEST_F(MasterTickerTest, DestroyingTheTickerCallsNoPendingEntry)
{
    std::atomic<int> calls{0};
    Ticker().ScheduleCallback(YPrecise::Now() + Ms(200), m_owner,
                              [&](const YPrecise&) { ++calls; });
    Zyn::Thread::DeinitMasterTicker();
    EXPECT_EQ(Zyn::Thread::GetMasterTicker(), nullptr);
    // Repeating the call must be harmless with no ticker left, and TearDown makes it once more.
    Zyn::Thread::DeinitMasterTicker();
    // Sleeps past the 200 ms due time, so that a call surviving the ticker would show in the
    // count.
    SleepMs(250);
    EXPECT_EQ(calls.load(), 0);
}

class LoggedMasterTickerTest : public LoggedTaskLayerTest
{
protected:
    YMasterTicker& Ticker() { return *Zyn::Thread::GetMasterTicker(); }
    boost::shared_ptr<int> m_owner = boost::make_shared<int>(0);
};

TEST_F(LoggedMasterTickerTest, LogsSchedulingWhenThreadLoggingIsOn)
{
    Logger().Enable({23});
    const YPrecise far = YPrecise::Now() + Zyn::Time::YDuration(Zyn::Time::PRECISION_HOUR, 1);
    Ticker().ScheduleCallback(far, m_owner, [](const YPrecise&) {});
    // The same time again, to bring about the conflict that the second expected line reports.
    Ticker().ScheduleCallback(far, m_owner, [](const YPrecise&) {});
    EXPECT_TRUE(Logger().HasLineContaining("YMasterTicker: Adding item at time 0x"));
    EXPECT_TRUE(Logger().HasLineContaining("Conflict detected, incrementing by 1ms 0x"));
}

} // namespace
