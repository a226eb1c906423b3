#pragma once

#include <boost/date_time/posix_time/posix_time_duration.hpp>

namespace Zyn
{
namespace Time
{

// The unit of a count given to a YDuration. Months are 30 days and years
// 365 days everywhere; durations know no calendar.
enum PrecisionType : unsigned int
{
    PRECISION_NANOSECOND = 0,
    PRECISION_MICROSECOND = 1,
    PRECISION_MILLISECOND = 2,
    PRECISION_SECOND = 3,
    PRECISION_MINUTE = 4,
    PRECISION_HOUR = 5,
    PRECISION_DAY = 6,
    PRECISION_WEEK = 7,
    PRECISION_MONTH = 8,
    PRECISION_YEAR = 9
};

// A span of time as one unsigned 64-bit count of nanoseconds. Every value is
// valid; a zero duration means "no limit" to every wait and "no period" to a
// timer. Construction, addition and multiplication wrap modulo 2^64.
class YDuration
{
public:
    YDuration()
        : m_nanodur(0)
    {
    }
    explicit YDuration(unsigned long long nanoseconds)
        : m_nanodur(nanoseconds)
    {
    }
    // count units of the given precision; a precision outside 0-9 raises
    // YError 58 "Invalid precision type".
    YDuration(PrecisionType precision, unsigned long long count);
    // The same with the precision given as its number (0-9).
    YDuration(unsigned int precision, unsigned long long count);
    YDuration(const YDuration&) = default;
    YDuration& operator=(const YDuration&) = default;

    static YDuration Zero() { return YDuration(); }

    // Nanoseconds in one unit of the precision; raises YError 58 outside 0-9.
    static unsigned long long UnitNanoseconds(PrecisionType precision);

    // Whole units; with round set, half a unit or more goes up.
    unsigned long long AsNanoseconds() const { return m_nanodur; }
    unsigned long long AsMicroseconds(bool round) const { return As(PRECISION_MICROSECOND, round); }
    unsigned long long AsMilliseconds(bool round) const { return As(PRECISION_MILLISECOND, round); }
    unsigned long long AsSeconds(bool round) const { return As(PRECISION_SECOND, round); }
    unsigned long long AsMinutes(bool round) const { return As(PRECISION_MINUTE, round); }
    unsigned long long AsHours(bool round) const { return As(PRECISION_HOUR, round); }
    unsigned long long AsDays(bool round) const { return As(PRECISION_DAY, round); }
    unsigned long long AsWeeks(bool round) const { return As(PRECISION_WEEK, round); }
    unsigned long long AsMonths(bool round) const { return As(PRECISION_MONTH, round); }
    unsigned long long AsYears(bool round) const { return As(PRECISION_YEAR, round); }

    // Calendar-like components (30-day months within 365-day years).
    unsigned long long Year() const;
    unsigned long long Month() const;       // 0-12, within the current year
    unsigned long long Week() const;        // total whole weeks
    unsigned long long Day() const;         // 0-29, within the current month
    unsigned long long Hour() const;        // 0-23
    unsigned long long Minute() const;      // 0-59
    unsigned long long Second() const;      // 0-59
    unsigned long long Millisecond() const; // 0-999
    unsigned long long Microsecond() const; // 0-999999, below one second
    unsigned long long Nanosecond() const;  // below one second

    YDuration operator+(const YDuration& duration) const
    {
        return YDuration(m_nanodur + duration.m_nanodur);
    }
    YDuration& operator+=(const YDuration& duration)
    {
        m_nanodur += duration.m_nanodur;
        return *this;
    }
    // Subtracting a larger duration logs an assertion line and raises
    // YError 17; operator-= then leaves the object unchanged.
    YDuration operator-(const YDuration& duration) const;
    YDuration& operator-=(const YDuration& duration);
    YDuration operator*(unsigned long long count) const { return YDuration(m_nanodur * count); }
    // count must not be 0.
    YDuration operator/(unsigned long long count) const { return YDuration(m_nanodur / count); }
    // The ratio of the two counts (infinite or NaN for a zero divisor).
    double operator/(const YDuration& duration) const
    {
        return static_cast<double>(m_nanodur) / static_cast<double>(duration.m_nanodur);
    }

    bool operator==(const YDuration& d) const { return m_nanodur == d.m_nanodur; }
    bool operator!=(const YDuration& d) const { return m_nanodur != d.m_nanodur; }
    bool operator<(const YDuration& d) const { return m_nanodur < d.m_nanodur; }
    bool operator>(const YDuration& d) const { return m_nanodur > d.m_nanodur; }
    bool operator<=(const YDuration& d) const { return m_nanodur <= d.m_nanodur; }
    bool operator>=(const YDuration& d) const { return m_nanodur >= d.m_nanodur; }

    // The span at microsecond resolution, truncated.
    operator boost::posix_time::time_duration() const
    {
        return boost::posix_time::microseconds(static_cast<long long>(m_nanodur / 1000ULL));
    }

private:
    unsigned long long As(PrecisionType precision, bool round) const;

    unsigned long long m_nanodur;
};

} // namespace Time
} // namespace Zyn
