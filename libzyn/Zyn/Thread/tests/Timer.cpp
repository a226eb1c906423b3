/*
 * Checks timers that run a body on the task layer: the spacing of repeated runs, triggers,
 * debounced calls, stopping, errors thrown by the body, and a group of timers working in parallel.
 * RunLog wraps a body that records when it runs and whether two runs overlap. In most tests the
 * state used by the body is declared before the timer, so that it outlives it, and Stop with true
 * makes sure no run is in progress before results are read or the scope ends.
 */
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/YProcessor.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YTimer.h"
#include "TaskTestSupport.h"

using Zyn::Exception::YError;
using Zyn::Thread::YProcessor;
using Zyn::Thread::YTimer;
using Zyn::Time::YDuration;
using Zyn::Time::YPrecise;
using namespace TaskTest;

namespace
{

// Records the start and end of every run of a body.
class RunLog
{
public:
    // The returned function keeps a pointer to this log, so the log must outlive the timer that
    // runs it.
    boost::function<void()> Body(unsigned long long durationMs)
    {
        return [this, durationMs]() {
            // exchange returns the previous value: true means another run has entered and not yet
            // left, which counts as an overlap.
            if (m_inside.exchange(true))
                ++m_overlaps;
            Record(m_starts);
            SleepMs(durationMs);
            Record(m_ends);
            m_inside = false;
        };
    }
    size_t Starts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts.size();
    }
    std::vector<YPrecise> StartTimes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }
    int Overlaps() const { return m_overlaps.load(); }
    bool Inside() const { return m_inside.load(); }

private:
    void Record(std::vector<YPrecise>& times)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The clock is read under the lock, so the entries stand in the order in which their times
        // were taken.
        times.push_back(YPrecise::Now());
    }

    // Guards both lists of times. The two atomics below are used without it, so the body can be
    // watched while it runs.
    std::mutex m_mutex;
    std::vector<YPrecise> m_starts;
    std::vector<YPrecise> m_ends;
    std::atomic<bool> m_inside{false};
    std::atomic<int> m_overlaps{0};
};

class TimerTest : public TaskLayerTest
{
};

// The interval counts from the end of a run: 300 ms of body plus 100 ms of waiting put the starts
// at least 400 ms apart. Counting from start to start would bring them closer together.
TEST_F(TimerTest, SlowBodyRunsOneIntervalAfterEachEndWithoutOverlap)
{
    RunLog runs;
    YTimer timer("slow", runs.Body(300), Ms(100), false, nullptr);
    timer.Start();
    ASSERT_TRUE(WaitFor([&]() { return runs.Starts() >= 3; }, 5000));
    timer.Stop(true);
    EXPECT_FALSE(runs.Inside());
    EXPECT_FALSE(timer.IsActive());
    const std::vector<YPrecise> starts = runs.StartTimes();
    for (size_t i = 1; i < starts.size(); ++i)
    {
        const unsigned long long apart = (starts[i] - starts[i - 1]).AsMilliseconds(false);
        EXPECT_GE(apart, 400u) << "runs " << i - 1 << " and " << i;
        EXPECT_LE(apart, 800u) << "runs " << i - 1 << " and " << i;
    }
    EXPECT_EQ(runs.Overlaps(), 0);
    const size_t after = runs.Starts();
    // 250 ms is more than twice the interval, so a run still planned after Stop would show up as
    // an extra start.
    SleepMs(250);
    EXPECT_EQ(runs.Starts(), after);
}

TEST_F(TimerTest, StopWithJoinWaitsForARunningBody)
{
    RunLog runs;
    YTimer timer("joined", runs.Body(200), Ms(10), false, nullptr);
    timer.Start();
    ASSERT_TRUE(WaitFor([&]() { return runs.Inside(); }));
    const YPrecise start = YPrecise::Now();
    timer.Stop(true);
    EXPECT_FALSE(runs.Inside());
    // The body takes 200 ms and is noticed soon after it begins, so a Stop that really waits needs
    // most of that time. 50 ms leaves room for a late poll, while a Stop that does not wait would
    // return almost at once.
    EXPECT_GE(MsSince(start), 50u);
    EXPECT_FALSE(timer.IsStarted());
}

