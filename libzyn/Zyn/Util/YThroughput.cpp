/*
 * Meters reported sizes in a ring of fixed-length time buckets and in running totals. The ring has
 * one slot more than the window, so the bucket being filled has its own place beside the completed
 * ones. No timer turns it: ReportData and the window queries first call UpdateCurrent, which
 * clears the slots that time has passed over. Start must come before ReportData, and Stop freezes
 * the window and the totals until the next Start resets them. Methods call each other with m_lock
 * held, which works only because the lock is re-entrant.
 */
#include "Zyn/Util/YThroughput.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Util
{

namespace
{

const char* const s_file = "libzyn/Zyn/Util/YThroughput";

Exception::YError MeterError(unsigned int line, const char* function, const char* text)
{
    return Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, line,
                                 s_file, function, text);
}

double Seconds(const Time::YDuration& duration)
{
    return duration / Time::YDuration(Time::PRECISION_SECOND, 1);
}

} // namespace

YThroughput::YThroughput(const Time::YDuration& bucketLength, unsigned int bucketCount,
                         bool startNow)
    : m_bucketLength(bucketLength)
    , m_bucketCount(bucketCount)
    , m_startInstant(0)
    , m_stopInstant(0)
    , m_started(false)
    , m_totalSize(0)
    , m_totalCount(0)
    , m_buckets(static_cast<size_t>(bucketCount) + 1)
    , m_currentIndex(0)
    , m_currentStart(0)
{
    if (startNow)
        Start();
}

unsigned long long YThroughput::Now()
{
    return Time::YPrecise::Now().GetTicks();
}

void YThroughput::EmptyBuckets() const
{
    for (BucketStats& bucket : m_buckets)
        bucket = BucketStats();
}

void YThroughput::Start()
{
    Lock lock(m_lock);
    if (m_started)
        throw MeterError(__LINE__, "Start", "Throughput monitor has already been started");
    EmptyBuckets();
    m_currentIndex = 0;
    m_currentStart = Now();
    m_totalSize = 0;
    m_totalCount = 0;
    m_started = true;
    m_startInstant = m_currentStart;
    // Zero marks a run that has not been stopped, which GetRunTime tests once m_started is false.
    m_stopInstant = 0;
}

void YThroughput::Stop()
{
    Lock lock(m_lock);
    m_started = false;
    m_stopInstant = Now();
}

void YThroughput::Restart()
{
    // Holds the lock over both calls so no other thread can start the meter or report to it in
    // between; Stop comes first because Start refuses a running meter.
    Lock lock(m_lock);
    Stop();
    Start();
}

void YThroughput::UpdateCurrent() const
{
    Lock lock(m_lock);
    if (!m_started)
        return;
    const unsigned long long now = Now();
    // A clock reading at or before the bucket's start counts as no time; a plain unsigned
    // subtraction would wrap to a huge span.
    const unsigned long long span = now > m_currentStart ? now - m_currentStart : 0;
    const unsigned int k = NumericCast<unsigned int>(
        static_cast<double>(span) / static_cast<double>(m_bucketLength.AsNanoseconds()));
    if (k == 0)
        return;
    const unsigned int slots = m_bucketCount + 1;
    // Moving by more than m_bucketCount leaves nothing of the old ring in the window. A move by
    // exactly m_bucketCount still keeps one old slot: the bucket that was filling, now the oldest
    // completed one.
    if (k > m_bucketCount)
    {
        EmptyBuckets();
        m_currentIndex = 0;
    }
    else
    {
        // Clears each slot stepped into, the new current one included, so data from the previous
        // turn is not counted again. With 4 buckets (5 slots), index 3 and k = 2, slots 4 and 0
        // are cleared and the index becomes 0.
        for (unsigned int i = 1; i <= k; ++i)
            m_buckets[(m_currentIndex + i) % slots] = BucketStats();
        m_currentIndex = (m_currentIndex + k) % slots;
    }
    // Advances by whole buckets, not to now, so the time already spent in the new bucket is kept.
    // With 100 ns buckets and a span of 250 ns, k is 2, the start moves 200 ns and 50 ns remain.
    m_currentStart += static_cast<unsigned long long>(k) * m_bucketLength.AsNanoseconds();
}

void YThroughput::ReportData(unsigned long long size)
{
    Lock lock(m_lock);
    if (!m_started)
        throw MeterError(__LINE__, "ReportData", "Throughput monitor has not been started");
    // Must run before the slot is picked, or the size would land in a bucket whose time is over.
    UpdateCurrent();
    BucketStats& bucket = m_buckets[m_currentIndex];
    // The first report sets both bounds: min is 0 in an empty bucket, and no size could lower it.
    if (bucket.count == 0)
    {
        bucket.min = size;
        bucket.max = size;
    }
    else
    {
        if (size < bucket.min)
            bucket.min = size;
        if (size > bucket.max)
            bucket.max = size;
    }
    bucket.size += size;
    ++bucket.count;
    m_totalSize += size;
    ++m_totalCount;
}

