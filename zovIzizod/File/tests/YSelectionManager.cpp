/*
 * Checks the selection answers of YSelectionManager against a second implementation in Python,
 * then copying, lookup by anchor and the JSON form of single rules. A table row's rules go into a
 * manager and, as JSON with hex-coded names, to the script, which walks the same generated tree
 * and prints its own answer for each path. Check() reads those lines back and puts the same
 * questions to the manager. The answers met are gathered over the rows, so that a table which no
 * longer reaches one of them fails.
 */
#include "zovIzizod/File/YSelectionManager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using Backup::File::YSelectionDescriptor;
using Backup::File::YSelectionManager;
using Backup::File::YSelectionPathDescriptor;
using Zyn::File::YPath;

// One rule of a table row; an anchor starting with "/" is absolute, any
// other is relative to the generated tree's root.
struct Rule
{
    // The empty string stands for the tree's root itself; Anchor() makes the absolute form.
    std::string anchor;
    std::string type; // "any", "exact" or "glob"
    // Raw bytes, not necessarily UTF-8 and with backslashes as the matcher gets them. The rows
    // leave it empty for "any", which does not look at it.
    std::string pattern;
    bool caseSensitive;
    // 0 reaches the anchor's direct children, 1 everything below it. Neither reaches the anchor
    // itself.
    unsigned int recursion;
    // 2 includes and 3 excludes. The same numbers come back as answers for a path, where 1 marks a
    // mere parent of a selection and 0 a path no rule concerns.
    unsigned int selection;
};

// The rule from the class comment of YSelectionManager, written once more in
// Python with os.walk and the framework's glob dialect (not fnmatch: "[" is
// an ordinary character there): prints "<hex path> <type>" for every path of
// the tree, the root's ancestors and "/", then "tops" and the include tops.
const char* const kReference = R"PY(
import json, os, re, sys
def zglob(text, pat):
    # The framework's glob: "*" alone matches all; a pattern equal to the
    # text matches; otherwise one layer of backslashes is removed and the
    # rest read with "*" any run, "?" one byte and "\\" escaping one byte.
    if pat == b'*' or pat == text:
        return True
    stripped, i = b'', 0
    while i < len(pat):
        if pat[i] == 0x5c:
            i += 1
            if i == len(pat):
                break
        stripped += pat[i:i + 1]
        i += 1
    rx, i = b'', 0
    while i < len(stripped):
        c = stripped[i:i + 1]
        if c == b'\\' and i + 1 < len(stripped):
            rx += re.escape(stripped[i + 1:i + 2]); i += 2; continue
        rx += b'.*' if c == b'*' else b'.' if c == b'?' else re.escape(c)
        i += 1
    return re.fullmatch(rx, text, re.DOTALL) is not None
spec = json.loads(sys.stdin.read())
root = bytes.fromhex(spec['root'])
descs = [(bytes.fromhex(d['anchor']), d['type'], bytes.fromhex(d['pattern']), d['case'],
          d['rec'], d['sel']) for d in spec['descs']]
def parent(p):
    i = p.rfind(b'/')
    return b'/' if i == 0 else p[:i]
def below(p, a):
    if a == b'/':
        return p != b'/' and p.startswith(b'/')
    return p.startswith(a + b'/') and len(p) > len(a) + 1
def is_any(d):
    return d[1] == 'any' or (d[1] == 'glob' and d[2] == b'*')
def match(d, n):
    if d[1] == 'any':
        return True
    pat = d[2]
    if not d[3]:
        n, pat = n.lower(), pat.lower()
    return n == pat if d[1] == 'exact' else zglob(n, pat)
def applies(d, p):
    if p == b'/':
        return False
    ok = parent(p) == d[0] if d[4] == 0 else below(p, d[0])
    return ok and match(d, p[p.rfind(b'/') + 1:])
def chain(p):
    out = [p]
    while p != b'/':
        p = parent(p)
        out.append(p)
    return out
def kind(p):
    if any(d[5] == 3 and any(applies(d, q) for q in chain(p)) for d in descs):
        return 3
    if any(d[5] == 2 and applies(d, p) for d in descs):
        return 2
    for d in descs:
        if d[5] == 2 and (p == d[0] or below(d[0], p) or
                          (d[4] == 1 and not is_any(d) and below(p, d[0]))):
            return 1
    return 0
