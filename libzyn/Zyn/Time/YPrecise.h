#pragma once

#include "Zyn/Time/Unix/Linux/MonotonicClock.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Time
{

// A point of the monotonic clock, its ticks being nanoseconds. 0 means that
// no time is set and compares below every real time.
class YPrecise
{
public:
    YPrecise()
        : m_ticks(0)
    {
    }
    explicit YPrecise(unsigned long long ticks)
        : m_ticks(ticks)
    {
    }

    static YPrecise Now() { return YPrecise(ReadMonotonicClock()); }

    unsigned long long GetTicks() const { return m_ticks; }
    bool IsSet() const { return m_ticks != 0; }

    YPrecise operator+(const YDuration& duration) const
    {
        return YPrecise(m_ticks + duration.AsNanoseconds());
    }
    YPrecise& operator+=(const YDuration& duration)
    {
        m_ticks += duration.AsNanoseconds();
        return *this;
    }
    // The span from other to this point; zero when other is later.
    YDuration operator-(const YPrecise& other) const
    {
        return m_ticks > other.m_ticks ? YDuration(m_ticks - other.m_ticks) : YDuration::Zero();
    }

    bool operator==(const YPrecise& o) const { return m_ticks == o.m_ticks; }
    bool operator!=(const YPrecise& o) const { return m_ticks != o.m_ticks; }
    bool operator<(const YPrecise& o) const { return m_ticks < o.m_ticks; }
    bool operator>(const YPrecise& o) const { return m_ticks > o.m_ticks; }
    bool operator<=(const YPrecise& o) const { return m_ticks <= o.m_ticks; }
    bool operator>=(const YPrecise& o) const { return m_ticks >= o.m_ticks; }

private:
    unsigned long long m_ticks;
};

} // namespace Time
} // namespace Zyn
