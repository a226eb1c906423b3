/*
 * Pins the exact text that the display helpers give for counts, sizes, letter case, quotes, type
 * names, XML names and paths. Most tests walk a table of inputs and expected strings, so a change
 * of format shows up as failing rows. Integer grouping is also compared with Python's own
 * formatting over random values, which needs a working Python at run time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/Util/Display.h"

#include "ZynTest/RunProgram.h"

using Zyn::YString;
namespace U = Zyn::Util;

namespace DisplayTestNs
{
namespace Inner
{
class Widget
{
public:
    // The virtual destructor makes the class polymorphic, so typeid on a dereferenced base pointer
    // gives the derived type.
    virtual ~Widget() = default;
};
class DerivedWidget : public Widget
{
};
} // namespace Inner
} // namespace DisplayTestNs

TEST(ConvertToDisplayCount, GroupsIntegerCountsInThrees)
{
    struct Case
    {
        unsigned long long count;
        const char* expected;
    } cases[] = {{0, "0"},
                 {999, "999"},
                 {1000, "1,000"},
                 {12345, "12,345"},
                 {1234567, "1,234,567"},
                 {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (const Case& c : cases)
        EXPECT_EQ(U::ConvertToDisplayCount(c.count), c.expected) << c.count;
}

TEST(ConvertToDisplayCount, GroupsDoublesAndCutsTheirDecimals)
{
    // Decimals are cut, not rounded: 999.999 with 2 gives 999.99, not 1,000.00. A whole value such
    // as 1024.0 shows none, yet 0.1 is padded to 0.10. The sign takes no part in the grouping, so
    // -123 gets no comma, and 1e20 lies beyond what a 64-bit integer holds.
    struct Case
    {
        double value;
        unsigned int decimals;
        const char* expected;
    } cases[] = {{1234.5678, 2, "1,234.56"},
                 {1234.5, 0, "1,234"},
                 {-1234.5, 1, "-1,234.5"},
                 {-123, 0, "-123"},
                 {-123456.25, 2, "-123,456.25"},
                 {999.999, 2, "999.99"},
                 {1024.0, 2, "1,024"},
                 {0.1, 2, "0.10"},
                 {1e20, 0, "100,000,000,000,000,000,000"},
                 {1.5e-05, 2, "0.00"}};
    for (const Case& c : cases)
        EXPECT_EQ(U::ConvertToDisplayCount(c.value, c.decimals), c.expected) << c.value;
}

// Python's own thousands grouping on random integers.
TEST(ConvertToDisplayCount, AgreesWithPythonGrouping)
{
    std::mt19937_64 random(7);
    std::vector<unsigned long long> values;
    std::ostringstream input;
    for (int i = 0; i < 1000; ++i)
    {
        // An unshifted 64-bit draw mostly has 19 or 20 digits; the random shift of 0 to 63 bits
        // gives shorter numbers their share.
        const unsigned long long value = random() >> (random() % 64);
        values.push_back(value);
        input << value << '\n';
    }
    const std::vector<std::string> expected = ZynTest::Lines(ZynTest::RunPython(
        "import sys\nprint('\\n'.join('{:,}'.format(int(l)) for l in sys.stdin.read().split()))",
        input.str()));
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(U::ConvertToDisplayCount(values[i]), expected[i]);
}

TEST(ConvertToDisplaySize, PicksPowerOfTwoUnitsAndCutsDecimals)
{
    // Cutting keeps a size just below a threshold in the smaller unit: 1048575 / 1024 is 1023.999,
    // shown as 1,023.99 kB. TB is the largest unit, so 2^50 reads 1,024 TB. The last row expects
    // 16,777,216 although the exact quotient is slightly less: the nearest double to 2^64 - 1 is
    // 2^64, and 2^64 / 2^40 is 2^24.
    struct Case
    {
        unsigned long long size;
        unsigned int decimals;
        const char* expected;
    } cases[] = {
        {0, 1, "0 B"},
        {1023, 1, "1,023 B"},
        {1024, 1, "1 kB"},
        {1536, 1, "1.5 kB"},
        {1048575, 2, "1,023.99 kB"},
        {1048576, 2, "1 MB"},
        {1073741823, 1, "1,023.9 MB"},
        {1073741824, 1, "1 GB"},
        {1099511627776ull, 1, "1 TB"},
        {1ull << 50, 1, "1,024 TB"},
        {18446744073709551615ull, 0, "16,777,216 TB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U::ConvertToDisplaySize(c.size, c.decimals), c.expected) << c.size;

    // Other integer types widen with their sign and read as unsigned.
    EXPECT_EQ(U::ConvertToDisplaySize(1536, 1), "1.5 kB");
    EXPECT_EQ(U::ConvertToDisplaySize(-1, 0), "16,777,216 TB");
}

TEST(ConvertToDisplaySize, DoubleSizesTestThresholdsFromTheTop)
{
    // -5000 is below every threshold, so it stays in bytes although its magnitude exceeds 1024.
    // Fractions survive in the byte unit too, as 1023.75 shows.
    struct Case
    {
        double size;
        unsigned int decimals;
        const char* expected;
    } cases[] = {{0.0, 2, "0 B"},
                 {1023.75, 2, "1,023.75 B"},
                 {1536.0, 2, "1.5 kB"},
                 {-5000.0, 0, "-5,000 B"},
                 {3.5 * 1048576.0, 2, "3.5 MB"},
                 {1099511627776.0 * 2048, 0, "2,048 TB"}};
    for (const Case& c : cases)
        EXPECT_EQ(U::ConvertToDisplaySize(c.size, c.decimals), c.expected) << c.size;
}

TEST(DisplayCaseChanges, TouchOnlyAsciiLetters)
{
    const YString accented("h\xC3\xA9llo W\xC3\x89RLD 1-_");
    EXPECT_EQ(U::Upperify(accented), "H\xC3\xA9LLO W\xC3\x89RLD 1-_");
    EXPECT_EQ(U::Lowerify(accented), "h\xC3\xA9llo w\xC3\x89rld 1-_");
    EXPECT_EQ(U::Upperify(accented).GetLength(), accented.GetLength());

    // A letter is raised at the start and after a space; a tab or an underscore starts no new
    // word. When the text opens with a non-ASCII character, the letter after it stays small.
    struct Case
    {
        const char* text;
        const char* expected;
    } camel[] = {{"hello wORLD", "Hello World"},
                 {"ZYN_EXC", "Zyn_exc"},
                 {"", ""},
                 {"one\ttWO", "One\ttwo"},
                 {"  a  b", "  A  B"},
                 {"CRITICAL", "Critical"},
                 {"x", "X"},
                 {"\xC3\xA9t\xC3\xA9 ABC", "\xC3\xA9t\xC3\xA9 Abc"}};
    for (const auto& c : camel)
        EXPECT_EQ(U::Camelify(c.text), c.expected) << c.text;
}

TEST(QuotifyEx, EnclosesWithoutDoublingQuotes)
{
    // Only a missing quote is added at either end. A lone quote counts as both ends and stays as
    // it is, while quotes of another kind are plain text and get enclosed.
    struct Case
    {
        const char* text;
        char quote;
        const char* expected;
    } cases[] = {
        {"", '\'', "''"},
        {"abc", '\'', "'abc'"},
        {"'abc'", '\'', "'abc'"},
        {"abc'", '\'', "'abc'"},
        {"'abc", '\'', "'abc'"},
        {"'", '\'', "'"},
        {"h\xC3\xA9'", '\'', "'h\xC3\xA9'"},
        {"a b", '"', "\"a b\""},
        {"'x'", '"', "\"'x'\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U::QuotifyEx(c.text, c.quote), c.expected) << c.text;
}

TEST(DisplayClassNames, DemangleAndCutAtTheFirstBlank)
{
    EXPECT_EQ(U::ParseTypeName(typeid(int)), "int");
    EXPECT_EQ(U::GetClassNameFromTypeInfo(typeid(DisplayTestNs::Inner::Widget)),
              "DisplayTestNs::Inner::Widget");
    EXPECT_EQ(U::ParseTypeName(typeid(Zyn::Memory::YHeap<char>)),
              "Zyn::Memory::YHeap<char, std::allocator<unsigned char> >");
    // The cut at the first blank falls inside the template arguments here and inside the built-in
    // name below, so neither result is the full type name.
    EXPECT_EQ(U::GetClassNameFromTypeInfo(typeid(Zyn::Memory::YHeap<char>)),
              "Zyn::Memory::YHeap<char,");
    EXPECT_EQ(U::GetClassNameFromTypeInfo(typeid(unsigned long)), "unsigned");

    // The dynamic type of a polymorphic object.
    std::unique_ptr<DisplayTestNs::Inner::Widget> widget(new DisplayTestNs::Inner::DerivedWidget);
    EXPECT_EQ(U::GetClassNameFromTypeInfo(typeid(*widget)), "DisplayTestNs::Inner::DerivedWidget");
}

TEST(SanitizeXmlString, ReplacesSeparatorsAndSpellsDigits)
{
    // In the first row each brace, the dash and the dot become underscores, and 1 and 2 become One
    // and Two. Non-ASCII bytes pass unchanged; the split literal keeps the 9 out of the hex escape
    // before it.
    struct Case
    {
        const char* text;
        const char* expected;
    } cases[] = {{"{a-1.2}", "_a_One_Two_"},
                 {"2016-06:30", "TwoZeroOneSix_ZeroSix_ThreeZero"},
                 {"", ""},
                 {"plain_Name", "plain_Name"},
                 {"a b\xC3\xA9"
                  "9",
                  "a_b\xC3\xA9Nine"},
                 {"0123456789", "ZeroOneTwoThreeFourFiveSixSevenEightNine"}};
    for (const Case& c : cases)
        EXPECT_EQ(U::SanitizeXmlString(c.text), c.expected) << c.text;
}

TEST(DisplayVolumePaths, TheVolumeIsTheRoot)
{
    EXPECT_EQ(U::GetVolumeFromPath("/Users/a"), "/");
    EXPECT_EQ(U::GetVolumeFromPath(""), "/");
    // Only one leading slash is removed: //x keeps its second one, and a relative path comes back
    // whole.
    struct Case
    {
        const char* path;
        const char* expected;
    } cases[] = {{"/", ""},        {"/Users/a", "Users/a"}, {"", ""},
                 {"file", "file"}, {"rel/dir", "rel/dir"},  {"//x", "/x"}};
    for (const Case& c : cases)
        EXPECT_EQ(U::RemoveVolumeFromPath(c.path), c.expected) << c.path;
}