paths = set(chain(root))
for top, dirs, files in os.walk(root):
    paths.add(top)
    for n in dirs + files:
        paths.add(os.path.join(top, n))
for p in sorted(paths):
    print(p.hex(), kind(p))
anchors = sorted(set(d[0] for d in descs if d[5] == 2))
print('tops', *[a.hex() for a in anchors if not any(below(a, b) for b in anchors)])
)PY";

// Builds the tree before a test and lets it run any number of rule sets against it. Check() only
// reads the tree, so the rows can share it.
class SelectionTable : public ::testing::Test
{
protected:
    // Each top directory brings 23 paths: itself, 4 directories, their 16 files and 2 files of its
    // own. With ten of them that is 230 paths, besides the root and its ancestors.
    void SetUp() override
    {
        // Directories at two levels, files at the second and third; names in
        // both letter cases, with blanks and with bytes that are not UTF-8.
        const std::vector<std::string> top = {"a",    "B",  "c.log", "d\xff\xfe", "x y",
                                              "[ab]", "a]", "s\\t",  "*",         "s\\\\*"};
        // "x.log" and "X.LOG" differ in case alone, so a case-sensitive rule must tell them apart
        // and a case-insensitive one must take both. "a" is a name at all three levels, which
        // shows how far a recursive rule reaches.
        const std::vector<std::string> middle = {"a", "keep", "x.log", "X.LOG"};
        const std::vector<std::string> files = {"f.txt", "g.LOG", "a", "h.log"};
        for (const std::string& one : top)
        {
            ::mkdir((m_dir / one).c_str(), 0755);
            for (const std::string& two : middle)
            {
                ::mkdir((m_dir / one + "/" + two).c_str(), 0755);
                for (const std::string& three : files)
                    ZynTest::WriteFile(m_dir / one + "/" + two + "/" + three, "x");
            }
            ZynTest::WriteFile(m_dir / one + "/plain.log", "x");
            ZynTest::WriteFile(m_dir / one + "/Readme", "x");
        }
    }

    // The test for emptiness comes first because anchor[0] of an empty string is no usable first
    // character. Both the manager and the script get the result, so they cannot disagree about
    // where a rule is anchored.
    std::string Anchor(const std::string& anchor) const
    {
        if (!anchor.empty() && anchor[0] == '/')
            return anchor;
        return anchor.empty() ? m_dir.Path() : m_dir / anchor;
    }