YThroughput::WindowStats YThroughput::GetStats(unsigned int window) const
{
    Lock lock(m_lock);
    UpdateCurrent();
    WindowStats stats;
    const unsigned int slots = m_bucketCount + 1;
    unsigned int index = m_currentIndex;
    for (unsigned int visited = 0; visited < window && visited < m_bucketCount; ++visited)
    {
        // Steps back from the current slot and wraps at 0, so the filling bucket is left out. With
        // 5 slots, index 1 and window 3, slots 0, 4 and 3 are read.
        index = index == 0 ? slots - 1 : index - 1;
        if (index == m_currentIndex)
            break;
        const BucketStats& bucket = m_buckets[index];
        stats.size += bucket.size;
        stats.count += bucket.count;
        // An empty bucket's min of 0 would become the window's minimum. If every bucket read is
        // empty, min stays at ~0ULL and max at 0.
        if (bucket.count != 0)
        {
            if (bucket.min < stats.min)
                stats.min = bucket.min;
            if (bucket.max > stats.max)
                stats.max = bucket.max;
        }
    }
    stats.rate = static_cast<double>(stats.size) / WindowSeconds(window);
    return stats;
}

double YThroughput::WindowSeconds(unsigned int window) const
{
    // Clamps to the same limit as the loop in GetStats, so sizes and seconds cover the same
    // buckets, including those that received no data.
    const unsigned int buckets = window < m_bucketCount ? window : m_bucketCount;
    return Seconds(m_bucketLength * buckets);
}

unsigned long long YThroughput::GetSize(unsigned int window) const
{
    return GetStats(window).size;
}

unsigned int YThroughput::GetCount(unsigned int window) const
{
    return GetStats(window).count;
}

unsigned long long YThroughput::GetMin(unsigned int window) const
{
    return GetStats(window).min;
}

unsigned long long YThroughput::GetMax(unsigned int window) const
{
    return GetStats(window).max;
}

double YThroughput::GetRate(unsigned int window) const
{
    Lock lock(m_lock);
    return static_cast<double>(GetSize(window)) / WindowSeconds(window);
}

double YThroughput::GetReportingRate(unsigned int window) const
{
    Lock lock(m_lock);
    return static_cast<double>(GetCount(window)) / WindowSeconds(window);
}

unsigned long long YThroughput::GetTotalSize() const
{
    Lock lock(m_lock);
    return m_totalSize;
}

unsigned int YThroughput::GetTotalCount() const
{
    Lock lock(m_lock);
    return m_totalCount;
}

Time::YDuration YThroughput::GetRunTime() const
{
    Lock lock(m_lock);
    if (m_started)
        return Time::YPrecise(Now()) - Time::YPrecise(m_startInstant);
    if (m_stopInstant == 0)
        throw MeterError(__LINE__, "GetRunTime", "Throughput monitor has not been started");
    return Time::YPrecise(m_stopInstant) - Time::YPrecise(m_startInstant);
}

double YThroughput::GetTotalRate() const
{
    Lock lock(m_lock);
    return static_cast<double>(m_totalSize) / Seconds(GetRunTime());
}

double YThroughput::GetTotalReportingRate() const
{
    Lock lock(m_lock);
    return static_cast<double>(m_totalCount) / Seconds(GetRunTime());
}

Zyn::YString YThroughput::GetSummaryCountDisplayString() const
{
    Lock lock(m_lock);
    YStream text;
    text << DisplayCount << static_cast<unsigned long long>(m_totalCount) << " in "
         << Time::GetElapsedTimeDisplayString(GetRunTime(), false, 2, false);
    return text;
}

Zyn::YString YThroughput::GetSummarySizeDisplayString() const
{
    Lock lock(m_lock);
    YStream text;
    text << DisplaySize << m_totalSize << " in "
         << Time::GetElapsedTimeDisplayString(GetRunTime(), false, 2, false);
    return text;
}

Zyn::YString YThroughput::GetThroughputCountDisplayString(bool showZero) const
{
    Lock lock(m_lock);
    const double rate = GetReportingRate(~0U);
    if (rate == 0 && !showZero)
        return Zyn::YString();
    YStream text;
    text << DisplayCount << rate << "/sec";
    return text;
}

Zyn::YString YThroughput::GetThroughputSizeDisplayString(bool showZero) const
{
    Lock lock(m_lock);
    const double rate = GetRate(~0U);
    if (rate == 0 && !showZero)
        return Zyn::YString();
    YStream text;
    text << DisplaySize << rate << "/sec";
    return text;
}

Zyn::YString YThroughput::GetSummaryThroughputCountDisplayString() const
{
    Lock lock(m_lock);
    YStream text;
    text << DisplayCount << GetTotalReportingRate() << "/sec";
    return text;
}

Zyn::YString YThroughput::GetSummaryThroughputSizeDisplayString() const
{
    Lock lock(m_lock);
    YStream text;
    text << DisplaySize << GetTotalRate() << "/sec";
    return text;
}

} // namespace Util
} // namespace Zyn
