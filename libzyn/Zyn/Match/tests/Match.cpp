/*
 * Checks text matching by type, through tables of pattern, text and expected answer, and the
 * descriptor's JSON and log forms. Matches builds a new descriptor for each call, so the tests
 * about reusing one make their own and pass it to Check. Glob is also compared with the C
 * library's fnmatch on random input, where Escaped rewrites the pattern for Glob and Upper finds
 * the pairs to leave out. The tests share no state, so they can run in any order or alone.
 */
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Match/ExactDescriptor.h"
#include "Zyn/Match/GlobDescriptor.h"
#include "Zyn/Match/Match.h"
#include "Zyn/Util/Convert.h"

#include "ZynTest/ExpectYError.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::Match::Descriptor;

using ZynTest::CatchYError;
using ZynTest::CaughtError;

// Nothing a descriptor may keep from an earlier match reaches the next call, since each call makes
// its own. Errors from Check pass through, which lets CatchYError wrap a call to this.
bool Matches(Zyn::Match::MatchType type, const std::string& pattern, const std::string& text,
             bool caseSensitive)
{
    return Zyn::Match::Check(YString(text), Descriptor(type, YString(pattern), caseSensitive));
}

TEST(Match, CheckByType)
{
    using namespace Zyn::Match;
    struct Case
    {
        MatchType type;
        const char* pattern;
        const char* text;
        bool caseSensitive;
        bool expected;
    };
    // The literals pass two layers of unescaping, the compiler's and then Glob's. "a\\*" is a\* in
    // memory, Glob drops the backslash and the star stays a wildcard, so it matches abc. "a\\\\*"
    // is a\\* in memory and becomes a\*, a literal star, so it matches only a*. An empty pattern
    // is contained in "x" but not in an empty text, while the starts-with and ends-with types
    // accept it for both.
    const Case cases[] = {
        {MATCH_ANY, "", "", true, true},
        {MATCH_GLOB, "*", "", true, true},
        {MATCH_REGEX, ".*", "", true, true},
        {MATCH_GLOB, "**", "anything", true, true},
        {MATCH_REGEX, "ab", "xaby", true, false},
        {MATCH_REGEX, "ab", "ab", true, true},
        {MATCH_REGEX, "A.*", "abc", true, false},
        {MATCH_REGEX, "A.*", "abc", false, true},
        {MATCH_REGEX, "\\d+(\\.\\d+)?", "3.14", true, true},
        {MATCH_GLOB, "*.LOG", "app.log", true, false},
        {MATCH_GLOB, "*.LOG", "app.log", false, true},
        {MATCH_GLOB, "a?c", "abc", true, true},
        {MATCH_GLOB, "a?c", "ac", true, false},
        {MATCH_GLOB, "a*", "a", true, true},
        {MATCH_GLOB, "a\\*", "abc", true, true},
        {MATCH_GLOB, "a\\\\*", "abc", true, false},
        {MATCH_GLOB, "a\\\\*", "a*", true, true},
        {MATCH_GLOB, "\\\\\\\\", "\\", true, true},
        {MATCH_GLOB, "a\\\\", "a\\\\", true, true}, // equal texts match before any pattern rule
        {MATCH_GLOB, "a\\\\", "a", true, false},
        {MATCH_GLOB, "a\\\\", "a\\", true,
         false}, // an escape with nothing to escape matches nothing
        {MATCH_GLOB, "caf??", "caf\xC3\xA9", true, true},
        {MATCH_GLOB, "caf?", "caf\xC3\xA9", true, false},
        {MATCH_GLOB, "CAF\xC3\xA9", "caf\xC3\xA9", false, true},
        {MATCH_EXACT, "Abc", "abc", true, false},
        {MATCH_EXACT, "Abc", "abc", false, true},
        {MATCH_EXACT, "abc", "abcd", false, false},
        {MATCH_EXACT, "abc", "ab", false, false},
        {MATCH_CONTAINS, "", "x", true, true},
        {MATCH_CONTAINS, "", "", true, false},
        {MATCH_CONTAINS, "B", "abc", false, true},
        {MATCH_CONTAINS, "B", "abc", true, false},
        {MATCH_CONTAINS, "cd", "abc", true, false},
        {MATCH_CONTAINS_ANY_OF, ",;", "a;b", true, true},
        {MATCH_CONTAINS_ANY_OF, ",;", "ab", true, false},
        {MATCH_CONTAINS_ANY_OF, "", "ab", true, false},
        {MATCH_CONTAINS_ANY_OF, "XY", "axb", false, true},
        {MATCH_CONTAINS_ANY_OF, "x", "", true, false},
        {MATCH_STARTS_WITH, "", "", true, true},
        {MATCH_STARTS_WITH, "", "abc", true, true},
        {MATCH_STARTS_WITH, "abc", "ab", true, false},
        {MATCH_STARTS_WITH, "AB", "abc", false, true},
        {MATCH_STARTS_WITH, "AB", "abc", true, false},
        {MATCH_ENDS_WITH, "", "", true, true},
        {MATCH_ENDS_WITH, "", "abc", true, true},
        {MATCH_ENDS_WITH, "BC", "abc", false, true},
        {MATCH_ENDS_WITH, "abcd", "bcd", true, false},
    };
    for (const Case& c : cases)
    {
        // The trace names the row, as the failing line is the same for all of them. It leaves out
        // the case flag: rows that differ only in the flag are told apart by their expected value.
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text + " type " + std::to_string(c.type));
        EXPECT_EQ(Matches(c.type, c.pattern, c.text, c.caseSensitive), c.expected);
    }
}