    // Feeds one rule set to both implementations and compares them path by path. The script looks
    // for exclusions first, then includes, then parents, whatever the order of the rules, so a row
    // may list an exclusion before the include it cuts into.
    void Check(const std::vector<Rule>& rules)
    {
        YSelectionManager manager;
        // Paths and patterns travel as hex because some hold bytes that are not UTF-8, or
        // backslashes, which JSON text would not carry unchanged.
        std::ostringstream spec;
        spec << "{\"root\": \"" << ZynTest::ToHex(m_dir.Path()) << "\", \"descs\": [";
        for (std::size_t i = 0; i < rules.size(); ++i)
        {
            const Rule& rule = rules[i];
            // Any type text other than "any" and "exact" counts as a glob, and the script decides
            // likewise.
            const Zyn::Match::MatchType type = rule.type == "any"     ? Zyn::Match::MATCH_ANY
                                               : rule.type == "exact" ? Zyn::Match::MATCH_EXACT
                                                                      : Zyn::Match::MATCH_GLOB;
            // The row's numbers are the enum values themselves, hence the casts; the script
            // receives the same numbers.
            manager.Add(YPath(Anchor(rule.anchor)),
                        Zyn::Match::Descriptor(type, rule.pattern, rule.caseSensitive),
                        static_cast<YSelectionDescriptor::RecursionType>(rule.recursion),
                        static_cast<YSelectionDescriptor::SelectionType>(rule.selection), true);
            spec << (i ? ", " : "") << "{\"anchor\": \"" << ZynTest::ToHex(Anchor(rule.anchor))
                 << "\", \"type\": \"" << rule.type << "\", \"pattern\": \""
                 << ZynTest::ToHex(rule.pattern)
                 << "\", \"case\": " << (rule.caseSensitive ? "true" : "false")
                 << ", \"rec\": " << rule.recursion << ", \"sel\": " << rule.selection << "}";
        }
        spec << "]}";

        const std::vector<std::string> lines =
            ZynTest::Lines(ZynTest::RunPython(kReference, spec.str()));
        // Without this a script that printed nothing would pass, as the loop below would compare
        // nothing. On failure it leaves Check() only, and the table goes on with its next row.
        ASSERT_GT(lines.size(), 100u);
        std::set<unsigned int> seen;
        for (const std::string& line : lines)
        {
            // For the line "2f 0" the blank is at 2: the first two characters decode to "/" and
            // the text from 3 on is the answer 0.
            const std::string::size_type blank = line.find(' ');
            // A path line starts with a hex digit, so it cannot be taken for this one. The bare
            // word is what the script prints when there are no include anchors.
            if (line.compare(0, 5, "tops ") == 0 || line == "tops")
            {
                std::set<YPath> expected;
                // Position 4 is just behind the word, which is valid for the bare word too and
                // then leaves an empty set.
                std::istringstream tops(line.substr(4));
                std::string hex;
                while (tops >> hex)
                    expected.insert(YPath(ZynTest::FromHex(hex)));
                // The empty path asks about all include anchors. Those below another one drop out:
                // of "x y", "x y/keep" and "c.log/a" the tops are "x y" and "c.log/a".
                EXPECT_EQ(manager.GetIncludeTops(YPath(Zyn::YString())), expected);
                continue;
            }
            const YPath path(ZynTest::FromHex(line.substr(0, blank)));
            const unsigned int expected = std::stoul(line.substr(blank + 1));
            const unsigned int type = manager.GetPathSelectionType(path);
            EXPECT_EQ(type, expected) << path.AsUnixPath();
            // Both yes-or-no answers have to follow from the type: 2 is selected, 1 counts only as
            // a parent, 0 and 3 are neither.
            EXPECT_EQ(manager.IsPathSelected(path), expected == 2) << path.AsUnixPath();
            EXPECT_EQ(manager.IsPathSelectedOrSelectionParent(path), expected == 1 || expected == 2)
                << path.AsUnixPath();
            seen.insert(expected);
        }
        // Joined to the answers of earlier rows, since a single row need not produce all four.
        m_typesSeen.insert(seen.begin(), seen.end());
    }

    ZynTest::TempDir m_dir;
    // The answers met in all the rows checked so far, as the script gave them.
    std::set<unsigned int> m_typesSeen;
};

// Runs the whole table on one tree. Each row gets a fresh manager in Check(), so no rule leaks
// into the next.
TEST_F(SelectionTable, AgreesWithThePythonReference)
{
    // A row's fields are anchor, type, pattern, case, recursion and selection. In "a file"
    // a/keep/f.txt answers 2, while a/keep, a, the root and its ancestors answer 1. "a directory"
    // needs its second rule because the first covers only what lies below a. In "an escaped
    // backslash" the pattern is s, four backslashes and a star; removing one layer leaves two,
    // which stand for one literal backslash, so the names s\t and s\\* both match.
    const std::vector<std::pair<const char*, std::vector<Rule>>> table = {
        {"whole file system", {{"/", "any", "", true, 1, 2}}},
        {"a directory", {{"a", "any", "", true, 1, 2}, {"", "exact", "a", true, 0, 2}}},
        {"a file", {{"a/keep", "exact", "f.txt", true, 0, 2}}},
        {"glob exclusion in one directory",
         {{"", "any", "", true, 1, 2}, {"a", "glob", "*.log", true, 0, 3}}},
        {"glob exclusion over the tree",
         {{"", "any", "", true, 1, 2}, {"", "glob", "*.log", true, 1, 3}}},
        {"exclusion above an include",
         {{"", "exact", "B", true, 0, 3},
          {"B/keep", "any", "", true, 1, 2},
          {"B", "exact", "x.log", true, 0, 2},
          {"a", "any", "", true, 1, 2}}},
        {"case-insensitive exclusions",
         {{"", "any", "", true, 1, 2},
          {"", "glob", "*.log", false, 1, 3},
          {"", "exact", "readme", false, 1, 3}}},
        {"recursive include by pattern",
         {{"", "glob", "*.txt", true, 1, 2}, {"d\xff\xfe", "glob", "?.LOG", true, 1, 2}}},
        {"nested includes and a name with a blank",
         {{"x y", "any", "", true, 1, 2},
          {"x y/keep", "any", "", true, 1, 2},
          {"c.log/a", "exact", "h.log", true, 0, 2},
          {"x y", "glob", "*.LOG", true, 0, 3}}},
        // "[" and "]" are ordinary characters.
        {"brackets are no class", {{"", "any", "", true, 1, 2}, {"", "glob", "[ab]", true, 1, 3}}},
        {"a closing bracket after a star", {{"", "glob", "*]", true, 0, 2}}},
        {"a bracket pattern matching nothing", {{"", "glob", "[a-z]*", false, 0, 2}}},
        // Backslashes: one layer is removed first, so one backslash before a
        // star leaves a star and two escape it.
        {"two backslashes escape a star",
         {{"", "any", "", true, 1, 2}, {"", "glob", "\\\\*", true, 1, 3}}},
        {"one backslash before a star is a star", {{"", "glob", "\\*", true, 0, 2}}},
        {"a pattern equal to the name matches it",
         {{"", "glob", "s\\t", true, 0, 3}, {"", "any", "", true, 1, 2}}},
        {"an escaped backslash", {{"", "glob", "s\\\\\\\\*", true, 0, 2}}},
        {"a backslash before an ordinary byte is dropped", {{"", "glob", "\\a", true, 0, 2}}},
    };
    for (const auto& row : table)
    {
        // Names the row in a failure message, which otherwise shows only the path.
        SCOPED_TRACE(row.first);
        Check(row.second);
    }
    // The table reaches every answer.
    EXPECT_EQ(m_typesSeen, (std::set<unsigned int>{0, 1, 2, 3}));
}

