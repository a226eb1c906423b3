#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Util/YThroughput.h"

using Zyn::Time::YDuration;
using Zyn::Util::YThroughput;

namespace
{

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
    SleepMs(1050);
    EXPECT_EQ(meter.GetSize(10), 0u);
    EXPECT_EQ(meter.GetMin(10), 18446744073709551615ULL);
    EXPECT_EQ(meter.GetMax(10), 0u);
    EXPECT_EQ(meter.GetTotalSize(), 400u);
}

TEST(YThroughput, StartAndReportAreRefusedInTheWrongState)
{
    struct Case
    {
        const char* name;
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
        YThroughput meter(s_bucket, 10, false);
        try
        {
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
    EXPECT_GE(frozen, YDuration(Zyn::Time::PRECISION_MILLISECOND, 30));
    SleepMs(20);
    EXPECT_EQ(meter.GetRunTime(), frozen);
    meter.Restart();
    EXPECT_LT(meter.GetRunTime(), frozen);
    EXPECT_EQ(meter.GetTotalCount(), 0u);
}

TEST(YThroughput, DisplayTextsHideZeroRatesOnRequest)
{
    YThroughput meter(s_bucket, 10, true);
    EXPECT_EQ(std::string(meter.GetThroughputSizeDisplayString(false)), "");
    EXPECT_EQ(std::string(meter.GetThroughputCountDisplayString(false)), "");
    const std::string shown = meter.GetThroughputSizeDisplayString(true);
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.substr(shown.size() - 4), "/sec");
    meter.ReportData(2048);
    const std::string summary = meter.GetSummaryCountDisplayString();
    EXPECT_EQ(summary.substr(0, 5), "1 in ");
    const std::string rate = meter.GetSummaryThroughputSizeDisplayString();
    EXPECT_EQ(rate.substr(rate.size() - 4), "/sec");
}

} // namespace
