/*
 * Pins down NumberToString, StringToNumber and DoubleToString with tables of literal values:
 * padding by type width, range limits, refused text, truth values and the cutting of decimals. The
 * last test compares DoubleToString with Python's decimal module on 2000 random values. These go
 * to the script on its standard input, and the answers come back one line per value, matched by
 * position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Util/Numbers.h"

#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using Zyn::YString;
using Zyn::Util::DoubleToString;
using Zyn::Util::NumberToString;
using Zyn::Util::StringToNumber;

TEST(NumberToString, WritesDecimalAndZeroPaddedHexByTypeWidth)
{
    // The padding is two hex digits per byte of the argument's type, so the literal's suffix
    // decides the expected length: 255u gives eight digits and 255ull sixteen. The 255ul line
    // expects a platform where long has 64 bits.
    EXPECT_EQ(NumberToString(255u, true), "0x000000ff");
    EXPECT_EQ(NumberToString(255ull, true), "0x00000000000000ff");
    EXPECT_EQ(NumberToString(255ul, true), "0x00000000000000ff");
    EXPECT_EQ(NumberToString(static_cast<unsigned short>(7), true), "0x0007");
    // Negative numbers appear in hex as their two's complement pattern at the width of the type,
    // without a minus sign.
    EXPECT_EQ(NumberToString(-1, true), "0xffffffff");
    EXPECT_EQ(NumberToString(-1ll, true), "0xffffffffffffffff");
    EXPECT_EQ(NumberToString(0u, false), "0");
    EXPECT_EQ(NumberToString(-42, false), "-42");
    EXPECT_EQ(NumberToString(18446744073709551615ull, false), "18446744073709551615");
    // Doubles are written with six significant digits, so 1234567 loses its last digit and
    // switches to exponent form.
    EXPECT_EQ(NumberToString(1234567.0, false), "1.23457e+06");
    EXPECT_EQ(NumberToString(0.5, false), "0.5");
    // The hex flag gives a double only the width and the fill.
    EXPECT_EQ(NumberToString(1.5, true), "0x00000000000001.5");
}

TEST(StringToNumber, ParsesTrimmedDecimalAndHexText)
{
    // The two "1f" rows differ only in the hex flag: with it the text is 31, without it the number
    // ends at the f and gives 1. White space around the number, line ends included, is accepted
    // even when whole is set.
    struct Case
    {
        const char* text;
        bool hex;
        bool whole;
        unsigned int expected;
    } cases[] = {
        {" 42 ", false, false, 42},
        {"0X1f", false, false, 31},
        {"0x1F", false, true, 31},
        {"1f", true, false, 31},
        {"1f", false, false, 1},
        {"12abc", false, false, 12},
        {"\t\r\n7\n", false, true, 7},
        {"4294967295", false, true, 4294967295u},
        {"0xffffffff", false, false, 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringToNumber<unsigned int>(c.text, c.hex, c.whole), c.expected) << c.text;

    // The ends of the ranges must still be accepted; the next test covers values beyond them.
    EXPECT_EQ(StringToNumber<unsigned short>("65535"), 65535);
    EXPECT_EQ(StringToNumber<long long>("-9223372036854775808"),
              std::numeric_limits<long long>::min());
    EXPECT_EQ(StringToNumber<unsigned long long>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_DOUBLE_EQ(StringToNumber<double>(" 2.5e3 "), 2500.0);
    EXPECT_EQ(StringToNumber<int>("-17"), -17);
}

TEST(StringToNumber, FailsWithParseFailureCarryingTheCallersText)
{
    // whole is set just where trailing characters are the reason to fail: "1f" and " 12 x" would
    // otherwise read as 1 and 12. "0x" and "0xg" fail without it, because no hex digit follows the
    // prefix.
    struct Case
    {
        const char* text;
        bool whole;
    } cases[] = {{"", false},  {"   ", false},        {"0x", false},   {"abc", false},
                 {"1f", true}, {"4294967296", false}, {" 12 x", true}, {"0xg", false}};
    for (const Case& c : cases)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError(
            [&] { (void)StringToNumber<unsigned int>(c.text, false, c.whole); });
        EXPECT_EQ(e.code, Zyn::ZYNERR_PARSE_FAILURE) << c.text;
        // The place of the error is part of what is expected, so moving or renaming StringToNumber
        // means changing these two lines.
        EXPECT_EQ(e.file, "libzyn/Zyn/Util/Numbers");
        EXPECT_EQ(e.function, "StringToNumber");
        // For the empty text find() returns 0, so this check holds there whatever the summary
        // says.
        EXPECT_NE(e.summary.find(c.text), std::string::npos) << e.summary;
    }
    // The range of the requested type counts: 70000 exceeds 65535, and 2147483648 is one more than
    // the largest int.
    EXPECT_EQ(ZynTest::ExpectYError([] { (void)StringToNumber<unsigned short>("70000"); }).code,
              Zyn::ZYNERR_PARSE_FAILURE);
    EXPECT_EQ(ZynTest::ExpectYError([] { (void)StringToNumber<int>("2147483648"); }).code,
              Zyn::ZYNERR_PARSE_FAILURE);
}

TEST(StringToNumber, NegativeTextIsRefusedForUnsignedTypes)
{
    // A setting such as a size or a port must not wrap to a huge value.
    for (const char* text : {"-1", " -1 ", "-0", "-18446744073709551615", "0x-1"})
    {
        // The sign itself is refused, not just a negative value, hence "-0". Modulo 2^64,
        // "-18446744073709551615" would wrap to a harmless-looking 1, and "0x-1" has its sign
        // behind the prefix, where a look at the first character would miss it.
        SCOPED_TRACE(text);
        EXPECT_EQ(ZynTest::ExpectYError([&] { (void)StringToNumber<unsigned short>(text); }).code,
                  Zyn::ZYNERR_PARSE_FAILURE);
        EXPECT_EQ(ZynTest::ExpectYError([&] { (void)StringToNumber<unsigned int>(text); }).code,
                  Zyn::ZYNERR_PARSE_FAILURE);
        EXPECT_EQ(ZynTest::ExpectYError([&] { (void)StringToNumber<unsigned long>(text); }).code,
                  Zyn::ZYNERR_PARSE_FAILURE);
        EXPECT_EQ(
            ZynTest::ExpectYError([&] { (void)StringToNumber<unsigned long long>(text); }).code,
            Zyn::ZYNERR_PARSE_FAILURE);
    }
    // Signed types keep their negative values.
    EXPECT_EQ(StringToNumber<long>("-1"), -1L);
    // With the prefix skipped, the remaining "-1" is read in base 16 and keeps its sign.
    EXPECT_EQ(StringToNumber<int>("0x-1", false, false), -1);
}

TEST(StringToNumber, DecidesTruthValuesByTheirFirstCharacter)
{
    // Without whole, the first character after trimming decides alone, so "tomato" is true like
    // "true" and "10" is true like "1". With whole, the text must be that one character, and even
    // "true" is refused.
    struct Case
    {
        const char* text;
        bool whole;
        int expected; // -1: fails
    } cases[] = {
        {"TRUE", false, 1},   {"yes", false, 1},    {"y", false, 1},     {"1", false, 1},
        {"tomato", false, 1}, {" true ", false, 1}, {"false", false, 0}, {"No", false, 0},
        {"0", false, 0},      {"10", false, 1},     {"on", false, -1},   {"off", false, -1},
        {"2", false, -1},     {"", false, -1},      {"  ", false, -1},   {"T", true, 1},
        {"f", true, 0},       {"Y", true, 1},       {"n", true, 0},      {"1", true, 1},
        {"0", true, 0},       {" N ", true, 0},     {"true", true, -1},  {"no", true, -1},
        {"", true, -1},
    };
    for (const Case& c : cases)
    {
        if (c.expected < 0)
        {
            const ZynTest::CaughtError e =
                ZynTest::ExpectYError([&] { (void)StringToNumber<bool>(c.text, false, c.whole); });
            EXPECT_EQ(e.code, Zyn::ZYNERR_PARSE_FAILURE) << c.text;
        }
        else
        {
            EXPECT_EQ(StringToNumber<bool>(c.text, false, c.whole), c.expected == 1) << c.text;
            // The hex flag must make no difference to a truth value.
            EXPECT_EQ(StringToNumber<bool>(c.text, true, c.whole), c.expected == 1) << c.text;
        }
    }
}

TEST(DoubleToString, CutsTheEighteenDigitFormWithoutRounding)
{
    // The value is written with 18 significant digits and then cut, so 3.999 with no decimals
    // gives 3 where rounding would give 4. Digits are not padded: 1.5 stays "1.5" at two decimals,
    // while 0.1 gives "0.10" because its 18-digit form is 0.100000000000000006. The sign survives
    // the cut, as in "-0".
    struct Case
    {
        double value;
        unsigned int decimals;
        const char* expected;
    } cases[] = {
        {1.5, 2, "1.5"},
        {0.1, 2, "0.10"},
        {2.675, 2, "2.67"},
        {3.999, 0, "3"},
        {1024.0, 2, "1024"},
        {-0.5, 0, "-0"},
        {0.1, 0, "0"},
        {0.1, 25, "0.100000000000000006"},
        {-1234.5, 1, "-1234.5"},
        {123456789012345678.0, 2, "123456789012345680"},
        // Magnitudes whose general form has an exponent come out as plain decimals.
        {1.5e-05, 2, "0.00"},
        {1.5e-05, 7, "0.0000150"},
        {-2e-9, 3, "-0.000"},
        {1e20, 2, "100000000000000000000"},
        {1e18, 0, "1000000000000000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DoubleToString(c.value, c.decimals), c.expected) << c.value << " " << c.decimals;
}

// Checks the cut against Python's decimal arithmetic on random values.
TEST(DoubleToString, AgreesWithPythonDecimalTruncation)
{
    // The seed is fixed, but distributions may give different values in different standard
    // libraries, so the expected texts are computed in each run instead of being stored.
    std::mt19937_64 random(20240501);
    std::ostringstream input;
    std::vector<std::pair<double, unsigned int>> values;
    for (int i = 0; i < 2000; ++i)
    {
        // The exponent runs from -3 to 13, so the range of the value is between 0.001 and 10^13 on
        // either side of zero.
        const double magnitude = std::pow(10.0, static_cast<double>(random() % 17) - 3.0);
        double value = std::uniform_real_distribution<double>(-magnitude, magnitude)(random);
        // Every seventh value is made whole, which '%.18g' prints without a decimal point; the
        // script then takes its branch with k = 0.
        if (i % 7 == 0)
            value = std::round(value);
        const unsigned int decimals = static_cast<unsigned int>(random() % 6);
        values.emplace_back(value, decimals);
        // A hexadecimal float carries the exact binary value, so both sides start from the same
        // double.
        input << std::hexfloat << value << ' ' << decimals << '\n';
    }
    // k is the smaller of the requested decimals and those present in the 18-digit text, so 1.5
    // with n = 3 stays 1.5. ROUND_DOWN cuts towards zero, for negative values too.
    const std::string script = R"(
import sys
from decimal import Decimal, ROUND_DOWN
out = []
for line in sys.stdin.read().splitlines():
    h, n = line.split()
    x = float.fromhex(h)
    n = int(n)
    s = '%.18g' % x
    k = min(n, len(s.split('.')[1])) if '.' in s else 0
    d = Decimal(s).quantize(Decimal(1).scaleb(-k), rounding=ROUND_DOWN)
    out.append(format(d, 'f'))
print('\n'.join(out))
)";
    const std::vector<std::string> expected =
        ZynTest::Lines(ZynTest::RunPython(script, input.str()));
    // This must stop the test: the loop indexes expected by the position in values and would run
    // past its end if the script printed fewer lines.
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(DoubleToString(values[i].first, values[i].second), expected[i])
            << std::hexfloat << values[i].first << " " << values[i].second;
}