TEST(Match, IsAnyRecognisesCatchAllsWithoutEvaluating)
{
    // IsAny goes by the type together with the exact pattern text. "**" matches every text too but
    // is not recognised, and "*" counts only for a glob: for the exact type it is a plain star,
    // and as a regex it is not the catch-all ".*".
    EXPECT_TRUE(Zyn::Match::AnyDescriptor().IsAny());
    EXPECT_TRUE(Zyn::Match::GlobDescriptor("*", true).IsAny());
    EXPECT_TRUE(Descriptor(Zyn::Match::MATCH_REGEX, ".*", false).IsAny());
    EXPECT_FALSE(Zyn::Match::GlobDescriptor("**", true).IsAny());
    EXPECT_FALSE(Zyn::Match::ExactDescriptor("*", true).IsAny());
    EXPECT_FALSE(Descriptor(Zyn::Match::MATCH_REGEX, "*", true).IsAny());
}

TEST(Match, LongTextsTakePartUpTo1026Bytes)
{
    // The text has 3 + 1990 + 1 = 1994 bytes before it is filled up to 2000, so a z stands at
    // offsets 1993 and 1999. Both lie past the first 1026 bytes, which hold abc and 1023 x, hence
    // "*z" finds no z at the end.
    std::string text = "abc" + std::string(1990, 'x') + "z";
    text.resize(2000, 'y');
    text.back() = 'z';
    EXPECT_TRUE(Matches(Zyn::Match::MATCH_GLOB, "abc*", text, true));
    EXPECT_FALSE(Matches(Zyn::Match::MATCH_GLOB, "*z", text, true));
    EXPECT_TRUE(Matches(Zyn::Match::MATCH_GLOB, "*", text, true));
    // A multi-byte character that would cross the limit is left out whole.
    const std::string cut = std::string(1025, 'a') + "\xC3\xA9";
    // 1025 + 2 = 1027 bytes: a plain cut at 1026 would keep half of the last character, so the
    // text ends after the 1025th a and "*a" matches.
    EXPECT_TRUE(Matches(Zyn::Match::MATCH_GLOB, "*a", cut, true));
    // 1024 + 2 = 1026 bytes fit exactly, so the two-byte character stays and the text no longer
    // ends in a.
    EXPECT_FALSE(Matches(Zyn::Match::MATCH_GLOB, "*a", std::string(1024, 'a') + "\xC3\xA9", true));
}

