/*
 * Tests a benchmark that collects durations, passed to AddSample in microseconds or measured
 * between Start and Stop, and reports them as single statistics, summary text and JSON. The second
 * constructor argument decides whether the samples are kept; median and mode need that, while
 * average, minimum, maximum and variance do not. Start hands out an id that the other run methods
 * take, so several runs can be open at once.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Zyn/JSON/Writer.h"
#include "Zyn/Util/YBenchmark.h"

using Zyn::Time::YDuration;
using Zyn::Util::YBenchmark;

namespace
{

YDuration Us(unsigned long long us)
{
    return YDuration(Zyn::Time::PRECISION_MICROSECOND, us);
}

TEST(YBenchmark, NewBenchmarkHasAnAllZeroSummary)
{
    YBenchmark benchmark("job", false);
    EXPECT_EQ(std::string(benchmark.GetSummary()),
              "BENCHMARK(job) Times Executed(0) Average: 0us Min: 0us Max: 0us Variance: 0us "
              "Standard deviation: 0us "
              "Last Sample: 0us");
}

TEST(YBenchmark, StatisticsFollowTheSamples)
{
    YBenchmark benchmark("copy", false);
    benchmark.AddSample(10);
    // A single sample has no spread, and the sample variance would divide by n - 1 = 0, so zero is
    // expected.
    EXPECT_EQ(benchmark.GetVariance(), YDuration::Zero());
    EXPECT_EQ(benchmark.GetMin(), Us(10));
    EXPECT_EQ(benchmark.GetMax(), Us(10));
    EXPECT_EQ(benchmark.GetAverage(), Us(10));
    benchmark.AddSample(30);
    // Sample variance of {10, 30} is 200, its square root 14.14.
    EXPECT_EQ(std::string(benchmark.GetSummary()),
              "BENCHMARK(copy) Times Executed(2) Average: 20us Min: 10us Max: 30us Variance: 200us "
              "Standard "
              "deviation: 14us Last Sample: 30us");
    const Zyn::JSON::YObject json = benchmark.ToJSON();
    EXPECT_EQ(json.Get<unsigned long long>("average", 15), 20u);
    EXPECT_EQ(json.Get<unsigned long long>("standard_deviation", 15), 14u);
    EXPECT_EQ(json.Get<unsigned long long>("samples", 15), 2u);
    EXPECT_EQ(json.Get<unsigned long long>("ticks", 15), 1000000u);
    EXPECT_EQ(benchmark.GetMedian(), YDuration::Zero()); // not kept
}

TEST(YBenchmark, KeptSamplesGiveMedianAndMode)
{
    struct Case
    {
        std::vector<double> samples;
        unsigned long long median;
        unsigned long long mode;
    };
    // With an even count the median is the mean of the two middle values after sorting: {20, 10}
    // gives 15. When no value repeats, the mode is the smallest one, as in {5, 9, 7}, which gives
    // 5.
    const Case cases[] = {{{10, 30, 30, 50}, 30, 30}, {{20, 10}, 15, 10}, {{5, 9, 7}, 7, 5}};
    for (const Case& c : cases)
    {
        YBenchmark benchmark("kept", true);
        for (double sample : c.samples)
            benchmark.AddSample(sample);
        EXPECT_EQ(benchmark.GetMedian(), Us(c.median));
        EXPECT_EQ(benchmark.GetMode(), Us(c.mode));
    }
    YBenchmark benchmark("kept", true);
    benchmark.AddSample(10);
    // The summary names median and mode here because the samples are kept; the summaries of the
    // tests above do without them.
    EXPECT_NE(std::string(benchmark.GetSummary()).find("Median: 10us Mode: 10us "),
              std::string::npos);
}

TEST(YBenchmark, ThresholdIsExceededOnlyByLongerSamples)
{
    YBenchmark benchmark("threshold", false);
    // Without a threshold even a sample of one second does not count as exceeding.
    EXPECT_FALSE(benchmark.AddSample(1000000));
    benchmark.SetThreshold(Us(30));
    // A sample equal to the threshold does not exceed it; 31 is the first whole value that does.
    EXPECT_FALSE(benchmark.AddSample(30));
    EXPECT_TRUE(benchmark.AddSample(31));
    benchmark.Reset();
    // Reset leaves the threshold of 30 in place.
    EXPECT_TRUE(benchmark.AddSample(31));
}

TEST(YBenchmark, RunsAreTimedByIdAndClosedOnce)
{
    YBenchmark benchmark("runs", false);
    const unsigned int first = benchmark.Start();
    const unsigned int second = benchmark.Start();
    EXPECT_EQ(second, first + 1);
    EXPECT_TRUE(benchmark.HasStarted(first));
    EXPECT_TRUE(benchmark.HasStarted(second));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A sleep may last longer than asked but not shorter, so only lower bounds are checked.
    EXPECT_GE(benchmark.GetCurrentDuration(first), YDuration(Zyn::Time::PRECISION_MILLISECOND, 5));
    benchmark.SetThreshold(Us(1000));
    // Stop reports whether the run exceeded the threshold, here at least 5000us against 1000us.
    // The second Stop finds no open run and returns false.
    EXPECT_TRUE(benchmark.Stop(first));
    EXPECT_FALSE(benchmark.Stop(first));
    EXPECT_FALSE(benchmark.HasStarted(first));
    EXPECT_EQ(benchmark.GetCurrentDuration(first), YDuration::Zero());
    EXPECT_GE(benchmark.GetLastDuration(), Us(5000));
    // Neither the repeated Stop nor the run still open under second is counted.
    EXPECT_NE(std::string(benchmark.GetSummary()).find("Times Executed(1)"), std::string::npos);
    benchmark.Reset();
    // Reset also drops runs that were started and not stopped.
    EXPECT_FALSE(benchmark.HasStarted(second));
}

} // namespace
