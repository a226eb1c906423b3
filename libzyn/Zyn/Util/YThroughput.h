#pragma once

#include <vector>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YSpinLock.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Util
{

// Measures how much data passes and how often it is reported, over the whole
// run and over a sliding window of recent time made of fixed-length buckets.
// The window argument of the queries counts completed buckets (the bucket
// still filling is never part of it). Every operation but construction holds
// the meter's re-entrant spin lock, so reporting and querying may happen on
// different threads.
class YThroughput
{
public:
    struct BucketStats
    {
        unsigned long long size = 0;
        unsigned int count = 0;
        unsigned long long min = 0;
        unsigned long long max = 0;
    };

    struct WindowStats
    {
        unsigned long long size = 0;
        unsigned int count = 0;
        unsigned long long min = ~0ULL;
        unsigned long long max = 0;
        double rate = 0;
    };

    // bucketLength must be greater than zero.
    YThroughput(const Time::YDuration& bucketLength, unsigned int bucketCount, bool startNow);

    // Raises YError 58 when the meter runs already.
    void Start();
    void Stop();
    void Restart();
    // Raises YError 58 when the meter is not running.
    void ReportData(unsigned long long size);

    unsigned long long GetSize(unsigned int window) const;
    unsigned int GetCount(unsigned int window) const;
    unsigned long long GetMin(unsigned int window) const;
    unsigned long long GetMax(unsigned int window) const;
    double GetRate(unsigned int window) const;
    double GetReportingRate(unsigned int window) const;
    WindowStats GetStats(unsigned int window) const;

    unsigned long long GetTotalSize() const;
    unsigned int GetTotalCount() const;
    // Raises YError 58 for a meter never started or stopped.
    Time::YDuration GetRunTime() const;
    double GetTotalRate() const;
    double GetTotalReportingRate() const;

    Zyn::YString GetSummaryCountDisplayString() const;
    Zyn::YString GetSummarySizeDisplayString() const;
    Zyn::YString GetThroughputCountDisplayString(bool showZero) const;
    Zyn::YString GetThroughputSizeDisplayString(bool showZero) const;
    Zyn::YString GetSummaryThroughputCountDisplayString() const;
    Zyn::YString GetSummaryThroughputSizeDisplayString() const;

    // Moves the ring of buckets to the present; raises YError 111 when the
    // number of buckets to move by does not fit 32 bits.
    void UpdateCurrent() const;

private:
    typedef Thread::YSpinLock::YScopedLock Lock;

    void EmptyBuckets() const;
    double WindowSeconds(unsigned int window) const;
    static unsigned long long Now();

    mutable Thread::YSpinLock m_lock;
    Time::YDuration m_bucketLength;
    unsigned int m_bucketCount;
    unsigned long long m_startInstant;
    unsigned long long m_stopInstant;
    bool m_started;
    unsigned long long m_totalSize;
    unsigned int m_totalCount;
    mutable std::vector<BucketStats> m_buckets;
    mutable unsigned int m_currentIndex;
    mutable unsigned long long m_currentStart;
};

} // namespace Util
} // namespace Zyn
