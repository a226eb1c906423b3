/*
 * Checks the conversions between text and signed 64-bit, double and unsigned short values, with
 * tables of literal cases and with Python as the reference for floating point. The Python scripts
 * print each double as its 64-bit pattern next to its text, so the C++ side can compare or rebuild
 * the exact value without a second decimal conversion in between. Both scripts seed their
 * generator, so the random inputs repeat from run to run. Expected failures go through
 * ZynTest::ExpectYError, which hands back the fields of the error for comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Util/Numbers.h"

#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using Zyn::YString;
using Zyn::Util::NumberToString;
using Zyn::Util::StringToNumber;

// The number forms the agent reads from its configuration and writes into it:
// signed 64-bit and floating-point text, and 16-bit numbers such as the port.
namespace
{
std::uint64_t Bits(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(NumberText, ReadsSigned64BitNumbers)
{
    // A 0x prefix selects hex without the flag, so "0x1F" gives 1 * 16 + 15 = 31, the same as "1f"
    // with the flag set. White space around the number is accepted even in strict mode.
    const struct
    {
        const char* text;
        bool hex;
        // When set, other characters after the number are an error; when clear, reading stops at
        // them and "12abc" gives 12.
        bool strict;
        long long expected;
    } cases[] = {
        {" 42 ", false, false, 42},
        {"0x1F", false, false, 31},
        {"0X1f", false, true, 31},
        {"1f", true, false, 31},
        {"12abc", false, false, 12},
        {"-17", false, true, -17},
        {"+17", false, true, 17},
        {"\t-0\n", false, true, 0},
        {"9223372036854775807", false, true, std::numeric_limits<long long>::max()},
        {"-9223372036854775808", false, true, std::numeric_limits<long long>::min()},
        {"0x7fffffffffffffff", false, true, std::numeric_limits<long long>::max()},
        // A sign keeps the text decimal: "-0" and then characters that are ignored.
        {"-0x10", false, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, StringToNumber<long long>(c.text, c.hex, c.strict)) << c.text;

    // Values one beyond either end of the 64-bit range fail even without strict, rather than being
    // clamped or wrapped. In "- 5" the blank separates the sign from its digits, so no number is
    // found.
    const struct
    {
        const char* text;
        bool strict;
    } failures[] = {{"abc", false},
                    {"", false},
                    {"12abc", true},
                    {" 12 x", true},
                    {"9223372036854775808", false},
                    {"-9223372036854775809", false},
                    {"- 5", false}};
    for (const auto& f : failures)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError(
            [&] { (void)StringToNumber<long long>(f.text, false, f.strict); });
        EXPECT_EQ(Zyn::ZYNERR_PARSE_FAILURE, e.code) << f.text;
        EXPECT_EQ(15u, e.mask);
        // The error carries the text as the caller passed it: " 12 x" keeps its leading blank.
        EXPECT_EQ(f.text, e.info);
    }
}

TEST(NumberText, ReadsFloatingPointTextAsPythonDoes)
{
    // Python's float() rounds correctly; the same texts must give the same bits.
    const std::string script = R"(
import random, struct
r = random.Random(1214)
texts = ['0', '-0.0', '1e-5', '2.5e3', '.5', '5.', '1E+308', '4.9e-324', '0.1', '123456789012345678901234567890']
for _ in range(1000):
    kind = r.randrange(3)
    if kind == 0:
        texts.append(repr(r.uniform(-1e6, 1e6)))
    elif kind == 1:
        texts.append('%.17g' % struct.unpack('<d', struct.pack('<Q', r.getrandbits(63)))[0])
    else:
        texts.append('%d.%de%d' % (r.randrange(10**9), r.randrange(10**9), r.randrange(-290, 290)))
for t in texts:
    if t in ('inf', 'nan', '-inf'):
        continue
    print(t, struct.unpack('<Q', struct.pack('<d', float(t)))[0])
)";
    // getrandbits(63) leaves the sign bit clear but can set all exponent bits, which prints as inf
    // or nan; the script drops those texts.
    const std::string output = ZynTest::RunPython(script);
    unsigned int checked = 0;
    for (const std::string& line : ZynTest::Lines(output))
    {
        std::istringstream fields(line);
        std::string text;
        std::uint64_t bits = 0;
        fields >> text >> bits;
        // The added blanks test trimming together with strict mode. The comparison is on bits, so
        // a result that is off by one in the last place fails.
        ASSERT_EQ(bits, Bits(StringToNumber<double>(" " + text + " ", false, true))) << text;
        ++checked;
    }
    // The script makes 10 fixed and 1000 random texts, so at most nine may have been dropped.
    // Without this check, empty output would pass.
    EXPECT_GT(checked, 1000u);

    EXPECT_EQ(2.5, StringToNumber<double>("2.5 seconds"));
    // "0x" and the hex flag reach a floating-point number only as the stream's
    // base flag, which its extraction does not use: the digits read as decimal.
    EXPECT_EQ(10.0, StringToNumber<double>("0x10"));
    // Once the prefix is skipped, "1A" is read as decimal: 1, then the A ends the number.
    EXPECT_EQ(1.0, StringToNumber<double>("0x1A"));
    EXPECT_EQ(1.5, StringToNumber<double>("1.5", true, true));
    EXPECT_EQ(Zyn::ZYNERR_PARSE_FAILURE, ZynTest::ExpectYError([] {
                                             (void)StringToNumber<double>("2.5 seconds", false,
                                                                          true);
                                         }).code);
    EXPECT_EQ(Zyn::ZYNERR_PARSE_FAILURE,
              ZynTest::ExpectYError([] { (void)StringToNumber<double>("x1.5"); }).code);
}

TEST(NumberText, WritesSixteenBitAndFloatingPointNumbers)
{
    // Hex output has four digits because the type has 16 bits: 5120 = 1 * 4096 + 4 * 256 is
    // 0x1400, and 10 is padded to 0x000a.
    const struct
    {
        unsigned short value;
        const char* decimal;
        const char* hex;
    } cases[] = {{5120, "5120", "0x1400"},
                 {0, "0", "0x0000"},
                 {10, "10", "0x000a"},
                 {65535, "65535", "0xffff"}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(YString(c.decimal), NumberToString<unsigned short>(c.value, false));
        EXPECT_EQ(YString(c.hex), NumberToString<unsigned short>(c.value, true));
        // The written prefix is enough to read the hex text back, so the hex flag is not passed.
        EXPECT_EQ(c.value, StringToNumber<unsigned short>(NumberToString(c.value, true)));
    }

    // The default floating-point form is C's "%g": six significant digits.
    const std::string script = R"(
import random, struct
r = random.Random(20261214)
values = [0.0, -0.0, 0.5, 1234567.0, 1e-5, 123456.5, 1e100, -2.5e-300]
values += [r.uniform(-1e7, 1e7) for _ in range(300)]
values += [struct.unpack('<d', struct.pack('<Q', r.getrandbits(62)))[0] for _ in range(300)]
for v in values:
    print(struct.unpack('<Q', struct.pack('<d', v))[0], '%g' % v)
)";
    // getrandbits(62) also clears the top exponent bit, so these values stay below 2 and are never
    // inf or nan; no filter is needed here.
    for (const std::string& line : ZynTest::Lines(ZynTest::RunPython(script)))
    {
        std::istringstream fields(line);
        std::uint64_t bits = 0;
        std::string expected;
        fields >> bits >> expected;
        double value = 0;
        // Rebuilding the double from its bits gives exactly the value Python formatted, so a
        // mismatch can only come from the writing side.
        std::memcpy(&value, &bits, sizeof value);
        ASSERT_EQ(YString(expected), NumberToString<double>(value, false)) << line;
    }
}
} // namespace
