#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include "Zyn/Time/YUtc.h"

namespace Zyn
{
namespace Time
{

// The calendar fields of a YUtc, in UTC or, after ConvertToLocalTime, in the
// machine's time zone. Seconds are 64-bit: dates after 2038 are exact.
class YFormatter
{
public:
    // No date and time: operator bool is false.
    YFormatter();
    // Raises YError when the time lies outside the years 1400-9999.
    explicit YFormatter(const YUtc& utc);
    YFormatter(const YFormatter&) = default;
    YFormatter& operator=(const YFormatter&) = default;
    ~YFormatter() = default;

    // Recomputes the fields as local time (daylight saving included); a
    // second call changes nothing. Raises YError when the conversion fails.
    void ConvertToLocalTime();
    bool IsLocalTime() const { return m_isLocal; }

    unsigned int Year() const;
    unsigned int Month() const; // 1-12
    unsigned int Day() const;   // 1-31
    // 0-23; with false, the hour modulo 12 (midnight and noon are 0).
    unsigned int Hour(bool twentyFourHour) const;
    unsigned int Minute() const;
    unsigned int Second() const;
    unsigned int Millisecond() const;
    unsigned int Microsecond() const;

    explicit operator bool() const { return !m_time.is_special(); }

private:
    boost::posix_time::ptime m_time;
    bool m_isLocal;
    YUtc m_utc;
};

} // namespace Time
} // namespace Zyn
