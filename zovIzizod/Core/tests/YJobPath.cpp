/*
 * Takes job paths from file path to components, text and JSON and back again, then covers
 * sub-paths, containment, ordering and refused input. Several tests start from a base with one
 * file-systems component, so the first name of a file path sits at index 1. Refusals run in a
 * lambda under ExpectYError, which hands back the error for its code to be compared with 58. The
 * last test checks that a fatal error keeps its type when thrown.
 */
#include "zovIzizod/Core/YJobPath.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Zyn/JSON/YObject.h"
#include "ZynTest/ExpectYError.h"
#include "zovIzizod/Core/YFatalError.h"

namespace
{
using Backup::YJobPath;
using Zyn::File::YPath;

YJobPath::Component Fs()
{
    // The display name equals the name, so the constructor stores it as empty. Class 1814 is not a
    // file-system entry, so this component is left out of file-system paths and name checks.
    return YJobPath::Component("File Systems", "File Systems", 1814, 7);
}

YJobPath FsBase()
{
    YJobPath base;
    base += Fs();
    return base;
}

TEST(YJobPath, FilePathsRoundTripThroughTheirJobPaths)
{
    struct Case
    {
        std::string path;
        bool folder;
        std::vector<unsigned int> classes;
    };
    // The rows cover no names at all, multi-byte UTF-8, bytes that are not UTF-8, and the bytes
    // the text form has to escape: comma, percent, tab and line feed. The classes listed are those
    // after the base component.
    const std::vector<Case> cases = {
        {"/", true, {}},
        {"/etc", true, {1538}},
        {"/etc/passwd", false, {1538, 1539}},
        {"/home/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", true, {1538, 1538, 1538}},
        {"/data/not\xff\xfeutf8/a,b%c:d", false, {1538, 1538, 1539}},
        {"/with space/tab\there/nl\nx", false, {1538, 1538, 1539}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const YJobPath path = YJobPath::FromFilePath(FsBase(), YPath(c.path), c.folder);
        // One more than the names because of the base, so "/" gives 1. It stops the test on a
        // mismatch, since the loop below reads by index.
        ASSERT_EQ(path.GetComponentCount(), c.classes.size() + 1);
        EXPECT_EQ(path.GetRoot(), Fs());
        for (std::size_t i = 0; i < c.classes.size(); ++i)
        {
            EXPECT_EQ(path.GetComponent(i + 1).m_classId, c.classes[i]);
            EXPECT_EQ(path.GetComponent(i + 1).m_subclassId, 0);
        }
        // The base component is skipped, so exactly the input path must come back.
        EXPECT_EQ(path.GetFilesystemPortion().AsUnixPath(), c.path);
        EXPECT_TRUE(path.IsWithin(FsBase()));

        // The text form reads back to the same components, display names too.
        const Zyn::YString text = path;
        const YJobPath back(text);
        EXPECT_EQ(back, path);
        // Stricter than the comparison above, which ignores display names: writing what was read
        // must give the same text.
        EXPECT_EQ(back.AsString(), text);
        ASSERT_EQ(back.GetComponentCount(), path.GetComponentCount());
        for (unsigned long i = 0; i < back.GetComponentCount(); ++i)
            EXPECT_EQ(back.GetComponent(i).m_displayName, path.GetComponent(i).m_displayName);
        // No separator or line break of a name leaks into the text form.
        EXPECT_EQ(text.find('\n'), std::string::npos);

        // And through the framework's JSON, whatever the bytes.
        Zyn::JSON::YObject json;
        json.Set<Zyn::YString>("path", text);
        // Goes through serialised JSON text, so the bytes 0xFF and 0xFE must survive writing and
        // parsing as well.
        const Zyn::JSON::YObject parsed(json.AsString(false));
        EXPECT_EQ(YJobPath(parsed.Get<Zyn::YString>("path", 15)), path);
    }
}

TEST(YJobPath, DisplayNamesAreKeptOnlyWhenTheyDifferAndShowInTheDisplayPath)
{
    YJobPath path;
    path += YJobPath::Component("File Systems", "File Systems", 1814, 7);
    path += YJobPath::Component("home", "Home Folders", 1538, 0);
    EXPECT_TRUE(path.GetRoot().m_displayName.empty());
    EXPECT_EQ(path.GetLeaf().m_displayName, "Home Folders");
    // The first component has no stored display name, so its name is shown instead.
    EXPECT_EQ(path.GetDisplayPath(), "File Systems/Home Folders");
    // Only the second component has a fourth field, as the first one's display name was dropped
    // for being equal to its name.
    EXPECT_EQ(path.AsString(), "/1814,7,File Systems/1538,0,home,Home Folders");
    EXPECT_EQ(YJobPath().AsString(), "");
    EXPECT_EQ(YJobPath(Zyn::YString()), YJobPath());
}

TEST(YJobPath, SubPathsLeavesAndContainment)
{
    // Four components: "File Systems" at 0, then "a", "b" and "c" at 1 to 3.
    const YJobPath full = YJobPath::FromFilePath(FsBase(), YPath("/a/b/c"), false);
    EXPECT_EQ(YJobPath(full, 0, YJobPath::TO_END), full);
    const YJobPath tail(full, 1, YJobPath::TO_END);
    EXPECT_EQ(tail.GetComponentCount(), 3u);
    EXPECT_EQ(tail.GetRoot().m_name, "a");
    // Cutting off the container component does not change the file-system path.
    EXPECT_EQ(tail.GetFilesystemPortion().AsUnixPath(), "/a/b/c");
    const YJobPath middle(full, 1, 2);
    EXPECT_EQ(middle.GetLeaf().m_name, "b");
    // A start equal to the component count is still allowed and gives the empty path; 5 on the
    // next line is the first that raises.
    EXPECT_EQ(YJobPath(full, 4, YJobPath::TO_END), YJobPath());
    EXPECT_EQ(ZynTest::ExpectYError([&] { YJobPath(full, 5, 1); }).code, 58u);

    YJobPath parent(full);
    parent.RemoveLeaf();
    // The folder flag matters: "b" was made a directory because "c" followed it, and with false
    // its class would be 1539 and the paths would differ.
    EXPECT_EQ(parent, YJobPath::FromFilePath(FsBase(), YPath("/a/b"), true));
    EXPECT_TRUE(full.IsWithin(parent));
    EXPECT_FALSE(parent.IsWithin(full));
    EXPECT_TRUE(full.IsWithin(full));
    EXPECT_TRUE(full.IsWithin(YJobPath()));
    // "/a/bc" is no child of "/a/b": containment is by components.
    EXPECT_FALSE(YJobPath::FromFilePath(FsBase(), YPath("/a/bc"), false).IsWithin(parent));

    YJobPath empty;
    empty.RemoveLeaf();
    EXPECT_EQ(empty.GetComponentCount(), 0u);
    EXPECT_EQ(ZynTest::ExpectYError([&] { empty.GetLeaf(); }).code, 58u);
    EXPECT_EQ(ZynTest::ExpectYError([&] { empty.GetRoot(); }).code, 58u);
    EXPECT_EQ(ZynTest::ExpectYError([&] { full.GetComponent(4); }).code, 58u);
}

TEST(YJobPath, OrderingIsStrictAndIgnoresDisplayNames)
{
    const YJobPath a = YJobPath::FromFilePath(FsBase(), YPath("/a"), true);
    const YJobPath ab = YJobPath::FromFilePath(FsBase(), YPath("/a/b"), false);
    const YJobPath b = YJobPath::FromFilePath(FsBase(), YPath("/b"), true);
    // Same name as a but class 1539, so it is a different object and orders after it.
    const YJobPath aFile = YJobPath::FromFilePath(FsBase(), YPath("/a"), false);
    YJobPath aShown = FsBase();
    aShown += YJobPath::Component("a", "Shown", YJobPath::CLASS_DIRECTORY, 0);

    // Each row: left < right.
    const std::vector<std::pair<YJobPath, YJobPath>> less = {
        {YJobPath(), FsBase()}, {FsBase(), a}, {a, ab}, {ab, b}, {a, aFile}};
    // A prefix comes first, as with a and ab. For ab and b, "a" against "b" at index 1 decides
    // before the lengths matter.
    for (const auto& row : less)
    {
        EXPECT_TRUE(row.first < row.second) << row.first.AsString() << " " << row.second.AsString();
        EXPECT_FALSE(row.second < row.first);
        EXPECT_NE(row.first, row.second);
    }
    EXPECT_EQ(a, aShown);
    // Neither orders before the other, which is how a map recognises equal keys, in line with the
    // equality above.
    EXPECT_FALSE(a < aShown);
    EXPECT_FALSE(aShown < a);

    std::map<YJobPath, int> locks;
    locks[ab] = 1;
    locks[a] = 2;
    locks[aShown] = 3; // the same object: replaces a's entry
    locks[b] = 4;
    ASSERT_EQ(locks.size(), 3u);
    // The smallest key is still the one inserted as a; assigning through aShown changed its value
    // from 2 to 3 but not the stored key.
    EXPECT_EQ(locks.begin()->second, 3);
    EXPECT_EQ(locks.rbegin()->first, b);
}

TEST(YJobPath, MalformedTextIsRefused)
{
    // Each text breaks one rule, in this order: no leading "/", too few fields, a letter in an id,
    // a subclass above 65535, an escape cut short, digits that are not hexadecimal, an empty
    // display name, five fields, and an id of eleven digits.
    for (const char* text : {"1814,7,x", "/1814,7", "/x,7,a", "/1814,70000,a", "/1814,7,a%4",
                             "/1814,7,a%zz", "/1814,7,a,", "/1,2,a,b,c", "/99999999999,0,a"})
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(ZynTest::ExpectYError([&] { YJobPath{Zyn::YString(text)}; }).code, 58u);
    }
}

// Names that would make a file-system path leave the directory it is
// joined to, in every form a job path arrives in.
TEST(YJobPath, FileSystemNamesThatLeaveTheirDirectoryAreRefused)
{
    // Includes names that turn bad only after decoding, such as "..%2F..%2Fetc%2Fshadow", and bad
    // names in the middle of a path, where one is empty and one is "..".
    const std::vector<std::string> hostileTexts = {
        "/1538,0,home/1539,0,..%2F..%2Fetc%2Fshadow",
        "/1538,0,home/1539,0,..",
        "/1538,0,..",
        "/1538,0,.",
        "/1538,0,home/1538,0,/1539,0,x",
        "/1538,0,home/1539,0,a%00b",
        "/1538,0,a%2Fb",
        "/1814,7,File Systems/1538,0,tmp/1538,0,../1539,0,x",
    };
    for (const std::string& text : hostileTexts)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(ZynTest::ExpectYError([&] { YJobPath{Zyn::YString(text)}; }).code, 58u);
        // The same text carried in JSON (the metadata's "job_paths").
        Zyn::JSON::YObject json;
        json.Set<Zyn::YString>("path", text);
        const Zyn::JSON::YObject parsed(json.AsString(false));
        EXPECT_EQ(
            ZynTest::ExpectYError([&] { YJobPath{parsed.Get<Zyn::YString>("path", 15)}; }).code,
            58u);
    }
    // Names of other classes are the container's business and stay free.
    EXPECT_EQ(YJobPath(Zyn::YString("/1814,7,a%2F..")).GetComponentCount(), 1u);