// A copy must not share its rules with the original, and a lookup by anchor must go by the anchor
// alone, not by what the rules cover.
TEST(YSelectionManager, CopiesAreIndependentAndSelectionsAreFoundByAnchor)
{
    YSelectionManager manager;
    const Zyn::Match::Descriptor any(Zyn::Match::MATCH_ANY, "", true);
    manager.Add(YPath("/home"), any, YSelectionDescriptor::RECURSION_TREE,
                YSelectionDescriptor::SELECTION_INCLUDE, true);
    YSelectionManager copy(manager);
    // The exclusion goes to the copy only. If the two shared storage, the original would stop
    // selecting a.tmp below.
    copy.Add(YPath("/home"), Zyn::Match::Descriptor(Zyn::Match::MATCH_GLOB, "*.tmp", true),
             YSelectionDescriptor::RECURSION_TREE, YSelectionDescriptor::SELECTION_EXCLUDE, false);
    EXPECT_TRUE(manager.IsPathSelected(YPath("/home/u/a.tmp")));
    // Both rules of the copy match this path, and the exclusion wins.
    EXPECT_EQ(copy.GetPathSelectionType(YPath("/home/u/a.tmp")), 3u);
    EXPECT_EQ(copy.GetSelections(YPath("/home")).size(), 2u);
    // /home/u lies within reach of both rules but is the anchor of neither. The empty path in the
    // next check asks for the rules of all anchors.
    EXPECT_EQ(copy.GetSelections(YPath("/home/u")).size(), 0u);
    EXPECT_EQ(copy.GetSelections(YPath(Zyn::YString())).size(), 2u);
    // Assignment replaces the one rule held so far instead of adding to it, so the count is 2 and
    // not 3.
    manager = copy;
    EXPECT_EQ(manager.GetCount(), 2u);
    EXPECT_FALSE(manager.IsPathSelected(YPath(Zyn::YString())));

    // The JSON form is relative to the root it is asked for.
    const Zyn::JSON::YObject json(manager.ToJSON(YPath("/home")));
    EXPECT_EQ(json.Get<Zyn::YString>("root", 15), "/home");
    const Zyn::JSON::YArray& descriptors = json.Get<Zyn::JSON::YArray>("descriptors", 15);
    ASSERT_EQ(descriptors.size(), 2u);
    // The anchor equals the root asked for, so nothing is left of it in the relative form.
    EXPECT_EQ(descriptors[0]->AsObject().Get<Zyn::YString>("path", 15), "");
    const Zyn::JSON::YObject absolute(manager.ToJSON(YPath(Zyn::YString())));
    // With an empty root there is nothing to strip and the anchor stays absolute.
    EXPECT_EQ(absolute.Get<Zyn::JSON::YArray>("descriptors", 15)[1]->AsObject().Get<Zyn::YString>(
                  "path", 15),
              "/home");
    EXPECT_NE(manager.ToString().find("Exclude /home tree"), std::string::npos);
}

