/*
 * Checks the rendering of durations and wall-clock times as text, first against fixed phrases and
 * UTC timestamps whose results are known, then against the output of the system's date program.
 * The comparison runs each entry of a shared table of epochs through several time zones.
 * Local-time tests depend on the process-wide TZ variable, so a scope object sets it before
 * anything is rendered and puts it back afterwards. Calendar fields and times outside the
 * supported years are checked as well.
 */
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Time/YFormatter.h"

#include "ZynTest/RunProgram.h"

using Zyn::Time::ALL_UNITS;
using Zyn::Time::GetDateString;
using Zyn::Time::GetDateTimeString;
using Zyn::Time::GetElapsedTimeDisplayString;
using Zyn::Time::GetTimeString;
using Zyn::Time::YDuration;
using Zyn::Time::YFormatter;
using Zyn::Time::YUtc;

namespace
{

// Runs a program with an argument vector (no shell) and returns its standard
// output without the trailing newline.
std::string RunProgram(const std::vector<std::string>& args)
{
    // The qualified name matters: an unqualified call would find this function and recurse.
    std::string text = ZynTest::RunProgram(args).output;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The first argument selects the unit and the second is the count, so this is 3 hours + 2 minutes
// + 5 seconds.
const YDuration HMS = YDuration(5, 3) + YDuration(4, 2) + YDuration(3, 5);

TEST(ElapsedTimeDisplayString, MatchesDocumentedPhrases)
{
    // Units are taken from the largest down, with a month of 30 days and a year of 365: 400 days
    // is 365 + 30 + 5, and 45 days is 30 + 14 + 1. Anything below a microsecond is dropped, so 999
    // ns gives "0", as does a limit of zero units. The "a moment ago" form holds up to 59.999
    // seconds and ends at exactly 60. The largest 64-bit count is about 584.9 years and shows as
    // 584, cut rather than rounded.
    struct Case
    {
        YDuration duration;
        bool abbreviated;
        unsigned int maxUnits;
        bool momentAgo;
        const char* expected;
    } cases[] = {
        {YDuration(3, 30), false, ALL_UNITS, true, "a moment ago"},
        {YDuration(3, 59) + YDuration(2, 999), false, ALL_UNITS, true, "a moment ago"},
        {YDuration(3, 60), false, ALL_UNITS, true, "1 minute"},
        {HMS, false, ALL_UNITS, false, "3 hours, 2 minutes, 5 seconds"},
        {HMS, false, 2, false, "3 hours, 2 minutes"},
        {HMS, true, 2, false, "3hr, 2m"},
        {YDuration(5, 1) + YDuration(3, 5), false, ALL_UNITS, false, "1 hour, 5 seconds"},
        {YDuration(6, 400), false, ALL_UNITS, false, "1 year, 1 month, 5 days"},
        {YDuration(6, 45), false, ALL_UNITS, false, "1 month, 2 weeks, 1 day"},
        {YDuration(1, 1500), false, ALL_UNITS, false, "1 millisecond, 500 microseconds"},
        {YDuration(1, 1500), true, ALL_UNITS, false, "1ms, 500\xCE\xBCs"},
        {YDuration(999ULL), false, ALL_UNITS, false, "0"},
        {YDuration::Zero(), true, ALL_UNITS, false, "0"},
        {HMS, false, 0, false, "0"},
        {YDuration(9, 2) + YDuration(8, 2) + YDuration(7, 2) + YDuration(6, 2) + YDuration(5, 2) +
             YDuration(4, 2) + YDuration(3, 2) + YDuration(2, 2) + YDuration(1, 2),
         false, ALL_UNITS, false,
         "2 years, 2 months, 2 weeks, 2 days, 2 hours, 2 minutes, 2 seconds, 2 milliseconds, 2 "
         "microseconds"},
        {YDuration(9, 1) + YDuration(8, 1) + YDuration(7, 1) + YDuration(6, 1) + YDuration(5, 1) +
             YDuration(4, 1) + YDuration(3, 1) + YDuration(2, 1) + YDuration(1, 1),
         true, ALL_UNITS, false, "1yr, 1mo, 1wk, 1d, 1hr, 1m, 1s, 1ms, 1\xCE\xBCs"},
        // Zero units in between are skipped and not counted.
        {YDuration(6, 1) + YDuration(1, 7), true, 2, false, "1d, 7\xCE\xBCs"},
        {YDuration(~0ULL), true, 1, false, "584yr"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(GetElapsedTimeDisplayString(c.duration, c.abbreviated, c.maxUnits,
                                                          c.momentAgo)),
                  c.expected)
            << c.duration.AsNanoseconds() << " ns";
}

TEST(TimeAndDateStrings, MatchDocumentedExamplesInUtc)
{
    const YUtc march7(1709820309); // 2024-03-07 14:05:09 UTC
    EXPECT_EQ(std::string(GetTimeString(march7, true, false)), "14:05:09");
    // The 12-hour form is the hour modulo 12, so 14 becomes 02.
    EXPECT_EQ(std::string(GetTimeString(march7, false, false)), "02:05:09 PM");
    EXPECT_EQ(std::string(GetDateString(march7, false)), "03/07/2024");
    EXPECT_EQ(std::string(GetDateTimeString(march7, true, false)), "03/07/2024 14:05:09");
    EXPECT_EQ(std::string(GetTimeString(YUtc(1800), false, false)), "00:30:00 AM");
    // 45000 seconds is 12:30, and 12 modulo 12 is 0: the half hour after noon reads 00:30 PM, not
    // 12:30 PM.
    EXPECT_EQ(std::string(GetTimeString(YUtc(45000), false, false)), "00:30:00 PM");
    EXPECT_EQ(std::string(GetTimeString(YUtc(46800), false, false)), "01:00:00 PM");
    EXPECT_EQ(std::string(GetTimeString(YUtc(0), true, false)), "00:00:00");
    EXPECT_EQ(std::string(GetDateString(YUtc(0), false)), "01/01/1970");
}

TEST(YFormatter, ReadsCalendarFields)
{
    const YFormatter epoch{YUtc(0)};
    EXPECT_TRUE(static_cast<bool>(epoch));
    EXPECT_EQ(epoch.Year(), 1970U);
    EXPECT_EQ(epoch.Month(), 1U);
    EXPECT_EQ(epoch.Day(), 1U);
    // One sum checks that all five time fields are zero at the epoch.
    EXPECT_EQ(epoch.Hour(true) + epoch.Minute() + epoch.Second() + epoch.Millisecond() +
                  epoch.Microsecond(),
              0U);
    // Only a default-made formatter tests false; the epoch above is a real time although its
    // second count is 0.
    EXPECT_FALSE(static_cast<bool>(YFormatter()));

    const YFormatter evening{YUtc(1709820309 + 9 * 3600)}; // 23:05:09
    EXPECT_EQ(evening.Hour(true), 23U);
    EXPECT_EQ(evening.Hour(false), 11U);
}

// Both ends of the supported calendar, years 1400 to 9999, are crossed by the smallest step:
// 253402300800 is the first second of year 10000 and -17987443201 the last second of 1399.
// Rendering a date turns the failure into a text, while rendering a time or building a formatter
// throws.
TEST(TimeAndDateStrings, OutOfCalendarRangeFailsSoftlyForDates)
{
    const YUtc far(253402300800LL); // 10000-01-01
    const std::string date = GetDateString(far, false);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(date.rfind("Failed to render time ", 0), 0U) << date;
    EXPECT_THROW(GetTimeString(far, true, false), Zyn::Exception::YError);
    EXPECT_THROW(YFormatter{YUtc(-17987443201LL)}, Zyn::Exception::YError);
    EXPECT_THROW(YFormatter{YUtc(0x7FFFFFFFFFFFFFFFLL)}, Zyn::Exception::YError);
}

// Restores TZ when a test ends.
class LocalZone
{
public:
    explicit LocalZone(const char* zone)
    {
        // The text behind this pointer may change once TZ is set, so it is copied into m_old
        // before the setenv call.
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        if (m_hadOld)
            m_old = old;
        setenv("TZ", zone, 1);
        // Makes the C library reread TZ; without it, conversions could go on using the previous
        // zone.
        tzset();
    }
    ~LocalZone()
    {
        // A TZ that was unset must be removed again, since an empty value is not the same as none.
        if (m_hadOld)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore TZ a second time, possibly while another zone is in force.
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    bool m_hadOld;
    std::string m_old;
};

const long long s_epochs[] = {
    0LL,
    -1LL,
    1709820309LL,   // 2024-03-07
    951782400LL,    // 2000-02-29
    1711846799LL,   // just before the 2024 European spring change
    1711846800LL,   // just after it
    1730595600LL,   // 2024-11-03, US autumn change
    2147483647LL,   // last second of signed 32-bit time
    2147483648LL,   // first second after it
    4102444800LL,   // 2100-01-01
    32503680000LL,  // 3000-01-01
    -2208988800LL,  // 1900-01-01
    253402300799LL, // 9999-12-31 23:59:59
};

TEST(TimeAndDateStrings, AgreeWithGnuDateInUtcAndLocalZones)
{
    const char* zones[] = {"UTC", "America/New_York", "Europe/Berlin", "Asia/Kolkata",
                           "Australia/Lord_Howe"};
    for (const char* zone : zones)
    {
        // Lives for one pass of the outer loop, so the old zone is back before the next one is
        // set.
        LocalZone local(zone);
        for (long long epoch : s_epochs)
        {
            const std::string at = "@" + std::to_string(epoch);
            const std::string utcExpected =
                RunProgram({"date", "-u", "-d", at, "+%m/%d/%Y %H:%M:%S"});
            // Without -u, date uses the zone in TZ, so the child process has to see the value set
            // by the scope object above.
            const std::string localExpected = RunProgram({"date", "-d", at, "+%m/%d/%Y %H:%M:%S"});
            const YUtc utc(epoch);
            EXPECT_EQ(std::string(GetDateTimeString(utc, true, false)), utcExpected) << epoch;
            // The last representable second may fall in year 10000 east of UTC.
            if (localExpected.size() != 19)
                continue;
            EXPECT_EQ(std::string(GetDateTimeString(utc, true, true)), localExpected)
                << zone << " " << epoch;

            // The 12-hour form: hours modulo 12, AM below noon.
            const int hour = std::stoi(localExpected.substr(11, 2));
            // Characters 11 and 12 of "03/07/2024 14:05:09" are the hour and the rest from 13 is
            // ":05:09", which gives "02:05:09 PM".
            char expected12[32];
            std::snprintf(expected12, sizeof(expected12), "%02d%s %s", hour % 12,
                          localExpected.substr(13).c_str(), hour < 12 ? "AM" : "PM");
            EXPECT_EQ(std::string(GetTimeString(utc, false, true)), expected12)
                << zone << " " << epoch;
        }
    }
}

// India is 5 hours 30 minutes ahead of UTC, so the epoch reads 05:30. The second conversion must
// change nothing; applying the offset again would give 11:00.
TEST(YFormatter, ConvertsToLocalTimeOnce)
{
    LocalZone local("Asia/Kolkata");
    YFormatter f{YUtc(0)};
    EXPECT_FALSE(f.IsLocalTime());
    f.ConvertToLocalTime();
    EXPECT_TRUE(f.IsLocalTime());
    EXPECT_EQ(f.Hour(true), 5U);
    EXPECT_EQ(f.Minute(), 30U);
    f.ConvertToLocalTime();
    EXPECT_EQ(f.Hour(true), 5U);
    EXPECT_EQ(f.Minute(), 30U);
    EXPECT_EQ(f.Day(), 1U);
}

} // namespace
