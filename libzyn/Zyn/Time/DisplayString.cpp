/*
 * Turns durations and UTC times into text for people. A duration is split by walking a table of
 * units from largest to smallest, taking each unit's share out of what remains before the next is
 * read. Times go through a YFormatter, in UTC or local time, and only the date rendering turns a
 * YError into text.
 */
#include "Zyn/Time/DisplayString.h"

#include <cstdio>
#include <string>

#include "Zyn/Exception/YError.h"
#include "Zyn/Time/YFormatter.h"

namespace Zyn
{
namespace Time
{

namespace
{

struct Unit
{
    PrecisionType precision;
    unsigned long long (YDuration::*getter)() const;
    const char* abbreviation;
    const char* name;
};

// The largest unit must come first, since each getter is read from what the earlier units left
// over. Weeks in particular are a total count and would otherwise repeat the days already shown as
// months.
const Unit s_units[] = {
    {PRECISION_YEAR, &YDuration::Year, "yr", "year"},
    {PRECISION_MONTH, &YDuration::Month, "mo", "month"},
    {PRECISION_WEEK, &YDuration::Week, "wk", "week"},
    {PRECISION_DAY, &YDuration::Day, "d", "day"},
    {PRECISION_HOUR, &YDuration::Hour, "hr", "hour"},
    {PRECISION_MINUTE, &YDuration::Minute, "m", "minute"},
    {PRECISION_SECOND, &YDuration::Second, "s", "second"},
    {PRECISION_MILLISECOND, &YDuration::Millisecond, "ms", "millisecond"},
    {PRECISION_MICROSECOND, &YDuration::Microsecond, "\xCE\xBCs", "microsecond"},
};

YFormatter MakeFormatter(const YUtc& utc, bool localTime)
{
    YFormatter formatter(utc);
    if (localTime)
        formatter.ConvertToLocalTime();
    return formatter;
}

} // namespace

YString GetElapsedTimeDisplayString(YDuration duration, bool abbreviated, unsigned int maxUnits,
                                    bool momentAgo)
{
    if (momentAgo && duration < YDuration(PRECISION_MINUTE, 1))
        return YString("a moment ago");

    std::string text;
    unsigned int written = 0;
    unsigned long long remaining = duration.AsNanoseconds();
    for (const Unit& unit : s_units)
    {
        // For 400 days, one year leaves 35 days, one month leaves 5, weeks give 0 and days 5: "1
        // year, 1 month, 5 days".
        const unsigned long long n = (YDuration(remaining).*unit.getter)();
        // Zero units use up no slot of maxUnits, and whatever lies past the limit is dropped, not
        // rounded.
        if (n != 0 && written < maxUnits)
        {
            if (!text.empty())
                text += ", ";
            text += std::to_string(n);
            if (abbreviated)
            {
                text += unit.abbreviation;
            }
            else
            {
                text += ' ';
                text += unit.name;
                if (n >= 2)
                    text += 's';
            }
            ++written;
        }
        // n units never exceed what remains.
        remaining -= n * YDuration::UnitNanoseconds(unit.precision);
    }
    // Reached for spans under one microsecond and for a maxUnits of 0.
    if (text.empty())
        return YString("0");
    return YString(std::move(text));
}

YString GetTimeString(const YUtc& utc, bool twentyFourHour, bool localTime)
{
    const YFormatter formatter = MakeFormatter(utc, localTime);
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%02u:%02u:%02u", formatter.Hour(twentyFourHour),
                  formatter.Minute(), formatter.Second());
    std::string text(buffer);
    // The half of the day is lost in the modulo-12 hour, so it is read again on the 24-hour scale:
    // 13:05:09 gives "01:05:09 PM", noon "00:00:00 PM".
    if (!twentyFourHour)
        text += formatter.Hour(true) < 12 ? " AM" : " PM";
    return YString(std::move(text));
}

YString GetDateString(const YUtc& utc, bool localTime)
{
    try
    {
        const YFormatter formatter = MakeFormatter(utc, localTime);
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), "%02u/%02u/%02u", formatter.Month(), formatter.Day(),
                      formatter.Year());
        return YString(buffer);
    }
    catch (const Exception::YError& error)
    {
        return YString(std::string("Failed to render time ") + error.GetSummary());
    }
}

YString GetDateTimeString(const YUtc& utc, bool twentyFourHour, bool localTime)
{
    YString text = GetDateString(utc, localTime);
    text += ' ';
    // Still raises YError for a time out of range, although the date half has turned the same
    // failure into text.
    text += GetTimeString(utc, twentyFourHour, localTime);
    return text;
}

} // namespace Time
} // namespace Zyn
