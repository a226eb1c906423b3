#pragma once

#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YUtc.h"

namespace Zyn
{
namespace Time
{

// The largest maxUnits: every unit.
const unsigned int ALL_UNITS = 0xFFFFFFFFu;

// A span for people, largest unit first (years of 365 days, months of 30
// days, weeks, days, hours, minutes, seconds, milliseconds, microseconds),
// at most maxUnits non-zero units joined by ", ": "3 hours, 2 minutes" or,
// abbreviated, "3hr, 2m". "0" when nothing is shown; with momentAgo a span
// under one minute reads "a moment ago". Never fails.
YString GetElapsedTimeDisplayString(YDuration duration, bool abbreviated, unsigned int maxUnits,
                                    bool momentAgo);

// "HH:MM:SS", with " AM"/" PM" and hours 00-11 unless twentyFourHour; in the
// machine's time zone when localTime, in UTC otherwise. Raises YError for a
// time the calendar cannot hold (years outside 1400-9999).
YString GetTimeString(const YUtc& utc, bool twentyFourHour, bool localTime);

// "MM/DD/YYYY". Never raises: a failure gives "Failed to render time " and
// the error's summary.
YString GetDateString(const YUtc& utc, bool localTime);

// GetDateString, a blank, GetTimeString.
YString GetDateTimeString(const YUtc& utc, bool twentyFourHour, bool localTime);

} // namespace Time
} // namespace Zyn
