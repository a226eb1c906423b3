/*
 * Checks how duration text is read: numbers with attached abbreviations or separate full unit
 * names, summed whatever their order. One table pins accepted texts with their nanoseconds, a
 * second the refused ones with their error fields, and a last test feeds the elapsed-time display
 * text back through the parser, so the two formats must stay in step.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Util/FromString.h"

#include "ZynTest/ExpectYError.h"

using Zyn::Time::YDuration;
using Zyn::Util::FromString;

namespace
{
const unsigned long long s_us = 1000ull;
const unsigned long long s_ms = 1000ull * s_us;
const unsigned long long s_s = 1000ull * s_ms;
const unsigned long long s_min = 60ull * s_s;
const unsigned long long s_h = 60ull * s_min;
const unsigned long long s_d = 24ull * s_h;
const unsigned long long s_wk = 7ull * s_d;
// A month is a fixed 30 days and a year 365, so 12 months (360 days) do not make a year.
const unsigned long long s_mo = 30ull * s_d;
const unsigned long long s_yr = 365ull * s_d;

TEST(DurationText, ReadsTheGrammarWithItsEdges)
{
    // An abbreviation is read when attached to its number, a full name when it follows as its own
    // word, in either letter case. A bare number counts microseconds, so "5 10s" is 5 microseconds
    // plus 10 seconds. At the top, 2^64 ns is about 213503.98 days, so 213503d still fits.
    const struct
    {
        const char* text;
        unsigned long long nanoseconds;
    } cases[] = {
        {"", 0},
        {"   ", 0},
        {" \t ", 0},
        {"0", 0},
        {"100", 100 * s_us},
        {"90s", 90 * s_s},
        {"2 weeks", 14 * s_d},
        {"1 hour, 40 minutes", 100 * s_min},
        {"40m 1h", 100 * s_min},
        {"1h 30m", 90 * s_min},
        {"5 Days", 5 * s_d},
        {"5D", 5 * s_d},
        {"5Hr", 5 * s_h},
        {"5MS", 5 * s_ms},
        {"250ms", 250 * s_ms},
        {"7\xCE\xBCs", 7 * s_us},
        {"7\xCE\xBCS", 7 * s_us},
        {"3 microseconds", 3 * s_us},
        {"3 milliseconds", 3 * s_ms},
        {"2yr", 2 * s_yr},
        {"2 years", 2 * s_yr},
        {"3mo", 3 * s_mo},
        {"3 Months", 3 * s_mo},
        {"1wk", s_wk},
        {"2 Hours,", 2 * s_h},
        {"4 (seconds)", 4 * s_s},
        // A full name attached to its number counts by the word's last letters.
        {"5days", 5 * s_s},
        {"5mins", 5 * s_s},
        {"5hrs", 5 * s_s},
        // An abbreviation with any other ending is a bare number: microseconds.
        {"5min", 5 * s_us},
        {"5day", 5 * s_us},
        // The number is the word's leading integer.
        {"1.5h", s_h},
        {"+3s", 3 * s_s},
        // Only blanks separate words; a bare number reads its follower as a word.
        {"2  days", 2 * s_d},
        {"5 10s", 5 * s_us + 10 * s_s},
        {"1 day 2 hours 3m 4s", s_d + 2 * s_h + 3 * s_min + 4 * s_s},
        // The largest counts a duration holds.
        {"213503d", 213503ull * s_d},
        {"3000000000s", 3000000000ull * s_s},
        {"18446744073709551 microseconds", 18446744073709551ull * s_us},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.nanoseconds, FromString<YDuration>(c.text).AsNanoseconds());
    }
}

TEST(DurationText, RefusesWhatItCannotRead)
{
    // An abbreviation must touch its number, so "5 m" fails and names m. A small negative count is
    // a parse failure, while a huge one of either sign is a range error. In the last row each
    // 300yr (109500 days) fits, and only the sum of 219000 days passes the limit of about 213503.
    const struct
    {
        const char* text;
        unsigned int code;
        unsigned int logType;
        const char* info; // nullptr: not checked
    } cases[] = {
        {"5 m", Zyn::ZYNERR_PARSE_FAILURE, 15, "m"},
        {"hours", Zyn::ZYNERR_PARSE_FAILURE, 15, "hours"},
        {"1 hour and 5", Zyn::ZYNERR_PARSE_FAILURE, 15, "and"},
        {"-5m", Zyn::ZYNERR_PARSE_FAILURE, 15, "-5m"},
        {"-5", Zyn::ZYNERR_PARSE_FAILURE, 15, "-5"},
        {"-1 seconds", Zyn::ZYNERR_PARSE_FAILURE, 15, "-1"},
        {"3000000000d", Zyn::ZYNERR_UNEXPECTED_OS_ERROR, 510, nullptr},
        {"2147483648 hours", Zyn::ZYNERR_UNEXPECTED_OS_ERROR, 510, nullptr},
        {"-3000000000m", Zyn::ZYNERR_UNEXPECTED_OS_ERROR, 510, nullptr},
        // Beyond the 64-bit nanosecond count of a duration.
        {"20000000000s", Zyn::ZYNERR_UNEXPECTED_OS_ERROR, 510, nullptr},
        {"213504d", Zyn::ZYNERR_UNEXPECTED_OS_ERROR, 510, nullptr},
        {"600yr", Zyn::ZYNERR_UNEXPECTED_OS_ERROR, 510, nullptr},
        {"300yr 300yr", Zyn::ZYNERR_UNEXPECTED_OS_ERROR, 510, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { (void)FromString<YDuration>(c.text); });
        EXPECT_EQ(c.code, e.code);
        EXPECT_EQ(c.logType, e.mask);
        if (c.info != nullptr)
        {
            EXPECT_EQ(c.info, e.info);
        }
        if (c.code == Zyn::ZYNERR_UNEXPECTED_OS_ERROR)
        {
            // Range errors name throw_exception as the raising function, whichever unit
            // overflowed.
            EXPECT_EQ("throw_exception", e.function);
        }
    }
}

TEST(DurationText, ReadsBackTheFullElapsedTimeText)
{
    // Duration defaults reach the grammar as their display text: every duration
    // at microsecond resolution must come back unchanged.
    const unsigned long long fixed[] = {0,           s_us,      100 * s_min, 4 * s_h,
                                        s_yr + s_mo, 13 * s_mo, 2 * s_wk,    s_yr - s_us};
    std::mt19937_64 random(20261214);
    std::vector<unsigned long long> values(std::begin(fixed), std::end(fixed));
    for (int i = 0; i < 2000; ++i)
    {
        // A random bound from 2^0 to 2^58 ns (about 9 years) spreads the values over small and
        // large units instead of crowding them near the top.
        const unsigned long long magnitude = 1ull << (random() % 59);
        // Drops the part below a microsecond, as from 1234567 to 1234000, because the text could
        // not bring it back.
        values.push_back((random() % magnitude) / s_us * s_us);
    }
    for (unsigned long long nanoseconds : values)
    {
        const Zyn::YString text = Zyn::Time::GetElapsedTimeDisplayString(
            YDuration(nanoseconds), false, Zyn::Time::ALL_UNITS, false);
        EXPECT_EQ(nanoseconds, FromString<YDuration>(text).AsNanoseconds()) << text;
    }
    // Pins the wording itself: the round trip alone would pass with any text the parser reads back
    // correctly.
    EXPECT_EQ(Zyn::YString("1 hour, 40 minutes"),
              Zyn::Time::GetElapsedTimeDisplayString(YDuration(100 * s_min), false,
                                                     Zyn::Time::ALL_UNITS, false));
}
} // namespace