    // The last name is given its length, as the literal alone would end at the NUL and leave just
    // "a".
    const std::vector<std::string> hostileNames = {
        "", ".", "..", "../../etc/shadow", "a/b", std::string("a\0b", 3)};
    for (const std::string& name : hostileNames)
    {
        SCOPED_TRACE(name);
        for (const unsigned int classId : {YJobPath::CLASS_DIRECTORY, YJobPath::CLASS_ENTRY})
        {
            EXPECT_FALSE(YJobPath::IsSafeFilesystemName(Zyn::YString(name)));
            // Building a component checks nothing; the refusal comes when it is appended.
            const YJobPath::Component component(Zyn::YString(name), Zyn::YString(), classId, 0);
            YJobPath path = FsBase();
            EXPECT_EQ(ZynTest::ExpectYError([&] { path.AppendComponent(component); }).code, 58u);
            EXPECT_EQ(ZynTest::ExpectYError([&] { path += component; }).code, 58u);
            // Both refused appends must have left the path unchanged.
            EXPECT_EQ(path, FsBase());
            // Set behind the checks' back: the path is still never made.
            YJobPath forced = YJobPath::FromFilePath(FsBase(), YPath("/tmp/x"), false);
            // GetLeaf gives a const reference, but forced itself is not const, so writing through
            // the cast is defined. This gets a bad name past the append check, leaving the one in
            // GetFilesystemPortion to catch it.
            const_cast<YJobPath::Component&>(forced.GetLeaf()).m_name = Zyn::YString(name);
            EXPECT_EQ(ZynTest::ExpectYError([&] { forced.GetFilesystemPortion(); }).code, 58u);
        }
    }
    // Dot names are refused, not resolved: "/a/./b" raises even though it would lead to the same
    // place as "/a/b".
    for (const char* path : {"/tmp/../../etc/cron.d/x", "/a/./b", "/a/.."})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(ZynTest::ExpectYError([&] {
                      YJobPath::FromFilePath(FsBase(), YPath(path), false);
                  }).code,
                  58u);
    }
    // Dots are refused only when "." or ".." is the whole name, and "%" is an ordinary byte in a
    // decoded name.
    for (const char* name : {"...", ".hidden", "a..b", "%", "x y"})
        EXPECT_TRUE(YJobPath::IsSafeFilesystemName(name)) << name;
}

TEST(YFatalError, IsAYErrorThatKeepsItsTypeWhenRethrown)
{
    const Backup::YFatalError fatal(510, 514, 0, "job cancelled", 12, "file", "function");
    try
    {
        // The handler below takes only YFatalError, so throwing the plain base type here would get
        // past it and fail the test.
        fatal.ThrowIfSet();
        FAIL() << "nothing thrown";
    }
    catch (const Backup::YFatalError& caught)
    {
        EXPECT_EQ(caught.GetCcode(), 514u);
        EXPECT_EQ(caught.GetInfo(), "job cancelled");
        EXPECT_EQ(caught.GetMessageMask(), 510u);
    }
    // A direct throw must reach code that expects a YError with its fields intact.
    const ZynTest::CaughtError asYError = ZynTest::ExpectYError([&] { throw fatal; });
    EXPECT_EQ(asYError.code, 514u);
    EXPECT_EQ(asYError.function, "function");
}
} // namespace
