/*
 * Checks duration arithmetic on unsigned 64-bit nanosecond counts: construction from a unit and a
 * count, conversion with and without rounding, splitting into components, and operators. Addition
 * and construction wrap on overflow, whereas subtracting a larger duration raises an error. The
 * last test covers points of the monotonic clock, whose difference stops at zero instead of
 * raising.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"

using Zyn::Time::YDuration;
using Zyn::Time::YPrecise;

namespace
{

const unsigned long long NS_PER_SEC = 1000000000ULL;
const unsigned long long NS_PER_DAY = 86400ULL * NS_PER_SEC;

TEST(YDuration, ConstructsFromEveryPrecision)
{
    // Indexed by precision code, from 0 for nanoseconds to 9 for years; a month counts as 30 days
    // and a year as 365.
    const unsigned long long expected[] = {
        1ULL,
        1000ULL,
        1000000ULL,
        NS_PER_SEC,
        60 * NS_PER_SEC,
        3600 * NS_PER_SEC,
        NS_PER_DAY,
        7 * NS_PER_DAY,
        30 * NS_PER_DAY,
        365 * NS_PER_DAY,
    };
    for (unsigned int p = 0; p < 10; ++p)
        EXPECT_EQ(YDuration(p, 3).AsNanoseconds(), 3 * expected[p]) << "precision " << p;
    EXPECT_EQ(YDuration(3, 30).AsNanoseconds(), 30000000000ULL);
    EXPECT_EQ(YDuration(8, 1).AsNanoseconds(), 2592000000000000ULL);
    EXPECT_EQ(YDuration(9, 1).AsNanoseconds(), 31536000000000000ULL);
    EXPECT_EQ(YDuration(Zyn::Time::PRECISION_MILLISECOND, 5), YDuration(5000000ULL));
    // Construction wraps modulo 2^64 rather than failing.
    EXPECT_EQ(YDuration(9, 1000).AsNanoseconds(), 1000ULL * 31536000000000000ULL);
}

TEST(YDuration, InvalidPrecisionRaisesCode58)
{
    try
    {
        YDuration d(10, 1);
        // FAIL records the failure and returns from the test, so the handler below sees only
        // errors raised by the constructor.
        FAIL() << "no error for precision 10";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_INVALID_PARAM);
        EXPECT_EQ(std::string(e.GetInfo()), "Invalid precision type");
        EXPECT_EQ(std::string(e.GetFunction()), "YDuration");
    }
}

TEST(YDuration, ConvertsWithAndWithoutRounding)
{
    // Each row names the conversion through a member pointer, so one loop covers them all.
    // Rounding goes up from exactly half a unit: 15 of 30 days gives 1 month, and 182 days 12
    // hours is half of 365 days and gives 1 year, but one nanosecond less gives 0. In the last
    // row, adding half a second before dividing would wrap the count to 499999999 and yield 0.
    struct Case
    {
        unsigned long long ns;
        unsigned long long (YDuration::*as)(bool) const;
        bool round;
        unsigned long long expected;
    } cases[] = {
        {1499999999ULL, &YDuration::AsSeconds, false, 1},
        {1500000000ULL, &YDuration::AsSeconds, true, 2},
        {1499999999ULL, &YDuration::AsSeconds, true, 1},
        {15 * NS_PER_DAY, &YDuration::AsMonths, true, 1},
        {14 * NS_PER_DAY + 23 * 3600 * NS_PER_SEC, &YDuration::AsMonths, true, 0},
        {1499ULL, &YDuration::AsMicroseconds, true, 1},
        {1500ULL, &YDuration::AsMicroseconds, true, 2},
        {1999ULL, &YDuration::AsMicroseconds, false, 1},
        {182 * NS_PER_DAY + 12 * 3600 * NS_PER_SEC, &YDuration::AsYears, true, 1},
        {182 * NS_PER_DAY + 12 * 3600 * NS_PER_SEC - 1, &YDuration::AsYears, true, 0},
        {13 * NS_PER_DAY, &YDuration::AsWeeks, false, 1},
        {3 * NS_PER_DAY + 12 * 3600 * NS_PER_SEC, &YDuration::AsDays, true, 4},
        {90 * 60 * NS_PER_SEC, &YDuration::AsHours, true, 2},
        {90 * 60 * NS_PER_SEC, &YDuration::AsHours, false, 1},
        {90 * NS_PER_SEC, &YDuration::AsMinutes, true, 2},
        {2500000ULL, &YDuration::AsMilliseconds, true, 3},
        // Rounding near the top of the range must not wrap to a small number.
        {std::numeric_limits<unsigned long long>::max(), &YDuration::AsSeconds, true,
         18446744074ULL},
    };
    for (const Case& c : cases)
        EXPECT_EQ((YDuration(c.ns).*c.as)(c.round), c.expected) << c.ns << " ns, round " << c.round;
}

TEST(YDuration, SplitsIntoComponents)
{
    // 400 days leaves 35 after the year, then 5 after one 30-day month. Week() is instead the
    // total number of whole weeks, 400 / 7 = 57, and does not fit between Month() and Day().
    const YDuration d = YDuration(6, 400) + YDuration(5, 5);
    EXPECT_EQ(d.Year(), 1U);
    EXPECT_EQ(d.Month(), 1U);
    EXPECT_EQ(d.Day(), 5U);
    EXPECT_EQ(d.Week(), 57U);
    EXPECT_EQ(d.Hour(), 5U);

    const YDuration s(1234567891ULL);
    EXPECT_EQ(s.Second(), 1U);
    EXPECT_EQ(s.Millisecond(), 234U);
    // These three each count from the start of the second, so they overlap: 234 ms, 234567 us and
    // 234567891 ns describe the same fraction and must not be added up.
    EXPECT_EQ(s.Microsecond(), 234567U);
    EXPECT_EQ(s.Nanosecond(), 234567891U);
    EXPECT_EQ(YDuration(4, 61).Minute(), 1U);
    EXPECT_EQ(YDuration(4, 61).Hour(), 1U);
}

TEST(YDuration, ArithmeticAndComparison)
{
    const YDuration one(3, 1), two(3, 2);
    EXPECT_EQ((one + one), two);
    EXPECT_EQ((two - one), one);
    EXPECT_EQ((one - one), YDuration::Zero());
    EXPECT_EQ(one * 3, YDuration(3, 3));
    EXPECT_EQ(YDuration(3, 3) / 2ULL, YDuration(1500000000ULL));
    // Dividing by a duration gives a floating-point ratio, so a zero divisor yields infinity or
    // NaN; dividing by an integer, as above, gives a duration.
    EXPECT_DOUBLE_EQ(YDuration(3, 3) / two, 1.5);
    EXPECT_TRUE(std::isinf(one / YDuration::Zero()));
    EXPECT_TRUE(std::isnan(YDuration::Zero() / YDuration::Zero()));
    EXPECT_TRUE(one < two && two > one && one <= one && one >= one && one != two);
    YDuration acc = one;
    acc += one;
    EXPECT_EQ(acc, two);
    acc -= one;
    EXPECT_EQ(acc, one);
    // The sum wraps modulo 2^64: the maximum plus 2 is 1.
    EXPECT_EQ(YDuration(std::numeric_limits<unsigned long long>::max()) + YDuration(2ULL),
              YDuration(1ULL));
}

TEST(YDuration, SubtractingALargerDurationRaisesAssertion)
{
    const YDuration one(3, 1), two(3, 2);
    try
    {
        (void)(one - two);
        FAIL() << "no error";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_ASSERTION_FAILURE);
        EXPECT_EQ(std::string(e.GetInfo()), "Cannot subtract a duration greater than itself");
        EXPECT_EQ(std::string(e.GetFunction()), "operator-");
    }
    YDuration target = one;
    try
    {
        target -= two;
        FAIL() << "no error";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_ASSERTION_FAILURE);
        EXPECT_EQ(std::string(e.GetFunction()), "operator-=");
    }
    // The failed subtraction must leave its target unchanged, so the check has to come before the
    // value is modified.
    EXPECT_EQ(target, one);
}

TEST(YDuration, ConvertsToCalendarTimeSpan)
{
    const boost::posix_time::time_duration a = YDuration(1, 1999);
    EXPECT_EQ(a.total_microseconds(), 1999);
    // The target type counts microseconds here, so the remaining 999 ns are cut off, not rounded.
    const boost::posix_time::time_duration b = YDuration(1999ULL);
    EXPECT_EQ(b.total_microseconds(), 1);
}

TEST(YPrecise, DifferencesAreNeverNegative)
{
    const YPrecise early(1000), late(5000);
    EXPECT_EQ(late - early, YDuration(4000ULL));
    // Unlike durations, which raise an error here, clock points give zero when the later one is
    // subtracted.
    EXPECT_EQ(early - late, YDuration::Zero());
    EXPECT_EQ(early + YDuration(4000ULL), late);
    EXPECT_TRUE(YPrecise() < early);
    EXPECT_FALSE(YPrecise().IsSet());

    const YPrecise a = YPrecise::Now();
    const YPrecise b = YPrecise::Now();
    EXPECT_TRUE(a.IsSet());
    // Two readings may fall on the same tick, so equality has to be allowed.
    EXPECT_LE(a, b);
}

} // namespace
