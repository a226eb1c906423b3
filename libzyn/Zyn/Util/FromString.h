#pragma once

#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Util
{
// A value of type T read from its text form. Each type that has one supplies its
// own specialisation.
template <typename T>
T FromString(const YString& text);

// The duration grammar of configuration values, the inverse of the full-name
// elapsed-time text ("1 hour, 40 minutes"). The text is trimmed and cut at
// blanks into words; each item is a number with an attached abbreviation ("5d",
// "2yr", "3mo", "1wk", "40m", "2hr", "1h", "250ms", "7μs", "90s", tried in that
// order against the end of the word, ASCII case ignored) or a number followed by
// a word containing a unit name ("day", "year", "month", "week", "minute",
// "hour", "millisecond", "microsecond", "second", in that order, anywhere in the
// word, ASCII case ignored); any other number counts in microseconds. Items add
// up; an empty or blank text is zero. The number is the leading integer of its
// word ("1.5h" is one hour). Consequences kept on purpose: "5days" ends in "s"
// and is five seconds, "5min" five microseconds, "100" 100 microseconds.
// Raises YError 126 (log type 15) with the word as text when a word that must
// hold a number does not begin with one ("5 m": "m"), or holds a negative
// number; YError 111 (log type 510) when a count of days, years, months, weeks,
// minutes or hours is outside the signed 32-bit range, or when the sum does not
// fit the duration's 64-bit nanosecond count.
template <>
Time::YDuration FromString<Time::YDuration>(const YString& text);
} // namespace Util
} // namespace Zyn
