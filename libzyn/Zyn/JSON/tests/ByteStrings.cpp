// Texts that are not UTF-8 (a Linux file name is any bytes but "/" and NUL)
// come back from writing and parsing byte for byte, in pure-ASCII JSON.

#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;

bool IsAscii(const std::string& text)
{
    for (unsigned char c : text)
    {
        if (c >= 0x80)
            return false;
    }
    return true;
}

// Writes text with StringifyString and reads it back with the lexer; returns
// an empty text when it came back unchanged in pure ASCII, else what went wrong.
std::string RoundTripFault(const std::string& text)
{
    const YString written = YValue::StringifyString(YString(text));
    if (!IsAscii(written))
        return "not ASCII: " + static_cast<const std::string&>(written);
    if (written.size() < 2 || written.front() != '"')
        return "not a string: " + static_cast<const std::string&>(written);
    const char* cursor = written.c_str() + 1;
    YString read;
    if (!Zyn::JSON::ExtractString(&cursor, read))
        return "refused: " + static_cast<const std::string&>(written);
    if (*cursor != '\0')
        return "trailing text: " + static_cast<const std::string&>(written);
    if (static_cast<const std::string&>(read) != text)
        return "changed: " + static_cast<const std::string&>(written);
    return std::string();
}

// Every string of up to six symbols from an alphabet of ASCII letters, bytes
// that start, continue or cannot appear in UTF-8, and whole two-, three- and
// four-byte characters: the lead bytes meet continuation bytes in every
// arrangement, so valid, cut, overlong and stray sequences all occur. One
// test per first symbol, so that the test runner can spread them out.
const std::vector<std::string>& Alphabet()
{
    static const std::vector<std::string> alphabet = {"a",
                                                      "Z",
                                                      "\x80",
                                                      "\xBF",
                                                      "\xC3",
                                                      "\xE2",
                                                      "\xF0",
                                                      "\xFF",
                                                      "\xC3\xA9",
                                                      "\xE2\x82\xAC",
                                                      "\xF0\x9F\x98\x80"};
    return alphabet;
}

class JSONByteStringsOverAlphabet : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(JSONByteStringsOverAlphabet, EveryShortStringComesBack)
{
    const std::vector<std::string>& alphabet = Alphabet();
    const std::string first = alphabet[GetParam()];
    const std::size_t maxRest = 5;
    std::vector<std::size_t> digits;
    unsigned long long checked = 0;
    unsigned int faults = 0;
    std::string text;
    for (std::size_t length = 0; length <= maxRest; ++length)
    {
        digits.assign(length, 0);
        for (;;)
        {
            text = first;
            for (std::size_t d : digits)
                text += alphabet[d];
            const std::string fault = RoundTripFault(text);
            ++checked;
            if (!fault.empty() && ++faults <= 10)
                ADD_FAILURE() << fault;
            // Next combination, the last symbol counting fastest.
            std::size_t position = length;
            while (position > 0 && ++digits[position - 1] == alphabet.size())
                digits[--position] = 0;
            if (position == 0)
                break;
        }
    }
    EXPECT_EQ(faults, 0u);
    // 1 + 11 + 11^2 + ... + 11^5 strings after the first symbol.
    EXPECT_EQ(checked, 177156ull);
}

INSTANTIATE_TEST_SUITE_P(FirstSymbol, JSONByteStringsOverAlphabet,
                         ::testing::Range<std::size_t>(0, 11));

TEST(JSONByteStrings, EmptyStringComesBack)
{
    EXPECT_EQ(RoundTripFault(std::string()), "");
    EXPECT_EQ(YValue::StringifyString(YString()), YString("\"\""));
}

// Random byte strings (every byte but NUL, with whole UTF-8 characters mixed
// in) as member names and values of an object, through the object's text.
TEST(JSONByteStrings, RandomByteStringsComeBackAsKeysAndValues)
{
    std::mt19937 rng(20261214);
    const auto pick = [&rng](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
    const std::vector<std::string> characters = {"\xC3\xA9",         "\xDF\xBF",
                                                 "\xE2\x82\xAC",     "\xEF\xBF\xBF",
                                                 "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
    for (int i = 0; i < 10000; ++i)
    {
        std::string name;
        for (unsigned int n = pick(40); n > 0; --n)
        {
            if (pick(4) == 0)
                name += characters[pick(static_cast<unsigned int>(characters.size()))];
            else
                name.push_back(static_cast<char>(1 + pick(255)));
        }
        SCOPED_TRACE(::testing::PrintToString(name));
        ASSERT_EQ(RoundTripFault(name), "");

        YObject object;
        object.Set<YString>(YString(name), YString(name + "\xFE"));
        const YString text = object.AsString(false);
        ASSERT_TRUE(IsAscii(text)) << text;
        const YObject parsed(text);
        ASSERT_EQ(parsed.Size(), 1u) << text;
        const auto& member = *parsed.GetMembers().begin();
        EXPECT_EQ(static_cast<const std::string&>(member.first), name);
        EXPECT_EQ(static_cast<const std::string&>(member.second->AsString()), name + "\xFE");
    }
}

} // namespace
