/*
 * Converts between seconds since 1970 and the packed 16-bit DOS date and time. The date holds the
 * day in bits 0-4, the month in bits 5-8 and the years since 1980 above them; the time holds
 * two-second units in bits 0-4, minutes in bits 5-10 and hours above. The two directions are not
 * inverses: packing uses local time, unpacking reads the fields as UTC, and odd seconds are lost.
 */
#include "Zyn/Compression/DosTime.h"

#include <ctime>

namespace Zyn
{
namespace Compression
{
namespace
{
bool IsLeapYear(unsigned int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
} // namespace

void ToDosTime(long long seconds, std::uint16_t& date, std::uint16_t& time)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr)
    {
        // 1 January 1980, the earliest date the fields can express, stands in when no broken-down
        // time exists.
        date = (1 << 5) | 1;
        time = 0;
        return;
    }
    int year = local.tm_year + 1900;
    int month = local.tm_mon + 1;
    int day = local.tm_mday;
    int hour = local.tm_hour;
    int minute = local.tm_min;
    int second = local.tm_sec;
    // The field holds 1980 to 2107; beyond that the nearest end stands in.
    if (year < 1980)
    {
        year = 1980;
        month = 1;
        day = 1;
        hour = minute = second = 0;
    }
    else if (year > 2107)
    {
        year = 2107;
        month = 12;
        day = 31;
        hour = 23;
        minute = 59;
        second = 58;
    }
    date = static_cast<std::uint16_t>(day | (month << 5) | ((year - 1980) << 9));
    // tm_sec may be 60 for a leap second; the remainder turns that into 0.
    time =
        static_cast<std::uint16_t>((second % 60) / 2 | ((minute % 60) << 5) | ((hour % 24) << 11));
}

bool FromDosTime(std::uint16_t date, std::uint16_t time, unsigned long long& seconds)
{
    static const unsigned int s_monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned int year = 1980u + (date >> 9);
    const unsigned int month = (date >> 5) & 15u;
    const unsigned int day = date & 31u;
    if (month < 1 || month > 12 || day < 1 ||
        day > s_monthDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1u : 0u))
        return false;
    // Date 33 is 1 January 1980: 3650 days plus the leap days of 1972 and 1976 give 3652, or
    // 315532800 seconds at midnight.
    unsigned long long days = 365ull * (year - 1970);
    for (unsigned int y = 1970; y < year; ++y)
        days += IsLeapYear(y) ? 1 : 0;
    for (unsigned int m = 1; m < month; ++m)
        days += s_monthDays[m - 1];
    if (month > 2 && IsLeapYear(year))
        days += 1;
    days += day - 1;
    const unsigned int hours = time >> 11;
    const unsigned int minutes = (time >> 5) & 63u;
    const unsigned int secs = 2u * (time & 31u);
    seconds = days * 86400ull + hours * 3600ull + minutes * 60ull + secs;
    return true;
}
} // namespace Compression
} // namespace Zyn
