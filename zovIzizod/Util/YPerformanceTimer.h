#pragma once

#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"

namespace Backup
{
namespace Util
{

// An accumulating timer: built running from the monotonic clock; Stop adds
// the time since the start to the target duration (under the mutex when one
// is given; nothing when the clock reads below the start) once. Destruction
// stops it, so the time counts also when an error leaves the scope. The
// target and the mutex must outlive the timer. One timer, one thread.
class YPerformanceTimer
{
public:
    YPerformanceTimer(Zyn::Time::YDuration* target, Zyn::Thread::YMutex* mutex = nullptr);
    YPerformanceTimer(const YPerformanceTimer&) = delete;
    YPerformanceTimer& operator=(const YPerformanceTimer&) = delete;
    ~YPerformanceTimer();

    // Adds the elapsed time once; later calls do nothing.
    void Stop();
    bool IsStopped() const { return m_stopped; }

    // The monotonic clock in nanoseconds.
    static unsigned long long Now();

private:
    unsigned long long m_start;
    Zyn::Time::YDuration* m_target;
    Zyn::Thread::YMutex* m_mutex;
    bool m_stopped;
};

} // namespace Util
} // namespace Backup