// Writes a rule to JSON text and reads it back, then feeds the reader altered objects. The byte
// 0xff in the path is not valid UTF-8, so the text form has to preserve raw bytes.
TEST(YSelectionPathDescriptor, JsonFormRoundTripsEveryField)
{
    YSelectionPathDescriptor rule(
        YPath("/srv/d\xff"),
        Zyn::Match::Descriptor(Zyn::Match::MATCH_GLOB, "*.\xe6\x97\xa5", false),
        YSelectionDescriptor::RECURSION_TREE, YSelectionDescriptor::SELECTION_EXCLUDE, false);
    rule.SetExplicitSelection(true);
    const Zyn::YString text = rule.ToJSON().AsString(false);
    // The braces matter: with parentheses this line would declare a function taking a YObject
    // named text.
    const YSelectionPathDescriptor back{Zyn::JSON::YObject(text)};
    // Equal texts alone would not show a field that is missing from both, so the getters are asked
    // one by one as well.
    EXPECT_EQ(back.ToJSON().AsString(false), text);
    EXPECT_EQ(back.GetPath().AsUnixPath(), "/srv/d\xff");
    EXPECT_EQ(back.GetMatch().GetPattern(), "*.\xe6\x97\xa5");
    EXPECT_FALSE(back.GetMatch().IsCaseSensitive());
    EXPECT_EQ(back.GetRecursionType(), YSelectionDescriptor::RECURSION_TREE);
    EXPECT_EQ(back.GetSelectionType(), YSelectionDescriptor::SELECTION_EXCLUDE);
    EXPECT_FALSE(back.IsPrimary());
    EXPECT_TRUE(back.IsExplicitSelection());
    // Equality and ordering have to agree: equal rules are not less than one another, or an
    // ordered set would hold both.
    EXPECT_TRUE(back == rule);
    EXPECT_FALSE(back < rule);

    // Trailing separators and NUL bytes go; "path" is required; bad types
    // are refused.
    Zyn::JSON::YObject json(text);
    // The length 7 takes in the trailing slash, which has to be gone afterwards. The lone "/"
    // further down must survive the same trimming.
    json.Set<Zyn::YString>("path", Zyn::YString("/Users/", 7));
    EXPECT_EQ(YSelectionPathDescriptor(json).GetPath().AsUnixPath(), "/Users");
    json.Set<Zyn::YString>("path", Zyn::YString("/", 1));
    EXPECT_EQ(YSelectionPathDescriptor(json).GetPath().AsUnixPath(), "/");
    YSelectionPathDescriptor nul(json);
    // The explicit length 4 keeps both NUL bytes in the string; built from a plain literal it
    // would end at the first.
    nul.SetPath(YPath(Zyn::YString("/x\0\0", 4)));
    EXPECT_EQ(nul.GetPath().AsUnixPath(), "/x");
    // Setting a rule's own path back must not damage it, even where the argument refers to the
    // very member being replaced.
    nul.SetPath(nul.GetPath());
    EXPECT_EQ(nul.GetPath().AsUnixPath(), "/x");
    json.Remove("path");
    // Braces again: with parentheses the statement would declare a new variable named json instead
    // of reading the object.
    EXPECT_EQ(ZynTest::ExpectYError([&] { YSelectionPathDescriptor{json}; }).code, 59u);
    // The path is put back first, so that the error below can only come from the type.
    json.Set<Zyn::YString>("path", "/p");
    // 1 is an answer for a path, not something a rule may ask for, so reading it is refused
    // although it has a printable name.
    json.Set<unsigned int>("selection_type", 1);
    EXPECT_EQ(ZynTest::ExpectYError([&] { YSelectionPathDescriptor{json}; }).code, 58u);
    EXPECT_EQ(YSelectionDescriptor::SelectionTypeAsString(1), "Selection Parent");
}
} // namespace