TEST_F(TimerTest, FirstRunFollowsTheDelayFlag)
{
    struct Case
    {
        bool delayFirstRun;
        unsigned long long minMs;
        unsigned long long maxMs;
    };
    // With an interval of 200 ms, the first run comes at once when the flag is false, and after
    // one full interval when it is true.
    for (const Case& c : {Case{false, 0, 300}, Case{true, 200, 700}})
    {
        SCOPED_TRACE(c.delayFirstRun);
        std::atomic<unsigned long long> firstAfter{0};
        std::atomic<int> runs{0};
        const YPrecise start = YPrecise::Now();
        YTimer timer(
            "first",
            [&]() {
                // The old value of runs is 0 in the first run alone, so later runs do not
                // overwrite the measured time.
                if (runs++ == 0)
                    firstAfter = MsSince(start);
            },
            Ms(200), c.delayFirstRun, nullptr);
        timer.Start();
        timer.Start(); // a second Start does nothing
        ASSERT_TRUE(WaitFor([&]() { return runs.load() >= 1; }));
        EXPECT_GE(firstAfter.load(), c.minMs);
        EXPECT_LE(firstAfter.load(), c.maxMs);
        timer.Stop(true);
    }
}

TEST_F(TimerTest, ZeroIntervalRunsOnlyWhenTriggered)
{
    std::atomic<int> runs{0};
    YTimer timer(
        "on demand", [&]() { ++runs; }, YDuration::Zero(), false, nullptr);
    timer.Start();
    SleepMs(100);
    EXPECT_EQ(runs.load(), 0);
    // No run is in progress, so the timer has no thread to name and raises an error.
    EXPECT_THROW(timer.GetThreadId(), YError);
    timer.Trigger(YDuration::Zero(), false);
    EXPECT_TRUE(WaitFor([&]() { return runs.load() == 1; }));
    // The interval is zero, so the triggered run must not plan another one. Without that rule the
    // timer would run again straight away and the count would pass 1.
    SleepMs(100);
    EXPECT_EQ(runs.load(), 1);
    timer.Stop(true);
}

TEST_F(TimerTest, LaterTriggerReplacesAnEarlierOneOnlyWhenForced)
{
    std::atomic<int> runs{0};
    std::atomic<unsigned long long> ranAfter{0};
    // Taken before the timer exists, so the measured time includes the whole delay of the last
    // trigger.
    const YPrecise start = YPrecise::Now();
    YTimer timer(
        "forced",
        [&]() {
            ++runs;
            ranAfter = MsSince(start);
        },
        YDuration::Zero(), false, nullptr);
    timer.Start();
    timer.Trigger(Ms(300), false);
    timer.Trigger(Ms(600), false); // later, not forced: the 300 ms request stands
    timer.Trigger(Ms(600), true);  // forced: moves it
    ASSERT_TRUE(WaitFor([&]() { return runs.load() == 1; }));
    // A run that kept the first request would come at about 300 ms and miss this bound.
    EXPECT_GE(ranAfter.load(), 600u);
    timer.Stop(true);
}

TEST_F(TimerTest, TriggerDuringARunStartsTheNextRunRightAfterIt)
{
    RunLog runs;
    // With an interval of one hour, a second start within the waiting time can come only from the
    // trigger.
    YTimer timer("retrigger", runs.Body(150), YDuration(Zyn::Time::PRECISION_HOUR, 1), false,
                 nullptr);
    timer.Start();
    ASSERT_TRUE(WaitFor([&]() { return runs.Inside(); }));
    timer.Trigger(YDuration::Zero(), false);
    ASSERT_TRUE(WaitFor([&]() { return runs.Starts() == 2; }));
    const std::vector<YPrecise> starts = runs.StartTimes();
    // The body lasts 150 ms, so the second run is due about 150 ms after the first start. The
    // trigger's zero delay does not let it begin while the first is inside, as the overlap count
    // confirms.
    EXPECT_LT((starts[1] - starts[0]).AsMilliseconds(false), 600u);
    EXPECT_EQ(runs.Overlaps(), 0);
    timer.Stop(true);
}

TEST_F(TimerTest, AddWaitIntervalIsCappedByItsMaximum)
{
    YTimer timer(
        "interval", []() {}, YDuration(Zyn::Time::PRECISION_SECOND, 25), true, nullptr);
    // 25 s + 10 s would be 35 s, but the maximum cuts it to 30 s.
    EXPECT_EQ(timer.AddWaitInterval(YDuration(Zyn::Time::PRECISION_SECOND, 10),
                                    YDuration(Zyn::Time::PRECISION_SECOND, 30)),
              YDuration(Zyn::Time::PRECISION_SECOND, 30));
    // The capped 30 s was stored in the timer, so it is set back to 25 s first. A maximum of zero
    // means no cap, and 25 + 10 gives 35.
    timer.SetWaitInterval(YDuration(Zyn::Time::PRECISION_SECOND, 25));
    EXPECT_EQ(timer.AddWaitInterval(YDuration(Zyn::Time::PRECISION_SECOND, 10), YDuration::Zero()),
              YDuration(Zyn::Time::PRECISION_SECOND, 35));
    EXPECT_EQ(timer.GetWaitInterval(), YDuration(Zyn::Time::PRECISION_SECOND, 35));
}

