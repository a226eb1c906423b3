// Checks YString's character positions against Python's view of the same
// UTF-8 text (len, str.find, slicing) on generated multi-byte strings.
#include "Zyn/String/YString.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "ZynTest/RunProgram.h"

namespace
{

using Zyn::YString;

// Each argument is text:needle:start:count with both strings in hex, and yields one line of six
// fields, where '-' stands for an empty string so that splitting on blanks still finds six. For
// 61c3a9:c3a9:1:1 the line is 2 1 c3a9 61 c3a9 c3a9. Without max(0, ...) a count of 3 on a text of
// 2 would give index -1, which Python counts from the end, returning one character instead of the
// whole text.
const char* const kOracle = R"PY(
import sys
for arg in sys.argv[1:]:
    text, what, start, count = arg.split(':')
    s = bytes.fromhex(text).decode('utf-8')
    w = bytes.fromhex(what).decode('utf-8')
    start, count = int(start), int(count)
    hx = lambda t: t.encode('utf-8').hex() or '-'
    print(len(s), s.find(w, start), hx(s[start:start + count]), hx(s[:count]),
          hx(s[max(0, len(s) - count):]), hx(s[start:]))
)PY";

// A '-' stands for the empty key in both directions, since the test reads tokens and would skip a
// blank line.
const char* const kSortScript = R"PY(
import sys
keys = [b'' if line.strip() == '-' else bytes.fromhex(line.strip()) for line in sys.stdin]
for key in sorted(keys):
    print(key.hex() or '-')
)PY";

// Lowercase, to match Python's hex(). The loop variable is unsigned because a negative char would
// shift to a negative index; 0xC3 gives digits[12] and digits[3], so c3.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out.empty() ? "-" : out;
}

TEST(YStringPython, PositionsAgreeWithPythonOnMultiByteText)
{
    // Entries take one to four bytes, so byte offsets and character positions soon drift apart.
    const char* const alphabet[] = {"a",
                                    "b",
                                    "Z",
                                    "\xC3\xA9",
                                    "\xC3\x9F",
                                    "\xE2\x82\xAC",
                                    "\xE4\xB8\xAD",
                                    "\xF0\x9F\x98\x80",
                                    "\xF0\x90\x8D\x88"};
    // A fixed seed with plain modulo repeats the same cases on every run; a standard distribution
    // could differ between libraries.
    std::mt19937 random(20240521);
    auto pick = [&](unsigned int n) { return static_cast<unsigned int>(random() % n); };

    struct Case
    {
        YString text;
        YString what;
        unsigned int start;
        unsigned int count;
    };
    std::vector<Case> cases;
    std::vector<std::string> args;
    for (int i = 0; i < 400; ++i)
    {
        std::vector<std::string> chars;
        const unsigned int length = 1 + pick(24);
        for (unsigned int k = 0; k < length; ++k)
            chars.push_back(alphabet[pick(sizeof alphabet / sizeof *alphabet)]);
        std::string text;
        for (const std::string& c : chars)
            text += c;
        // Mostly a piece of the text itself, sometimes a short random needle.
        std::string what;
        // from lies inside the text, so the first step finds a character, and steps past the end
        // add nothing. With length 5, from 4 and span 3 the needle is chars[4] alone.
        const unsigned int from = pick(length);
        const unsigned int span = 1 + pick(3);
        for (unsigned int k = 0; k < span; ++k)
            what += (i % 4 == 0) ? alphabet[pick(sizeof alphabet / sizeof *alphabet)]
                                 : (from + k < length ? chars[from + k] : std::string());
        if (what.empty())
            what = "a";
        // start stays inside the text while count runs from 0 to length + 2, so empty and overlong
        // requests both occur.
        const unsigned int start = pick(length);
        const unsigned int count = pick(length + 3);
        cases.push_back({YString(text), YString(what), start, count});
        args.push_back(Hex(text)
                           .append(":")
                           .append(Hex(what))
                           .append(":")
                           .append(std::to_string(start))
                           .append(":")
                           .append(std::to_string(count)));
        if (args.back().find("-") != std::string::npos)
            FAIL() << "generator produced an empty piece";
    }

    std::string output;
    ASSERT_NO_THROW(output = ZynTest::RunPython(kOracle, std::string(), args)) << "python3 failed";
    std::istringstream lines(output);
    for (const Case& c : cases)
    {
        long long length = 0;
        long long found = 0;
        std::string mid;
        std::string left;
        std::string right;
        std::string tail;
        // Results are matched to cases by order alone, so a missing field has to end the test.
        ASSERT_TRUE(lines >> length >> found >> mid >> left >> right >> tail);
        SCOPED_TRACE(Hex(c.text) + " / " + Hex(c.what) + " start " + std::to_string(c.start) +
                     " count " + std::to_string(c.count));
        EXPECT_EQ(c.text.GetLength(), static_cast<unsigned int>(length));
        // Python reports a missing needle as -1, which is why found is signed.
        const unsigned int expectedFind =
            found < 0 ? YString::NoPos : static_cast<unsigned int>(found);
        EXPECT_EQ(c.text.Find(c.what.c_str(), c.start), expectedFind);
        EXPECT_EQ(Hex(c.text.Mid(c.start, c.count)), mid);
        EXPECT_EQ(Hex(c.text.Mid(c.start)), tail);
        EXPECT_EQ(Hex(c.text.Left(c.count)), left);
        EXPECT_EQ(Hex(c.text.Right(c.count)), right);
        // A cut at character start must agree with Python's slice s[start:].
        YString trimmed(c.text);
        trimmed.TrimLeft(c.start);
        EXPECT_EQ(Hex(trimmed), tail);
    }
}

// Maps keyed by YString (JSON members, profiles) keep their keys in Python's
// order of the same bytes: unsigned, a prefix first. The keys share prefixes,
// hold bytes from 0x80 up and inner NULs, and differ in their first byte or
// only later, the two ways the comparison decides.
TEST(YStringPython, MapKeysKeepPythonsByteOrder)
{
    const char pieces[] = {'a', 'b', '\x7F', '\x80', '\xC3', '\xFF', '\0', ' '};
    std::mt19937 random(20261215);
    std::map<YString, int> keys;
    std::set<std::string> distinct;
    std::string input;
    for (int i = 0; i < 3000; ++i)
    {
        std::string key;
        for (unsigned int n = random() % 7; n > 0; --n)
            key.push_back(pieces[random() % sizeof pieces]);
        // Built with an explicit length, as a key may hold a NUL that would end a C string.
        const YString text(key.data(), key.size());
        keys[text] = i;
        // A repeated key just overwrites its map value, so Python gets each distinct key once.
        if (distinct.insert(text).second)
            input += Hex(text) + "\n";
    }
    // A comparison that stopped at a NUL would merge distinct keys and leave the map smaller than
    // the set.
    ASSERT_EQ(keys.size(), distinct.size());
    std::string output;
    ASSERT_NO_THROW(output = ZynTest::RunPython(kSortScript, input)) << "python3 failed";
    std::istringstream lines(output);
    for (const auto& key : keys)
    {
        std::string expected;
        ASSERT_TRUE(lines >> expected);
        EXPECT_EQ(Hex(key.first), expected);
    }
}

} // namespace