TEST(Match, InvalidTypesAndRegexesFail)
{
    CaughtError f = CatchYError([] { Matches(Zyn::Match::MATCH_NONE, "x", "x", true); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(f.info, "No such match type 0");
    // The enum has a fixed underlying type, so 9, one past the last enumerator, is a valid value
    // to cast and pass on.
    f = CatchYError([] { Matches(static_cast<Zyn::Match::MatchType>(9), "x", "x", true); });
    EXPECT_EQ(f.info, "No such match type 9");

    f = CatchYError([] { Matches(Zyn::Match::MATCH_REGEX, "a(", "abc", true); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_REGEX_EXPRESSION);
    // Searching backwards from position 0 can only find the prefix at the very start. What follows
    // "what: " is the regex library's own wording and is not compared.
    EXPECT_EQ(f.info.rfind("Sequence: abc Pattern: a( what: ", 0), 0u) << f.info;
    // Not kept: the same descriptor fails again.
    const Descriptor bad(Zyn::Match::MATCH_REGEX, "[z-a]", true);
    EXPECT_EQ(CatchYError([&] { Zyn::Match::Check("x", bad); }).code, Zyn::ZYNERR_REGEX_EXPRESSION);
    EXPECT_EQ(CatchYError([&] { Zyn::Match::Check("x", bad); }).code, Zyn::ZYNERR_REGEX_EXPRESSION);
    EXPECT_EQ(CatchYError([] { Zyn::Match::RegExp("x", "(", true); }).code,
              Zyn::ZYNERR_REGEX_EXPRESSION);

    // Catastrophic backtracking hits the library's complexity limit and is
    // reported as a regex error rather than hanging.
    const std::string hostile = std::string(64, 'a') + "!";
    // A run of 64 a's can be divided among the repeated groups in 2^63 ways, and the final '!'
    // makes each of them fail.
    f = CatchYError([&] { Zyn::Match::RegExp(YString(hostile), "(a+)+$", true); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_REGEX_EXPRESSION);
}

TEST(Match, CompiledRegexIsSharedAcrossThreads)
{
    // Nothing is matched against this descriptor before the threads start, so its first use
    // already happens under contention.
    const Descriptor descriptor(Zyn::Match::MATCH_REGEX, "[a-z]+[0-9]{2}", false);
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The elements are read only after the joins.
    std::vector<int> hits(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        // The index is captured by value because the loop changes it while the thread runs; the
        // rest is captured by reference and outlives the threads through the joins below.
        threads.emplace_back([&, t] {
            const Descriptor copy(descriptor);
            for (int i = 0; i < 500; ++i)
            {
                // 10 + i % 90 runs from 10 to 99, always the two digits the pattern asks for. The
                // capital N matches only because the descriptor ignores case. Odd rounds use the
                // thread's copy and even ones the common original.
                if (Zyn::Match::Check(YString("Name" + std::to_string(10 + i % 90)),
                                      i % 2 ? copy : descriptor))
                    ++hits[t];
                // A text that does not match, mixed in between the hits; its answer is not
                // counted.
                Zyn::Match::Check(YString("x"), descriptor);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int h : hits)
        EXPECT_EQ(h, 500);
}

TEST(Match, TypeNamesAndJSONForm)
{
    // Names are matched in their exact lower-case spelling, so "Regex" is refused where "regex" is
    // the name.
    EXPECT_EQ(Descriptor::MatchTypeAsEnum("containsanyof"), Zyn::Match::MATCH_CONTAINS_ANY_OF);
    EXPECT_EQ(CatchYError([] { Descriptor::MatchTypeAsEnum("Regex"); }).info,
              "No such match type Regex");
    EXPECT_EQ(CatchYError([] {
                  Descriptor::MatchTypeAsString(static_cast<Zyn::Match::MatchType>(9));
              }).code,
              Zyn::ZYNERR_INVALID_PARAM);
    // 0 to 8 covers every enumerator. Two types sharing a name would fail here, as one of them
    // would come back as the other.
    for (unsigned int t = 0; t <= 8; ++t)
    {
        const auto type = static_cast<Zyn::Match::MatchType>(t);
        EXPECT_EQ(Descriptor::MatchTypeAsEnum(Descriptor::MatchTypeAsString(type)), type);
    }

    // The quote in the pattern has to be escaped on writing and restored on reading.
    const Descriptor glob(Zyn::Match::MATCH_STARTS_WITH, "pre\"fix", false);
    const Zyn::JSON::YObject json = glob.ToJSON();
    // The whole text is compared, so the order of the members, here by name, is part of what is
    // expected.
    EXPECT_EQ(
        json.AsString(false),
        YString("{\"caseSensitive\":false,\"pattern\":\"pre\\\"fix\",\"type\":\"startswith\"}"));
    // Type, pattern and flag all start out different from the JSON, so each getter below shows
    // that its member was really read.
    Descriptor read(Zyn::Match::MATCH_NONE, "", true);
    read.FromJSON(Zyn::JSON::YObject(json.AsString(false)));
    EXPECT_EQ(read.GetType(), Zyn::Match::MATCH_STARTS_WITH);
    EXPECT_EQ(read.GetPattern(), YString("pre\"fix"));
    EXPECT_FALSE(read.IsCaseSensitive());

    // Members are stored as they are read: a missing flag leaves type and pattern set.
    Descriptor partial(Zyn::Match::MATCH_NONE, "", true);
    const CaughtError f = CatchYError([&] {
        partial.FromJSON(Zyn::JSON::YObject(YString("{\"type\":\"glob\",\"pattern\":\"*.c\"}")));
    });
    EXPECT_EQ(f.code, Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
    EXPECT_EQ(f.info, "Required field missing caseSensitive");
    EXPECT_EQ(partial.GetType(), Zyn::Match::MATCH_GLOB);
    EXPECT_EQ(partial.GetPattern(), YString("*.c"));
    // The flag may be any value that converts to bool.
    partial.FromJSON(Zyn::JSON::YObject(
        YString("{\"type\":\"glob\",\"pattern\":\"x\",\"caseSensitive\":\"no\"}")));
    EXPECT_FALSE(partial.IsCaseSensitive());
}

TEST(Match, TextFormForLogs)
{
    struct Case
    {
        Zyn::Match::MatchType type;
        bool caseSensitive;
        const char* text;
    };
    // The last digit is the case flag. Unlike the JSON names this form cannot be turned back into
    // a type, since both contains types and none print as Unknown.
    const Case cases[] = {
        {Zyn::Match::MATCH_REGEX, true, "Match:RegEx (p) 1"},
        {Zyn::Match::MATCH_GLOB, false, "Match:Glob (p) 0"},
        {Zyn::Match::MATCH_EXACT, true, "Match:Exact (p) 1"},
        {Zyn::Match::MATCH_CONTAINS, true, "Match:Unknown (p) 1"},
        {Zyn::Match::MATCH_CONTAINS_ANY_OF, true, "Match:Unknown (p) 1"},
        {Zyn::Match::MATCH_STARTS_WITH, true, "Match:StartsWith (p) 1"},
        {Zyn::Match::MATCH_ENDS_WITH, true, "Match:EndsWith (p) 1"},
        {Zyn::Match::MATCH_ANY, true, "Match:Any (p) 1"},
        {Zyn::Match::MATCH_NONE, true, "Match:Unknown (p) 1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Zyn::Util::ToString(Descriptor(c.type, "p", c.caseSensitive)), YString(c.text));
}

// Our pattern for a glibc pattern: every backslash doubled, because Glob
// removes one layer of backslashes before matching.
std::string Escaped(const std::string& fnmatchPattern)
{
    std::string out;
    for (char c : fnmatchPattern)
    {
        if (c == '\\')
            out += "\\\\";
        else
            out.push_back(c);
    }
    return out;
}

// Folds ASCII letters only, whatever the locale. That is enough for the comparison below, whose
// alphabets are plain ASCII.
std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

TEST(Match, GlobAgreesWithFnmatch)
{
    // The fixed seed and the plain remainders give the same sequence on every run and with every
    // standard library, so a failure can be repeated.
    std::mt19937 rng(12345);
    // Wildcards and backslashes appear in the texts as well, so that escaped pattern characters
    // have something to match. The - 1 in the draws leaves out the literal's terminating zero.
    const char textAlphabet[] = "abAB*?\\./x";
    const char patternAtoms[] = "abAB./x";
    int compared = 0;
    for (int round = 0; round < 60000; ++round)
    {
        std::string text;
        for (int n = static_cast<int>(rng() % 9); n > 0; --n)
            text.push_back(textAlphabet[rng() % (sizeof textAlphabet - 1)]);
        std::string pattern;
        for (int n = static_cast<int>(rng() % 7); n > 0; --n)
        {
            // Half of the draws fall to default, a literal character; star, question mark and
            // escape take a sixth each.
            switch (rng() % 6)
            {
            case 0:
                pattern.push_back('*');
                break;
            case 1:
                pattern.push_back('?');
                break;
            case 2:
                // A backslash is always followed by a character, so no pattern ends in an open
                // escape; CheckByType covers that case.
                pattern.push_back('\\');
                pattern.push_back("*?\\ab"[rng() % 5]);
                break;
            default:
                pattern.push_back(patternAtoms[rng() % (sizeof patternAtoms - 1)]);
                break;
            }
        }
        // Glob compares this doubled form with the text first. For the pattern \a it is \\a, which
        // Glob matches to the text \\a, while fnmatch accepts only a; such pairs are skipped
        // below.
        const std::string ours = Escaped(pattern);
        for (const bool caseSensitive : {true, false})
        {
            // Equal texts match before any pattern rule.
            if (caseSensitive ? ours == text : Upper(ours) == Upper(text))
                continue;
            // Without FNM_PATHNAME and FNM_PERIOD wildcards also match a slash and a leading dot,
            // as they do in Glob.
            const bool expected =
                fnmatch(pattern.c_str(), text.c_str(), caseSensitive ? 0 : FNM_CASEFOLD) == 0;
            EXPECT_EQ(Zyn::Match::Glob(YString(text), YString(ours), caseSensitive), expected)
                << "pattern '" << pattern << "' text '" << text << "' case " << caseSensitive;
            ++compared;
        }
    }
    // At most 120000 comparisons are possible; the lower bound shows that the skipped pairs did
    // not empty the test.
    EXPECT_GT(compared, 100000);
}

TEST(Match, GlobWithManyStarsStaysFast)
{
    // A recursive matcher takes exponential time here; the bound is generous.
    const YString text(std::string(1024, 'a'));
    const auto start = std::chrono::steady_clock::now();
    // The text has no b, so no placement of the seven stars can succeed and the matcher cannot
    // stop early. Work bounded by the product of the lengths is 1024 * 14 = 14336 steps a call.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(Zyn::Match::Glob(text, "*a*a*a*a*a*a*b", true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
