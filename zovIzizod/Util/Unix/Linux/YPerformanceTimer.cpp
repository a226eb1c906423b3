/*
 * Measures the time from construction to the first stop and adds it to a duration the caller owns,
 * so several timers can sum into one target.
 */
#include "zovIzizod/Util/YPerformanceTimer.h"

#include "Zyn/Time/Unix/Linux/MonotonicClock.h"

namespace Backup
{
namespace Util
{

YPerformanceTimer::YPerformanceTimer(Zyn::Time::YDuration* target, Zyn::Thread::YMutex* mutex)
    : m_start(Now())
    , m_target(target)
    , m_mutex(mutex)
    , m_stopped(false)
{
}

YPerformanceTimer::~YPerformanceTimer()
{
    Stop();
}

void YPerformanceTimer::Stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    const unsigned long long now = Now();
    // The subtraction below is unsigned: a reading under the start would wrap to a huge duration.
    if (now < m_start || m_target == nullptr)
        return;
    const Zyn::Time::YDuration elapsed(now - m_start);
    if (m_mutex != nullptr)
    {
        // The addition reads and writes the target, so both happen under one lock.
        Zyn::Thread::YMutex::YLock lock = m_mutex->Lock();
        *m_target = *m_target + elapsed;
    }
    else
        *m_target = *m_target + elapsed;
}

unsigned long long YPerformanceTimer::Now()
{
    return Zyn::Time::ReadMonotonicClock();
}

} // namespace Util
} // namespace Backup
