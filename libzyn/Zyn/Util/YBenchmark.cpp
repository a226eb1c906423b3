/*
 * Measures run times and folds each one into running statistics. Start stores a start time under a
 * new id; Stop takes it out again and passes the difference to AddSample, which updates the count,
 * the extremes, the average and the sum of squared deviations. The getters then read finished
 * figures and truncate them to whole microseconds. Some methods call others that take m_lock again
 * while they hold it, so the lock has to stay re-entrant.
 */
#include "Zyn/Util/YBenchmark.h"

#include <cmath>

#include "Zyn/String/YStream.h"
#include "Zyn/Util/Random.h"

namespace Zyn
{
namespace Util
{

namespace
{

Time::YDuration Micros(double value)
{
    return Time::YDuration(Time::PRECISION_MICROSECOND, static_cast<unsigned long long>(value));
}

unsigned long long Whole(double value)
{
    return static_cast<unsigned long long>(value);
}

} // namespace

YBenchmark::YBenchmark(const Zyn::YString& name, bool keepSamples)
    : m_keepSamples(keepSamples)
    , m_count(0)
    , m_name(name)
    , m_nextId(DrawId())
    , m_thresholdSet(false)
    , m_threshold(0)
    , m_average(0)
    , m_median(0)
    , m_mode(0)
    , m_min(0)
    , m_max(0)
    , m_sumSquares(0)
    , m_lastSample(0)
{
}

YBenchmark::~YBenchmark() = default;

unsigned int YBenchmark::DrawId()
{
    YRandomGeneratorLock lock = LockRandomGenerator();
    return static_cast<unsigned int>(GetRandomGenerator()());
}

void YBenchmark::SetThreshold(const Time::YDuration& threshold)
{
    Lock lock(m_lock);
    m_thresholdSet = true;
    m_threshold = static_cast<double>(threshold.AsMicroseconds(false));
}

unsigned int YBenchmark::Start()
{
    Lock lock(m_lock);
    const unsigned int id = m_nextId++;
    // The clock is read after the lock is taken, so a wait for the lock does not count towards the
    // run.
    m_runs[id] = Time::YPrecise::Now();
    return id;
}

bool YBenchmark::Stop(unsigned int id)
{
    // Read before the lock, so that time spent waiting for it does not lengthen the run.
    const Time::YPrecise now = Time::YPrecise::Now();
    Lock lock(m_lock);
    auto run = m_runs.find(id);
    if (run == m_runs.end())
        return false;
    const Time::YPrecise start = run->second;
    m_runs.erase(run);
    // The run is already erased here, so a clock that went backwards ends it without a sample.
    if (now < start)
        return false;
    return AddSample(static_cast<double>((now.GetTicks() - start.GetTicks()) / 1000));
}

bool YBenchmark::AddSample(double x)
{
    Lock lock(m_lock);
    m_lastSample = x;
    if (m_keepSamples)
    {
        // Keeps the list ascending, which CalculateMedian and CalculateMode rely on. The walk is
        // linear, so an insert can cost more as samples pile up.
        auto position = m_samples.begin();
        while (position != m_samples.end() && *position < x)
            ++position;
        m_samples.insert(position, x);
        m_count = static_cast<unsigned int>(m_samples.size());
    }
    else
    {
        ++m_count;
    }
    // The first sample must set both extremes, since a minimum left at its initial 0 would not
    // rise to it.
    if (m_count == 1)
    {
        m_min = m_max = m_average = x;
        m_sumSquares = 0;
    }
    else
    {
        if (x < m_min)
            m_min = x;
        if (x > m_max)
            m_max = x;
        // Updates the average and the sum of squares without going back to older samples. The sum
        // needs the average from before and after the step, so the old one is saved first. For 10,
        // 20, 30 the average goes 10, 15, 20 and the sum 0, 50, 200.
        const double oldAverage = m_average;
        m_average = oldAverage + (x - oldAverage) / m_count;
        m_sumSquares += (x - m_average) * (x - oldAverage);
        // Keeps a negative sum from reaching the square root in GetStandardDeviation.
        if (m_sumSquares < 0)
            m_sumSquares = 0;
    }
    if (m_keepSamples)
    {
        CalculateMedian();
        CalculateMode();
    }
    // A sample equal to the threshold does not exceed it.
    return m_thresholdSet && x > m_threshold;
}

bool YBenchmark::HasStarted(unsigned int id) const
{
    Lock lock(m_lock);
    return m_runs.count(id) != 0;
}

Time::YDuration YBenchmark::GetCurrentDuration(unsigned int id)
{
    Lock lock(m_lock);
    auto run = m_runs.find(id);
    if (run == m_runs.end())
        return Time::YDuration::Zero();
    return Time::YPrecise::Now() - run->second;
}

Time::YDuration YBenchmark::GetLastDuration() const
{
    Lock lock(m_lock);
    return Micros(m_lastSample);
}

Time::YDuration YBenchmark::GetAverage() const
{
    Lock lock(m_lock);
    return Micros(m_average);
}

Time::YDuration YBenchmark::GetMedian() const
{
    Lock lock(m_lock);
    return Micros(m_median);
}

Time::YDuration YBenchmark::GetMode() const
{
    Lock lock(m_lock);
    return Micros(m_mode);
}

Time::YDuration YBenchmark::GetMin() const
{
    Lock lock(m_lock);
    return Micros(m_min);
}

Time::YDuration YBenchmark::GetMax() const
{
    Lock lock(m_lock);
    return Micros(m_max);
}

// The caller holds m_lock. Divides by n - 1, so the samples 10, 20, 30 give 200 / 2 = 100. With
// one sample the divisor would be 0 and with none it would wrap round, hence the fixed 0.0.
double YBenchmark::VarianceQuotient() const
{
    return m_count < 2 ? 0.0 : m_sumSquares / (m_count - 1);
}

Time::YDuration YBenchmark::GetVariance() const
{
    Lock lock(m_lock);
    return Micros(VarianceQuotient());
}

Time::YDuration YBenchmark::GetStandardDeviation() const
{
    Lock lock(m_lock);
    return Micros(std::sqrt(VarianceQuotient()));
}

Zyn::YString YBenchmark::GetSummary() const
{
    Lock lock(m_lock);
    YStream text;
    text << "BENCHMARK(" << m_name << ") Times Executed(" << DisplayCount << m_count
         << ") Average: " << DisplayCount << Whole(m_average) << "us ";
    if (m_keepSamples)
        text << "Median: " << DisplayCount << Whole(m_median) << "us "
             << "Mode: " << DisplayCount << Whole(m_mode) << "us ";
    text << "Min: " << DisplayCount << Whole(m_min) << "us "
         << "Max: " << DisplayCount << Whole(m_max) << "us ";
    text << "Variance: " << DisplayCount << GetVariance().AsMicroseconds(false) << "us "
         << "Standard deviation: " << DisplayCount << GetStandardDeviation().AsMicroseconds(false)
         << "us ";
    text << "Last Sample: " << DisplayCount << Whole(m_lastSample) << "us";
    return text;
}

JSON::YObject YBenchmark::ToJSON() const
{
    // Read under the lock so that the figures belong to one moment.
    Lock lock(m_lock);
    JSON::YObject object;
    object.Set<unsigned long long>("average", Whole(m_average));
    object.Set<unsigned long long>("min", Whole(m_min));
    object.Set<unsigned long long>("max", Whole(m_max));
    object.Set<unsigned long long>("standard_deviation",
                                   GetStandardDeviation().AsMicroseconds(false));
    object.Set<unsigned long long>("samples", m_count);
    object.Set<unsigned long long>("ticks", 1000000ULL);
    return object;
}

void YBenchmark::Reset()
{
    Lock lock(m_lock);
    m_count = 0;
    // Takes the generator's lock while m_lock is held; code that took the two in the other order
    // could deadlock.
    m_nextId = DrawId();
    m_lastSample = 0;
    m_average = m_median = m_mode = m_min = m_max = m_sumSquares = 0;
    m_samples.clear();
    m_runs.clear();
}

void YBenchmark::CalculateMedian()
{
    Lock lock(m_lock);
    const size_t n = m_samples.size();
    if (n == 0)
        return;
    auto middle = m_samples.begin();
    std::advance(middle, n / 2);
    // With 1, 3, 5, 9 the iterator stands on 5 and the result is (3 + 5) / 2 = 4; with an odd
    // count it stands on the median itself.
    if (n % 2)
        m_median = *middle;
    else
        m_median = (*std::prev(middle) + *middle) / 2;
}

// Counts each candidate against the whole list, so the cost grows with the square of the sample
// count, and AddSample pays it for every kept sample.
void YBenchmark::CalculateMode()
{
    Lock lock(m_lock);
    size_t best = 0;
    for (double candidate : m_samples)
    {
        size_t count = 0;
        for (double sample : m_samples)
            count += sample == candidate ? 1 : 0;
        // Ascending order: the first of equally frequent values is the smallest.
        if (count > best)
        {
            best = count;
            m_mode = candidate;
        }
    }
}

} // namespace Util
} // namespace Zyn
