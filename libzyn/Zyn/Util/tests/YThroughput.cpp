/*
 * Runs a YThroughput meter against the real clock and checks its totals, window figures, state
 * rules and display texts. Reports enter the totals at once, but window readings take in completed
 * buckets only, so the tests sleep past the end of a bucket before reading and past the whole
 * window before expecting zero. The third constructor argument says whether the meter starts at
 * once; the state test passes false and calls Start and Stop itself.
 */
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Util/YThroughput.h"

using Zyn::Time::YDuration;
using Zyn::Util::YThroughput;

namespace
{

// Ten of these buckets make a window of one second, so there the size in the window equals the
// rate per second.
const YDuration s_bucket(Zyn::Time::PRECISION_MILLISECOND, 100);

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(YThroughput, WindowSeesOnlyCompletedBucketsUntilTheyLeaveIt)
{
    YThroughput meter(s_bucket, 10, true);
    meter.ReportData(100);
    meter.ReportData(300);
    EXPECT_EQ(meter.GetTotalSize(), 400u);
    EXPECT_EQ(meter.GetTotalCount(), 2u);
    EXPECT_EQ(meter.GetSize(10), 0u); // still the current bucket
    // Longer than one bucket, so the bucket with the reports is complete wherever in it they fell.
    SleepMs(110);
    const YThroughput::WindowStats stats = meter.GetStats(10);
    EXPECT_EQ(stats.size, 400u);
    EXPECT_EQ(stats.count, 2u);
    EXPECT_EQ(stats.min, 100u);
    EXPECT_EQ(stats.max, 300u);
    EXPECT_DOUBLE_EQ(meter.GetRate(10), 400.0); // 400 over ten 100 ms buckets
    EXPECT_DOUBLE_EQ(meter.GetReportingRate(10), 2.0);
    EXPECT_EQ(meter.GetSize(0), 0u);
    EXPECT_EQ(meter.GetSize(1), 400u); // the latest completed bucket only
    // Together with the first sleep at least 1160 ms have passed, more than the ten buckets of the
    // window and the current one (1100 ms).
    SleepMs(1050);
    EXPECT_EQ(meter.GetSize(10), 0u);
    // An empty window gives the largest 64-bit value as its minimum, so that a first report of any
    // size would be no larger; the maximum correspondingly starts at 0.
    EXPECT_EQ(meter.GetMin(10), 18446744073709551615ULL);
    EXPECT_EQ(meter.GetMax(10), 0u);
    EXPECT_EQ(meter.GetTotalSize(), 400u);
}

TEST(YThroughput, StartAndReportAreRefusedInTheWrongState)
{
    struct Case
    {
        const char* name;
        // Lambdas without captures convert to this plain pointer, so the cases fit a constant
        // table.
        void (*action)(YThroughput&);
    };
    const Case cases[] = {
        {"report before start", [](YThroughput& m) { m.ReportData(1); }},
        {"run time before start", [](YThroughput& m) { m.GetRunTime(); }},
        {"start twice",
         [](YThroughput& m) {
             m.Start();
             m.Start();
         }},
        {"report after stop",
         [](YThroughput& m) {
             m.Start();
             m.Stop();
             m.ReportData(1);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh, unstarted meter for each case keeps the state left by one action out of the
        // next.
        YThroughput meter(s_bucket, 10, false);
        try
        {
            // The call has to throw: coming back from it reaches the failure line below. The catch
            // then checks the error code as well as the type.
            c.action(meter);
            ADD_FAILURE() << "accepted";
        }
        catch (const Zyn::Exception::YError& e)
        {
            EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_INVALID_PARAM);
        }
    }
}

TEST(YThroughput, RunTimeFreezesAtStopAndRestartsFromZero)
{
    YThroughput meter(s_bucket, 10, true);
    meter.ReportData(5);
    SleepMs(30);
    meter.Stop();
    const YDuration frozen = meter.GetRunTime();
    // sleep_for waits at least the given time, so 30 ms is a firm lower bound, while an upper
    // bound would depend on the load of the machine.
    EXPECT_GE(frozen, YDuration(Zyn::Time::PRECISION_MILLISECOND, 30));
    SleepMs(20);
    EXPECT_EQ(meter.GetRunTime(), frozen);
    meter.Restart();
    // Holds as long as this reading comes sooner after Restart than the frozen time, which is at
    // least 30 ms.
    EXPECT_LT(meter.GetRunTime(), frozen);
    EXPECT_EQ(meter.GetTotalCount(), 0u);
}

// The display text of a figure, as the text builder writes it under the
// given modifier.
template <typename T>
std::string Shown(Zyn::Modifiers modifier, T value)
{
    // The modifier goes in before the value because it governs how the value after it is written.
    // The template keeps rates as double and totals as integers.
    Zyn::YStream text;
    text << modifier << value;
    return Zyn::YString(text);
}

TEST(YThroughput, DisplayTextsCarryTheMetersOwnFigures)
{
    // Fifty buckets: the reports stay in the window for 5 s on a busy machine.
    YThroughput meter(s_bucket, 50, true);
    // No bucket is complete yet, so the window rate is zero; with true that zero is still written
    // out as a rate.
    EXPECT_EQ(std::string(meter.GetThroughputSizeDisplayString(false)), "");
    EXPECT_EQ(std::string(meter.GetThroughputCountDisplayString(false)), "");
    EXPECT_EQ(std::string(meter.GetThroughputSizeDisplayString(true)),
              Shown(Zyn::DisplaySize, 0.0) + "/sec");
    EXPECT_EQ(std::string(meter.GetThroughputCountDisplayString(true)),
              Shown(Zyn::DisplayCount, 0.0) + "/sec");

    meter.ReportData(2048);
    meter.ReportData(1024);
    SleepMs(150); // the reports' bucket is complete

    // The window rates cover the completed buckets of the running meter; a
    // bucket may end between two readings, so the text must match the rate
    // read just before or just after it.
    const auto expectWindowText = [](Zyn::Modifiers modifier, const std::function<double()>& rate,
                                     const std::function<std::string()>& text) {
        const double before = rate();
        const std::string shown = text();
        const double after = rate();
        // With a zero rate the texts could agree although no report had been counted.
        EXPECT_GT(before, 0.0);
        EXPECT_TRUE(shown == Shown(modifier, before) + "/sec" ||
                    shown == Shown(modifier, after) + "/sec")
            << shown;
    };
    // ~0U asks for far more than the fifty buckets; the display text is expected to cover the same
    // range as this widest reading.
    expectWindowText(
        Zyn::DisplaySize, [&meter]() { return meter.GetRate(~0U); },
        [&meter]() { return std::string(meter.GetThroughputSizeDisplayString(false)); });
    expectWindowText(
        Zyn::DisplayCount, [&meter]() { return meter.GetReportingRate(~0U); },
        [&meter]() { return std::string(meter.GetThroughputCountDisplayString(false)); });

    // Totals of a stopped meter stand still.
    meter.Stop();
    // Stop has frozen the run time, so the text built here equals the one the summaries build
    // later.
    const std::string elapsed =
        Zyn::Time::GetElapsedTimeDisplayString(meter.GetRunTime(), false, 2, false);
    EXPECT_EQ(std::string(meter.GetSummaryCountDisplayString()),
              Shown(Zyn::DisplayCount, 2ULL) + " in " + elapsed);
    // 2048 + 1024 = 3072 from the two reports.
    EXPECT_EQ(std::string(meter.GetSummarySizeDisplayString()),
              Shown(Zyn::DisplaySize, 3072ULL) + " in " + elapsed);
    EXPECT_EQ(std::string(meter.GetSummaryThroughputSizeDisplayString()),
              Shown(Zyn::DisplaySize, meter.GetTotalRate()) + "/sec");
    EXPECT_EQ(std::string(meter.GetSummaryThroughputCountDisplayString()),
              Shown(Zyn::DisplayCount, meter.GetTotalReportingRate()) + "/sec");
}

} // namespace
