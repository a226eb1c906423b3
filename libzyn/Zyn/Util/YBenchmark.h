#pragma once

#include <list>
#include <map>

#include "Zyn/JSON/YObject.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YSpinLock.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Util
{

// Times a named operation over many runs. Start opens a run and hands out its
// id; Stop closes it and adds one sample, its duration in whole microseconds,
// to running statistics (count, average, minimum, maximum, variance, standard
// deviation, and with kept samples median and mode). Runs may be opened and
// closed on any threads; every operation but construction, destruction and
// ToJSON holds the benchmark's re-entrant spin lock.
class YBenchmark
{
public:
    YBenchmark(const Zyn::YString& name, bool keepSamples);
    ~YBenchmark();

    YBenchmark(const YBenchmark&) = delete;
    YBenchmark& operator=(const YBenchmark&) = delete;
    YBenchmark(YBenchmark&&) = delete;
    YBenchmark& operator=(YBenchmark&&) = delete;

    // Stop reports runs longer than this (truncated to microseconds).
    void SetThreshold(const Time::YDuration& threshold);
    unsigned int Start();
    // Closes run id and adds its sample; true when a threshold is set and the
    // sample exceeds it. An id that is not open gives false.
    bool Stop(unsigned int id);
    // Adds one sample of the given whole microseconds, as Stop does for a
    // closed run; true when it exceeds a set threshold.
    bool AddSample(double microseconds);
    bool HasStarted(unsigned int id) const;
    // Time since the run's start; zero when it is not open.
    Time::YDuration GetCurrentDuration(unsigned int id);

    Time::YDuration GetLastDuration() const;
    Time::YDuration GetAverage() const;
    Time::YDuration GetMedian() const;
    Time::YDuration GetMode() const;
    Time::YDuration GetMin() const;
    Time::YDuration GetMax() const;
    Time::YDuration GetVariance() const;
    Time::YDuration GetStandardDeviation() const;
    // "BENCHMARK(name) Times Executed(n) Average: ...us ..." on one line.
    Zyn::YString GetSummary() const;
    // average, min, max, standard_deviation, samples and ticks (1000000).
    JSON::YObject ToJSON() const;

    // Drops all samples and open runs; the threshold stays.
    void Reset();
    void CalculateMedian();
    void CalculateMode();

private:
    typedef Thread::YSpinLock::YScopedLock Lock;

    static unsigned int DrawId();
    double VarianceQuotient() const;

    bool m_keepSamples;
    unsigned int m_count;
    Zyn::YString m_name;
    unsigned int m_nextId;
    bool m_thresholdSet;
    double m_threshold;
    double m_average;
    double m_median;
    double m_mode;
    double m_min;
    double m_max;
    double m_sumSquares;
    std::list<double> m_samples;
    double m_lastSample;
    std::map<unsigned int, Time::YPrecise> m_runs;
    mutable Thread::YSpinLock m_lock;
};

} // namespace Util
} // namespace Zyn
