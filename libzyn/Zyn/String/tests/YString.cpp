/*
 * Pins the behaviour of YString, a std::string that also counts UTF-8 characters. GetLength, Find,
 * Mid and similar methods work in characters, whereas size and the inherited mutators work in
 * bytes, and many cases mix two-byte letters with ASCII to tell these apart. The character count
 * is cached and must follow every change, even one made through a std::string reference. Embedded
 * NULs can be stored, but comparison, hashing and most searches end at the first. Errors are
 * checked with their code, function and source line, so those are part of what is pinned.
 */
#include "Zyn/String/YString.h"

#include "Zyn/Exception/YError.h"

#include "ZynTest/ExpectYError.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <unordered_set>

namespace
{

using Zyn::YString;
// Serves both as the "not found" result and as a count meaning "up to the end".
const unsigned int kNoPos = YString::NoPos;

// "é" as UTF-8, so tables read like the texts they test.
#define E_ACUTE "\xC3\xA9"

// Runs f, expects a YError, and checks where the string raised it.
template <typename F>
void ExpectRaise(F f, unsigned int code, unsigned int line, const char* function)
{
    const ZynTest::CaughtError e =
        ZynTest::ExpectRaisedAt(f, code, line, function, "libzyn/Zyn/String/YString");
    // The type is meaningful only if something was caught.
    if (e.raised)
    {
        EXPECT_EQ(e.type, Zyn::Exception::EXCEPTION_TYPE_CCODE);
    }
}

TEST(YString, ConstructionDropsTrailingNulsAndHandlesNull)
{
    EXPECT_TRUE(YString(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(YString(static_cast<const wchar_t*>(nullptr)).empty());
    EXPECT_TRUE(YString('\0').empty());
    EXPECT_EQ(YString('x'), "x");
    // A single char is taken as one byte; it is not converted into a two-byte UTF-8 character.
    EXPECT_EQ(YString('\xE9').size(), 1u);

    // The explicit length carries the two NULs into the constructor; a plain literal would have
    // ended before them.
    const YString trailing(std::string("ab\0\0", 4));
    EXPECT_EQ(trailing.size(), 2u);
    // Only trailing NULs are dropped. One inside the text stays and counts towards the size.
    const YString inner(std::string("a\0b", 3));
    EXPECT_EQ(inner.size(), 3u);

    const std::vector<char> bytes{'h', 'i', '\0'};
    EXPECT_EQ(YString(bytes.begin(), bytes.end()).size(), 2u);

    EXPECT_EQ(YString(L"a\u00e9"), "a" E_ACUTE);

    // Assigning null leaves the old text in place, unlike constructing from null, which gives an
    // empty string.
    YString kept("keep");
    kept = static_cast<const char*>(nullptr);
    EXPECT_EQ(kept, "keep");
}

TEST(YString, CopyMoveAndMutatorsKeepTheCountCoherent)
{
    YString s("a" E_ACUTE);
    // Two characters in three bytes. The call also fills the cache that the mutators below have to
    // invalidate.
    EXPECT_EQ(s.GetLength(), 2u);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(YString().GetLength(), 0u);

    YString copy(s);
    EXPECT_EQ(copy.GetLength(), 2u);

    YString moved(std::move(copy));
    EXPECT_EQ(moved, s);
    // A moved-from string is empty with a count of 0, not left with the old count.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.GetLength(), 0u);

    // Inherited mutators must not leave a stale cached count behind.
    s += E_ACUTE;
    EXPECT_EQ(s.GetLength(), 3u);
    s.append("xy");
    EXPECT_EQ(s.GetLength(), 5u);
    s.insert(0, E_ACUTE);
    EXPECT_EQ(s.GetLength(), 6u);
    // erase works in bytes, so 2 removes exactly the leading accented letter. What remains is 7
    // bytes and 5 characters.
    s.erase(0, 2);
    EXPECT_EQ(s.GetLength(), 5u);
    s.push_back('\0');
    EXPECT_EQ(s.size(), 7u); // the trailing NUL is dropped at once
    s.clear();
    EXPECT_EQ(s.GetLength(), 0u);
    s = "abc";
    // Writing through operator[] turns "ab" into one two-byte letter: the size stays 3 while the
    // count is 2.
    s[0] = '\xC3';
    s[1] = '\xA9';
    EXPECT_EQ(s.GetLength(), 2u);
    s = YString(E_ACUTE E_ACUTE);
    EXPECT_EQ(s.GetLength(), 2u);
    s = std::string("xyz");
    EXPECT_EQ(s.GetLength(), 3u);
}

TEST(YString, CountFollowsChangesMadeThroughTheStandardStringBase)
{
    // Readers hand a YString to code that takes std::string& (std::getline):
    // the cached count must not survive such a change.
    YString line("d\xC3\xA9j\xC3\xA0 vu");
    // Fills the cache with 7, a value that would be wrong for each of the later contents.
    ASSERT_EQ(7u, line.GetLength());
    std::istringstream in("first line\n\xE2\x82\xAC"
                          "1\n");
    // getline writes through std::string&, so none of YString's own overloads take part in the
    // change.
    std::getline(in, line);
    EXPECT_EQ(10u, line.GetLength());
    std::getline(in, line);
    EXPECT_EQ(2u, line.GetLength());

    std::string& base = line;
    base.append("\xF0\x9F\x98\x80!");
    EXPECT_EQ(4u, line.GetLength());
    // Removes the three bytes of the leading euro sign, leaving the '1', the emoji and the '!'.
    base.erase(0, 3);
    EXPECT_EQ(3u, line.GetLength()) << "erase through the base";
    base.clear();
    EXPECT_EQ(0u, line.GetLength());

    // Copies carry the cache with the bytes it was counted for.
    YString source("\xC3\xA9\xC3\xA9");
    // Counted before copying, so that the copy starts with a filled cache and must still notice
    // its own change.
    ASSERT_EQ(2u, source.GetLength());
    YString copy(source);
    static_cast<std::string&>(copy) += "xyz";
    EXPECT_EQ(5u, copy.GetLength());
    EXPECT_EQ(2u, source.GetLength());
}

// Text behind a NUL takes no part in comparison, so strings of equal size but different tails are
// the same key.
TEST(YString, EqualityAndHashStopAtTheFirstNul)
{
    const YString a(std::string("ab\0x", 4));
    const YString b(std::string("ab\0y", 4));
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == "ab");
    EXPECT_FALSE(a != YString("ab"));
    // Equal strings must hash alike, or the unordered_set below would miss b.
    EXPECT_EQ(std::hash<YString>()(a), std::hash<YString>()(b));
    // Without a NUL inside, the hash is that of std::string.
    EXPECT_EQ(std::hash<YString>()(YString("plain")), std::hash<std::string>()("plain"));

    std::unordered_set<YString> set{a};
    EXPECT_EQ(set.count(b), 1u);
    EXPECT_EQ(set.count(YString("ab")), 1u);
    EXPECT_FALSE(YString("ab") == "abc");
}

TEST(YString, Orderings)
{
    // False in both directions means equivalent, which is how the map below treats two spellings
    // as one key.
    YString::CaseInsensitiveLess less;
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_TRUE(less("abc", "abd"));
    EXPECT_TRUE(less("ab", "abc"));
    // Bytes from 0x80 up sort below the end of a text.
    EXPECT_TRUE(less("ab\x80", "ab"));
    EXPECT_FALSE(less("ab", "ab\x80"));

    std::map<YString, int, YString::CaseInsensitiveLess> profile;
    profile["Configuration"] = 1;
    EXPECT_EQ(profile.count("CONFIGURATION"), 1u);

    // The plain ordering is that of bytes as unsigned values.
    EXPECT_TRUE(YString("ab") < YString("ab\x80"));
    EXPECT_TRUE(YString("a") < YString("\xC3"));
}

// Positions count characters, but what comes back is a single byte: At(1) gives the lead byte
// 0xC3, and At(2) is already the 'b' at byte 3.
TEST(YString, ElementAccess)
{
    const YString s("a" E_ACUTE "b");
    EXPECT_EQ(s.At(0), 'a');
    EXPECT_EQ(s.At(1), '\xC3');
    EXPECT_EQ(s.At(2), 'b');
    // Position 3 is the end of a multi-byte text: the terminating NUL.
    EXPECT_EQ(s.At(3), '\0');
    ExpectRaise([&] { s.At(4); }, 58, 207, "At");
    // For pure ASCII text the end position raises, while the multi-byte text above answers it with
    // NUL.
    ExpectRaise([] { YString("abc").At(3); }, 58, 207, "At");

    const YString ae("a" E_ACUTE);
    EXPECT_EQ(ae.First(), 'a');
    // Last returns the final byte, here the second half of the accented letter.
    EXPECT_EQ(ae.Last(), '\xA9');
    ExpectRaise([] { YString().First(); }, 58, 193, "First");
    ExpectRaise([] { YString().Last(); }, 58, 181, "Last");
}

TEST(YString, FindCountsCharacters)
{
    struct Case
    {
        const char* text;
        const char* what;
        // Counted in characters, as is the expected position.
        unsigned int start;
        bool caseSensitive;
        unsigned int expected;
        std::size_t bytes = 0; // 0: up to the first NUL
    };
    // In the fourth multi-byte sense of the table, two accented letters, "x" and a third one, the
    // match from position 2 is 3, although it starts at byte 5. An empty needle matches at the
    // start position as long as that lies inside the text. For the bytes E2 82 AC 82 the first 82
    // belongs to the euro sign and is passed over; the second stands alone as character 1.
    const Case cases[] = {
        {"abcb", "b", 0, true, 1},
        {"abcb", "b", 2, true, 3},
        {"abcb", "B", 0, false, 1},
        {"abcb", "B", 0, true, kNoPos},
        {"abcb", "b", 4, true, kNoPos},
        {"abcb", "b", 100, true, kNoPos},
        {"abc", "", 0, true, 0},
        {"abc", "", 2, true, 2},
        {E_ACUTE "a", "a", 0, true, 1},
        {E_ACUTE E_ACUTE "x" E_ACUTE, E_ACUTE, 2, true, 3},
        {E_ACUTE "x", "", 2, true, kNoPos}, // the end of the text
        {"abc", "cd", 0, true, kNoPos},
        // A byte match inside a character is no match; a stray continuation
        // byte is a character of its own.
        {"\xE2\x82\xAC\x82x", "\x82", 0, true, 1},
        {"\xE2\x82\xAC\x82x", "\x82", 0, false, 1},
        {"\xE2\x82\xAC", "\x82", 0, true, kNoPos},
        {"ab\0cb", "c", 0, true, kNoPos, 5}, // the search ends at a NUL
        {"ab\0cb", "c", 3, true, 3, 5},      // but a start beyond it is stepped to
    };
    for (const Case& c : cases)
    {
        // A constructor with a length is needed for the cases with a NUL inside; strlen would cut
        // them there.
        const YString text(std::string(c.text, c.bytes != 0 ? c.bytes : std::strlen(c.text)));
        EXPECT_EQ(text.Find(c.what, c.start, c.caseSensitive), c.expected)
            << c.text << " / " << c.what << " from " << c.start;
    }
}

TEST(YString, EndsWithAndContainsAnyOf)
{
    EXPECT_TRUE(YString("abc").EndsWith("BC", false));
    EXPECT_FALSE(YString("abc").EndsWith("BC", true));
    // An empty suffix matches any text, whereas an empty set of characters below matches none.
    EXPECT_TRUE(YString("abc").EndsWith("", true));
    // A suffix longer than the text is simply no match; the comparison must not start before the
    // beginning.
    EXPECT_FALSE(YString("bc").EndsWith("abc", true));
    EXPECT_TRUE(YString("x" E_ACUTE).EndsWith(E_ACUTE, true));
    EXPECT_TRUE(YString("abc").EndsWith("abc", true));

    EXPECT_TRUE(YString("abc").ContainsAnyOf("xyc", true));
    EXPECT_FALSE(YString("abc").ContainsAnyOf("XYC", true));
    EXPECT_TRUE(YString("abc").ContainsAnyOf("XYC", false));
    EXPECT_FALSE(YString("abc").ContainsAnyOf("", true));
    // The set is compared by whole characters, so its two-byte letter counts as one member.
    EXPECT_TRUE(YString("a" E_ACUTE).ContainsAnyOf("z" E_ACUTE, true));
    // A lone lead byte is not the whole character.
    EXPECT_FALSE(YString("a" E_ACUTE).ContainsAnyOf("\xA9", true));
}

TEST(YString, Pieces)
{
    struct Case
    {
        const char* what;
        YString result;
        const char* expected;
    };
    const YString abcd("abcd");
    // Four characters in six bytes, so byte and character offsets differ from position 1 on.
    const YString mixed(E_ACUTE "b" E_ACUTE "d");
    // Counts beyond the end are clamped. Mid(2, 0xFFFFFFFE) is the hard one: in 32 bits, 2 +
    // 0xFFFFFFFE wraps to 0, yet the result has to run to the end, "cd". A NUL ends a piece early,
    // so asking for four characters of "ab\0cd" gives "ab".
    const Case cases[] = {
        {"Mid(1,2)", abcd.Mid(1, 2), "bc"},
        {"Mid(1,end)", abcd.Mid(1, kNoPos), "bcd"},
        {"Mid(4,1)", abcd.Mid(4, 1), ""},
        {"Mid(0,10) of abc", YString("abc").Mid(0, 10), "abc"},
        {"Mid wraps to the end", abcd.Mid(2, 0xFFFFFFFEu), "cd"},
        {"Mid multi-byte", mixed.Mid(1, 2), "b" E_ACUTE},
        {"Mid to the end of multi-byte", mixed.Mid(2, 2), E_ACUTE "d"},
        {"Mid stops at NUL", YString(std::string("ab\0cd", 5)).Mid(0, 4), "ab"},
        {"Left(0)", YString("abc").Left(0), ""},
        {"Left(5)", YString("abc").Left(5), "abc"},
        {"Left multi-byte", mixed.Left(3), E_ACUTE "b" E_ACUTE},
        {"Right(2)", abcd.Right(2), "cd"},
        {"Right(0) of empty", YString().Right(0), ""},
        {"Right multi-byte", mixed.Right(3), "b" E_ACUTE "d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
}

TEST(YString, SplitAndSplitLast)
{
    // Two separators, so that Split (first one) and SplitLast (last one) give different halves.
    const YString kv("k=v=w");
    EXPECT_EQ(kv.Split("="), std::make_pair(YString("k"), YString("v=w")));
    EXPECT_EQ(kv.SplitLast("="), std::make_pair(YString("k=v"), YString("w")));
    // Without a match the whole text is the first half and the second is empty, for both
    // directions.
    EXPECT_EQ(kv.Split(":"), std::make_pair(kv, YString()));
    EXPECT_EQ(kv.SplitLast(":"), std::make_pair(kv, YString()));
    EXPECT_EQ(YString().Split("="), std::make_pair(YString(), YString()));
    // An empty separator matches at position 0, so everything ends up in the second half.
    EXPECT_EQ(kv.Split(""), std::make_pair(YString(), kv));
    // With the third argument set, only a separator preceded by a backslash splits, and the
    // backslash is removed. The plain '=' in the next case is therefore ordinary text.
    EXPECT_EQ(YString("a\\=b").Split('=', true, true), std::make_pair(YString("a"), YString("b")));
    EXPECT_EQ(YString("k=v").Split('=', true, true), std::make_pair(YString("k=v"), YString()));
    EXPECT_EQ(YString("k=v").Split('='), std::make_pair(YString("k"), YString("v")));
    EXPECT_EQ(YString(E_ACUTE "::" E_ACUTE "x").Split("::"),
              std::make_pair(YString(E_ACUTE), YString(E_ACUTE "x")));
    EXPECT_EQ(YString("aXbxc").SplitLast("x", false), std::make_pair(YString("aXb"), YString("c")));
    // Overlapping occurrences: the last one wins.
    EXPECT_EQ(YString("aaa").SplitLast("aa"), std::make_pair(YString("a"), YString()));
}

// The pieces as repeated Section calls give them, the definition that
// SectionVector's single walk must keep.
std::vector<YString> PiecesBySection(const YString& text, const YString& separator,
                                     bool caseSensitive, bool skipEmpty)
{
    std::vector<YString> pieces;
    unsigned int position = 0;
    unsigned int next = 0;
    for (;;)
    {
        // Section returns one piece and stores in next where the following one starts, or NoPos
        // after the last.
        YString piece = text.Section(separator, position, &next, caseSensitive);
        // A skipped piece must not end the loop, as later ones may have text.
        if (!(skipEmpty && piece.GetLength() == 0))
            pieces.push_back(piece);
        // Tested after the piece is stored; otherwise the last one would be lost.
        if (next == YString::NoPos)
            return pieces;
        position = next;
    }
}

TEST(YString, SectionVectorWalksOnceAndGivesWhatSectionGives)
{
    // Nine bytes include the literal's own terminator, which construction drops, and the NUL in
    // the middle, which stays.
    const std::string withNul("a,b\0,c,d", 9);
    // Chosen for the places where one walk could drift from repeated calls: empty pieces at either
    // end, overlapping matches ("aaaa" with "aa"), mixed case, a NUL inside and broken UTF-8.
    const std::vector<YString> texts{YString(""),
                                     YString(","),
                                     YString(",,"),
                                     YString("a"),
                                     YString("a,"),
                                     YString(",a"),
                                     YString("a,,b,"),
                                     YString("aXbxcX"),
                                     YString("xxx"),
                                     YString("aaaa"),
                                     YString(E_ACUTE "," E_ACUTE "x" E_ACUTE "X,"),
                                     YString("\xC3,\xA9,\xFF,\x80"),
                                     YString(withNul.data(), withNul.size()),
                                     YString("ab::cd::::ef:"),
                                     YString("Type1,TYPE2,,type3")};
    const std::vector<YString> separators{YString(","),   YString("x"),     YString("aa"),
                                          YString("::"),  YString(E_ACUTE), YString("X,"),
                                          YString("\xA9")};
    // Every combination is compared: 15 texts, 7 separators and 4 settings of the flags, 420 in
    // all.
    for (const YString& text : texts)
        for (const YString& separator : separators)
            for (const bool caseSensitive : {true, false})
                for (const bool skipEmpty : {false, true})
                    EXPECT_EQ(text.SectionVector(separator, caseSensitive, skipEmpty),
                              PiecesBySection(text, separator, caseSensitive, skipEmpty))
                        << text << " / " << separator << " " << caseSensitive << skipEmpty;

    // 200,000 names, as a long list of log types: every piece, in order.
    std::string names;
    // Finding each piece by counting from the start again would take quadratic time on a list this
    // long.
    for (int i = 0; i < 200000; ++i)
        names += "Type" + std::to_string(i) + ",";
    const std::vector<YString> pieces = YString(names).SectionVector(',', true, true);
    // The final comma opens no further piece. The assertion also protects the indexing below.
    ASSERT_EQ(pieces.size(), 200000u);
    EXPECT_EQ(pieces.front(), "Type0");
    EXPECT_EQ(pieces[123456], "Type123456");
    EXPECT_EQ(pieces.back(), "Type199999");
}

TEST(YString, SectionVectorAndVectorSection)
{
    using V = std::vector<YString>;
    struct Case
    {
        const char* text;
        bool skipEmpty;
        V expected;
    };
    // A leading separator gives an empty first piece, but a trailing one gives nothing: "a," is
    // one piece. Empty text is one empty piece, or none when empty pieces are skipped.
    const Case cases[] = {
        {"a,,b", false, V{"a", "", "b"}},
        {"a,,b", true, V{"a", "b"}},
        {"a,", false, V{"a"}},
        {",a", false, V{"", "a"}},
        {"abc", false, V{"abc"}},
        {"", false, V{""}},
        {"", true, V{}},
        {E_ACUTE "," E_ACUTE E_ACUTE ",x", false, V{E_ACUTE, E_ACUTE E_ACUTE, "x"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(YString(c.text).SectionVector(',', true, c.skipEmpty), c.expected) << c.text;

    // A multi-character separator after multi-byte text advances by characters.
    EXPECT_EQ(YString(E_ACUTE E_ACUTE "::b::" E_ACUTE).SectionVector(YString("::")),
              (V{E_ACUTE E_ACUTE, "b", E_ACUTE}));
    EXPECT_EQ(YString("aXbxc").SectionVector(YString("x"), false), (V{"a", "b", "c"}));
    // A multi-byte separator advances by its characters, not its bytes.
    EXPECT_EQ(YString("a" E_ACUTE "b" E_ACUTE "cd").SectionVector(YString(E_ACUTE)),
              (V{"a", "b", "cd"}));
    // An empty separator cannot advance: the text is one piece.
    EXPECT_EQ(YString("abc").SectionVector(YString()), (V{"abc"}));

    unsigned int next = 0;
    EXPECT_EQ(YString("a,b").Section(",", 0, &next), "a");
    // Position 2 is just past the comma, ready to be passed as the next start.
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(YString("a,b").Section(",", 2, &next), "b");
    EXPECT_EQ(next, kNoPos);

    // A separator is added only once the joined text is non-empty. A leading empty element thus
    // vanishes ({"", "a"} gives "a"), while a trailing one leaves its comma, so joining and
    // splitting are not exact inverses.
    EXPECT_EQ(YString::VectorSection(',', V{"a", "b", "c"}), "a,b,c");
    EXPECT_EQ(YString::VectorSection(',', V{"", "a"}), "a");
    EXPECT_EQ(YString::VectorSection(',', V{"a", ""}), "a,");
    EXPECT_EQ(YString::VectorSection(',', V{}), "");
}

TEST(YString, ChangingInPlace)
{
    struct Case
    {
        const char* what;
        YString result;
        const char* expected;
    };
    // Takes the string by value, so each case changes its own copy and can return it for the
    // table.
    auto apply = [](YString s, auto f) {
        f(s);
        return s;
    };
    // Truncate and TrimLeft count characters and accept more than there are. Delete mixes units:
    // the start is in characters but the length in bytes, so deleting 1 at position 1 of an
    // accented text removes only the lead byte C3 and leaves A9. Remove takes a start and a
    // maximum, where 0 removes nothing. It passes over whole characters, so the A9 inside the
    // accented letter stays and only the stray one goes.
    const Case cases[] = {
        {"Truncate(2)", apply("abcd", [](YString& s) { s.Truncate(2); }), "ab"},
        {"Truncate(9)", apply("abcd", [](YString& s) { s.Truncate(9); }), "abcd"},
        {"Truncate multi-byte", apply(E_ACUTE E_ACUTE "x", [](YString& s) { s.Truncate(1); }),
         E_ACUTE},
        {"TrimLeft(2)", apply("abcd", [](YString& s) { s.TrimLeft(2); }), "cd"},
        {"TrimLeft(count)", apply("abcd", [](YString& s) { s.TrimLeft(4); }), ""},
        {"TrimLeft(above)", apply("abcd", [](YString& s) { s.TrimLeft(40); }), ""},
        {"TrimLeft of ee", apply(E_ACUTE E_ACUTE, [](YString& s) { s.TrimLeft(2); }), ""},
        {"TrimLeft(1) of eex", apply(E_ACUTE E_ACUTE "x", [](YString& s) { s.TrimLeft(1); }),
         E_ACUTE "x"},
        {"TrimWhiteSpacesLeft", apply(" \t\r\n a ", [](YString& s) { s.TrimWhiteSpacesLeft(); }),
         "a "},
        {"form feed stays", apply("\fa", [](YString& s) { s.TrimWhiteSpacesLeft(); }), "\fa"},
        {"TrimWhiteSpacesRight", apply(" a\r\n\t \n", [](YString& s) { s.TrimWhiteSpacesRight(); }),
         " a"},
        {"all white", apply(" \t ", [](YString& s) { s.TrimWhiteSpacesRight(); }), ""},
        {"Delete(1,2)", apply("abcd", [](YString& s) { s.Delete(1, 2); }), "ad"},
        {"Delete bytes", apply("a" E_ACUTE "b", [](YString& s) { s.Delete(1, 1); }),
         "a\xA9"
         "b"},
        {"Delete to end", apply(E_ACUTE "bcd", [](YString& s) { s.Delete(1, kNoPos); }), E_ACUTE},
        {"Delete bad start", apply("abcd", [](YString& s) { s.Delete(4, 1); }), "abcd"},
        {"Remove all", apply(" a b ", [](YString& s) { s.Remove(' ', 0, kNoPos); }), "ab"},
        {"Remove one", apply("a-b-c", [](YString& s) { s.Remove('-', 0, 1); }), "ab-c"},
        {"Remove none", apply("a-b-c", [](YString& s) { s.Remove('-', 0, 0); }), "a-b-c"},
        {"Remove from start", apply("-a-b", [](YString& s) { s.Remove('-', 1); }), "-ab"},
        {"Remove folded", apply("aAb", [](YString& s) { s.Remove('a', 0, kNoPos, false); }), "b"},
        {"Remove skips multi-byte", apply(E_ACUTE "\xA9", [](YString& s) { s.Remove('\xA9'); }),
         E_ACUTE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;

    // A start equal to the length is already out of range, unless the text is empty as below.
    ExpectRaise([] { YString("ab").Remove('a', 2); }, 58, 544, "Remove");
    YString empty;
    empty.Remove('a', 7); // nothing to do, nothing raised
}

TEST(YString, Replace)
{
    YString s("aa");
    // The search resumes behind the inserted text. Otherwise the 'a' in "xa" would be found again
    // and the replacement would never end.
    EXPECT_EQ(s.Replace("a", "xa"), 2u);
    EXPECT_EQ(s, "xaxa");

    s = "aAa";
    // The limit of 1 stops after the first match, which ignores case here.
    EXPECT_EQ(s.Replace("A", "b", 0, 1, false), 1u);
    EXPECT_EQ(s, "bAa");

    s = "aAa";
    EXPECT_EQ(s.Replace("A", "b", 0, 0, false), 3u); // 0 sets no limit
    EXPECT_EQ(s, "bbb");

    s = E_ACUTE "a" E_ACUTE "a";
    // The start is the character position 2, so the 'a' at position 1 is left alone.
    EXPECT_EQ(s.Replace("a", "", 2), 1u);
    EXPECT_EQ(s, E_ACUTE "a" E_ACUTE);
    EXPECT_EQ(s.GetLength(), 3u);

    s = "abc";
    // An empty search text replaces nothing, although Find reports a match for it.
    EXPECT_EQ(s.Replace("", "x"), 0u);
    EXPECT_EQ(s.Replace("zz", "x"), 0u);
    EXPECT_EQ(s, "abc");

    YString empty;
    // On an empty text even a start of 99 is accepted, while the non-empty one below raises when
    // the start equals its length.
    EXPECT_EQ(empty.Replace("a", "b", 99), 0u);
    ExpectRaise([] { YString("ab").Replace("a", "b", 2); }, 58, 1235, "Replace");
}

TEST(YString, Concatenation)
{
    const YString s("b");
    EXPECT_EQ(s + "c", "bc");
    EXPECT_EQ('a' + s, "ab");
    // A NUL character and a null pointer both add nothing to the result.
    EXPECT_EQ('\0' + s, "b");
    EXPECT_EQ(static_cast<const char*>(nullptr) + YString("x"), "x");
    EXPECT_EQ("pre" + YString(E_ACUTE), "pre" E_ACUTE);
    // Four characters in five bytes: the count of a concatenation is that of the joined text.
    EXPECT_EQ(("pre" + YString(E_ACUTE)).GetLength(), 4u);
    EXPECT_EQ(YString("a") + std::string("b") + 'c' + s, "abcb");
}

} // namespace