// A queued call runs the body after a quiet interval, 150 ms here, and further calls push that run
// back. The second value, 400 ms, limits how long it can be pushed back in total.
TEST_F(TimerTest, QueuedCallsAreDebouncedAndBoundedByMaxWait)
{
    std::atomic<int> runs{0};
    YTimer timer(
        "debounce", [&]() { ++runs; }, YDuration::Zero(), true, nullptr);
    timer.Start();
    // One call: one run an interval later.
    const YPrecise start = YPrecise::Now();
    timer.QueueTimerCall(Ms(150), Ms(400));
    ASSERT_TRUE(WaitFor([&]() { return runs.load() == 1; }));
    EXPECT_GE(MsSince(start), 150u);

    // Calls every 50 ms for 1 s: runs only when maxWait has passed.
    runs = 0;
    for (int i = 0; i < 20; ++i)
    {
        timer.QueueTimerCall(Ms(150), Ms(400));
        SleepMs(50);
    }
    // The calls come 50 ms apart, so the 150 ms of quiet are not reached during the second. With
    // the 400 ms limit about two runs fit into it; at least one proves the limit, and at most
    // three prove that calls are merged.
    EXPECT_GE(runs.load(), 1);
    EXPECT_LE(runs.load(), 3);
    timer.Stop(true);
}

TEST_F(TimerTest, BodyThatThrowsIsPlannedAgain)
{
    std::atomic<int> runs{0};
    YTimer timer(
        "failing",
        [&]() {
            // Odd runs throw a foreign exception, even runs a framework error. Reaching four runs
            // means the timer was planned again after both kinds.
            if (++runs % 2)
                throw std::runtime_error("not a framework error");
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                             Zyn::ZYNERR_NOT_FOUND, __LINE__, "test", "body", "");
        },
        Ms(20), false, nullptr);
    timer.Start();
    EXPECT_TRUE(WaitFor([&]() { return runs.load() >= 4; }));
    timer.Stop(true);
    EXPECT_FALSE(timer.IsActive());
}

TEST_F(TimerTest, StartWithoutAnyTaskManagerFails)
{
    Zyn::Thread::DeinitializeTaskLayer();
    YTimer timer(
        "orphan", []() {}, Ms(10), false, nullptr);
    try
    {
        timer.Start();
        // Records the failure without leaving the test, so the task layer is still brought up
        // again below for TearDown to take down.
        ADD_FAILURE() << "Start without a task manager succeeded";
    }
    catch (const YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_NOT_INITIALIZED);
    }
    Zyn::Thread::InitializeTaskLayer();
}

// The timer is given its own manager and not the global one. Taking that manager down ends the
// timer's started state without a call to Stop, and a Stop afterwards must still return.
TEST_F(TimerTest, TimerOnItsOwnManagerIsStartedOnlyWhileItIsInitialised)
{
    Zyn::Thread::YTaskManager manager("timers", Zyn::Thread::YTaskManager::Param());
    std::atomic<int> runs{0};
    YTimer timer(
        "own", [&]() { ++runs; }, Ms(20), false, &manager);
    timer.Start();
    EXPECT_TRUE(timer.IsStarted());
    EXPECT_TRUE(WaitFor([&]() { return runs.load() >= 2; }));
    timer.Stop(true);
    // A stopped timer can be started again, which gives the manager a started timer to take down.
    timer.Start();
    manager.Deinitialize();
    EXPECT_FALSE(timer.IsStarted());
    timer.Stop(true);
}

TEST_F(TimerTest, ProcessorRunsItsTimersInParallel)
{
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<bool> release{false};
    YProcessor processor(
        "group", 3,
        [&]() {
            const int now = ++inside;
            int seen = maxInside.load();
            // Raises the maximum without a lock. When another body changes it first, the exchange
            // fails and loads the new value into seen, and the loop ends once seen is no smaller
            // than now.
            while (now > seen && !maxInside.compare_exchange_weak(seen, now))
            {
            }
            // Holds the bodies inside so that all three can meet; bodies that returned at once
            // might miss each other even when run in parallel.
            while (!release)
                SleepMs(1);
            --inside;
        },
        nullptr);
    processor.Start();
    SleepMs(50);
    // Start alone runs nothing; the timers of the group wait for Trigger.
    EXPECT_EQ(processor.GetActiveCount(), 0u);
    processor.Trigger();
    ASSERT_TRUE(WaitFor([&]() { return processor.GetActiveCount() == 3; }));
    // A timer counts as active just before its body is entered: wait for the
    // bodies themselves, which meet only when the timers run in parallel.
    EXPECT_TRUE(WaitFor([&]() { return maxInside.load() == 3; }));
    // Must come before Flush, which waits for the running bodies; they cannot return until this
    // flag is set.
    release = true;
    processor.Flush();
    EXPECT_EQ(processor.GetActiveCount(), 0u);
    processor.Stop(true);
}

} // namespace
