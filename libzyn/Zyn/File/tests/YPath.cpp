/*
 * Checks path text handling with tables of literal inputs and expected outputs: normal form,
 * joining, splitting, derived forms, components, ordering, hashing and volume prefixes.
 * Constructing or assigning a YPath drops trailing separators, while the static functions get raw
 * text, so both routes are tested and may differ on the same input. Derived forms belong to the
 * object: tests compare their addresses to show that repeated calls return the same string, and
 * assign new text to show that old forms are discarded. Components stay empty until
 * PopulateComponents is called, which also works on a const path.
 */
#include "Zyn/File/YPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <unordered_set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::File::YPath;

TEST(YPathTest, NormalFormDropsOnlyTrailingSeparators)
{
    // A run of trailing separators goes, but a lone root stays, so "///" becomes "/" and ""
    // remains empty. Inner doubled separators, dot parts, backslashes and letter case are kept as
    // given.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/", "/usr"}, {"a///", "a"},      {"/", "/"},       {"//", "/"},
        {"///", "/"},      {"", ""},           {"a//b", "a//b"}, {"./x/..", "./x/.."},
        {"a\\", "a\\"},    {"/Ab/c", "/Ab/c"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(YPath(YString(c.first)).AsUnixPath(), c.second) << c.first;
        YPath assigned(YString("x"));
        assigned = YString(c.first);
        EXPECT_EQ(assigned.AsUnixPath(false), c.second) << c.first;
    }
}

TEST(YPathTest, TextFunctions)
{
    struct Case
    {
        const char* base;
        const char* tail;
        const char* joined;
    };
    // Exactly one separator ends up between two non-empty sides: "/a/" and "/b/" give "/a/b". An
    // empty side adds none, so "" and "b" stay relative, and a tail of separators alone counts as
    // empty.
    const Case joins[] = {
        {"/a", "b", "/a/b"}, {"/a/", "/b/", "/a/b"}, {"", "b", "b"},      {"a", "", "a"},
        {"/", "x", "/x"},    {"a", "/", "a"},        {"a", "b//", "a/b"},
    };
    for (const Case& c : joins)
        EXPECT_EQ(YPath::AppendPaths(c.base, c.tail, "/"), c.joined) << c.base << " + " << c.tail;

    EXPECT_EQ(YPath::AppendPathSep("", "/"), "/");
    EXPECT_EQ(YPath::AppendPathSep("a/", "/"), "a/");
    EXPECT_EQ(YPath::AppendPathSep("a", "/"), "a/");
    EXPECT_EQ(YPath::RemoveLeadingPathSep("//a/b", "/"), "a/b");
    EXPECT_EQ(YPath::RemoveLeadingPathSep("///", "/"), "");
    EXPECT_EQ(YPath::ConvertToOsPathSep("/a/b", "\\"), "\\a\\b");
    EXPECT_EQ(YPath::RemovePathSep("\\a\\\\", "\\"), "\\a");
}

TEST(YPathTest, AppendingComponents)
{
    const YPath home(YString("/Users/a/"));
    EXPECT_EQ((home + YString("Desktop")).AsUnixPath(), "/Users/a/Desktop");
    EXPECT_EQ((home + YString("/x/")).AsUnixPath(), "/Users/a/x");
    EXPECT_EQ((home + YPath(YString("y"))).AsUnixPath(), "/Users/a/y");
    EXPECT_EQ(home.Append(YString("z//")).AsUnixPath(), "/Users/a/z");
    EXPECT_EQ((YPath(YString("/")) + YString("etc")).AsUnixPath(), "/etc");
}

TEST(YPathTest, DirectoryFormIsDerivedAndNotCopied)
{
    const std::pair<const char*, const char*> cases[] = {{"", "/"}, {"/", "/"}, {"/a", "/a/"}};
    for (const auto& c : cases)
        EXPECT_EQ(YPath(YString(c.first)).AsUnixPath(true), c.second);

    YPath path(YString("/a"));
    // The reference points at a string kept by the path, so taking the address twice proves that
    // the second call hands out the same object rather than a temporary.
    const YString& form = path.AsUnixPath(true);
    EXPECT_EQ(&form, &path.AsUnixPath(true));
    // The copy is made after the form was built, and the assignment below must drop "/a/", or the
    // last check would still see the old directory.
    YPath copy(path);
    EXPECT_EQ(copy.AsUnixPath(true), "/a/");
    path = YString("/b");
    EXPECT_EQ(path.AsUnixPath(true), "/b/");
}

TEST(YPathTest, OrdersAndComparesAsBytes)
{
    std::map<YPath, int> paths;
    paths[YPath(YString("/b"))] = 1;
    // "/a/" and "/a" are one key after normalisation, so 3 overwrites 2 and the map ends with
    // three entries, not four.
    paths[YPath(YString("/a/"))] = 2;
    paths[YPath(YString("/a"))] = 3;
    // Byte 0xC3 sorts after 'b' (0x62) only when bytes compare as unsigned; as signed char it
    // would be negative and come first.
    paths[YPath(YString("/\xC3\xA9"))] = 4;
    std::vector<std::string> order;
    for (const auto& entry : paths)
        order.push_back(entry.first.AsUnixPath());
    EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "/\xC3\xA9"}));
    EXPECT_EQ(paths[YPath(YString("/a"))], 3);
    EXPECT_NE(YPath(YString("/A")), YPath(YString("/a")));
}

TEST(YPathTest, DerivedFormBuiltOnceAcrossThreads)
{
    const YPath path(YString("/shared/dir"));
    // The vectors get their full size before the threads start, and each thread writes only slot
    // t, so no lock is needed here.
    std::vector<const YString*> seen(4);
    std::vector<const YString*> windows(4);
    std::vector<const std::vector<YString>*> components(4);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            seen[t] = &path.AsUnixPath(true);
            windows[t] = &path.AsWindowsPath(true);
            path.PopulateComponents();
            components[t] = &path.GetComponents();
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
    {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(windows[t], windows[0]);
        EXPECT_EQ(components[t], components[0]);
    }
    EXPECT_EQ(*seen[0], "/shared/dir/");
    EXPECT_EQ(*windows[0], "\\shared\\dir\\");
    EXPECT_EQ(*components[0], (std::vector<YString>{"shared", "dir"}));
}

TEST(YPathTest, FileParentAndLeadingParts)
{
    struct Case
    {
        const char* text;
        const char* expected;
    };
    const Case files[] = {{"/a/b.txt", "b.txt"}, {"name", "name"}, {"dir/", ""}, {"/", ""}};
    for (const Case& c : files)
        EXPECT_EQ(YPath::GetFileFromPath(c.text, "/"), c.expected) << c.text;

    // Only the part after the last separator goes, so "a/b/" loses just its empty file name and
    // gives "a/b". Dot parts count as plain names: "a/.." gives "a" and is not resolved.
    const Case removed[] = {{"/a/b", "/a"}, {"/a", "/"},     {"a", ""},    {"/", "/"},
                            {"a/b/.", "a"}, {"a/b/", "a/b"}, {"a/..", "a"}};
    for (const Case& c : removed)
        EXPECT_EQ(YPath::RemoveFileFromPath(c.text, "/"), c.expected) << c.text;

    // Trailing separators are dropped before the parent is taken, so "a/b/" gives "a" here but
    // "a/b" above. The root is its own parent.
    const Case parents[] = {{"/", "/"}, {"/a", "/"}, {"a/b/", "a"}, {"", ""}, {"//", "/"}};
    for (const Case& c : parents)
        EXPECT_EQ(YPath::GetParentFromPath(c.text, "/"), c.expected) << c.text;

    EXPECT_EQ(YPath(YString("/a/b")).RemoveLeading(YPath(YString("/a"))).AsUnixPath(), "/b");
    // The prefix is matched byte by byte and not by component: taking "/a" from "/ab/c" leaves
    // "b/c". A prefix that does not match, even by case alone, leaves the path unchanged.
    EXPECT_EQ(YPath(YString("/ab/c")).RemoveLeading(YPath(YString("/a"))).AsUnixPath(), "b/c");
    EXPECT_EQ(YPath(YString("/a/b")).RemoveLeading(YPath(YString("/A"))).AsUnixPath(), "/a/b");
    EXPECT_EQ(YPath(YString("/a/b")).RemoveLeading(YPath(YString("/x"))).AsUnixPath(), "/a/b");

    EXPECT_EQ(YPath(YString("/a/b")).SetFile("c").AsUnixPath(), "/a/c");
    EXPECT_EQ(YPath(YString("b")).SetFile("c").AsUnixPath(), "c");
    EXPECT_EQ(YPath(YString("/")).SetFile("c").AsUnixPath(), "/c");
    EXPECT_EQ(YPath(YString("/a/b")).GetParent().AsUnixPath(), "/a");
    EXPECT_EQ(YPath(YString("/a/b")).RemoveFile().AsUnixPath(), "/a");
}

TEST(YPathTest, MultiByteAndInvalidUtf8Names)
{
    // "é" composed, "e" + combining acute, and a lone Latin-1 byte 0xE9 that
    // is not UTF-8: each is kept byte for byte.
    const std::string composed = "/d/\xC3\xA9t\xC3\xA9.txt";
    const std::string decomposed = "/d/e\xCC\x81t\xC3\xA9.txt";
    const std::string latin1 = "/d\xE9/\xE9.t\xE9xt";
    EXPECT_EQ(YPath(YString(composed)).SplitFileExtension(true),
              std::make_pair(YString("\xC3\xA9t\xC3\xA9"), YString("txt")));
    EXPECT_EQ(YPath(YString(decomposed)).GetParent().AsUnixPath(), "/d");
    EXPECT_NE(YPath(YString(composed)), YPath(YString(decomposed)));
    const YPath odd{YString(latin1)};
    EXPECT_EQ(YPath::GetFileFromPath(odd.AsUnixPath(), "/"), "\xE9.t\xE9xt");
    EXPECT_EQ(odd.GetParent().AsUnixPath(), "/d\xE9");
    EXPECT_EQ(odd.SplitFileExtension(true), std::make_pair(YString("\xE9"), YString("t\xE9xt")));
    // A lead byte directly before a separator or dot must not swallow it.
    const YPath lead{YString("/a\xC3/b\xE2.x")};
    // 0xC3 announces one following byte and 0xE2 two, so code that stepped by announced length
    // would skip the '/' in the first name and the ".x" in the second.
    EXPECT_EQ(lead.GetParent().AsUnixPath(), "/a\xC3");
    EXPECT_EQ(lead.SplitFileExtension(true), std::make_pair(YString("b\xE2"), YString("x")));
    lead.PopulateComponents();
    EXPECT_EQ(lead.GetComponents(), (std::vector<YString>{"a\xC3", "b\xE2.x"}));
}

TEST(YPathTest, Extensions)
{
    struct Case
    {
        const char* text;
        const char* stem;
        const char* extension;
    };
    // The last dot divides the name and is itself dropped, so "file." gives "file" and no
    // extension. A dot in a directory part does not count, and a leading dot leaves an empty stem.
    const Case cases[] = {{"a.tar.gz", "a.tar", "gz"},
                          {".profile", "", "profile"},
                          {"file.", "file", ""},
                          {"dir.d/file", "dir.d/file", ""},
                          {"noext", "noext", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(YPath::SplitFileExtension(YString(c.text)),
                  std::make_pair(YString(c.stem), YString(c.extension)))
            << c.text;
    const YPath path(YString("/x.d/y.txt"));
    EXPECT_EQ(path.SplitFileExtension(true), std::make_pair(YString("y"), YString("txt")));
    EXPECT_EQ(path.SplitFileExtension(false), std::make_pair(YString("/x.d/y"), YString("txt")));
}

TEST(YPathTest, WindowsFormsAndComponents)
{
    const YPath path(YString("/a/b"));
    EXPECT_EQ(path.AsWindowsPath(false), "\\a\\b");
    EXPECT_EQ(path.AsWindowsPath(true), "\\a\\b\\");
    EXPECT_EQ(&path.AsWindowsPath(false), &path.AsWindowsPath(false));
    EXPECT_EQ(YPath(YString("")).AsWindowsPath(true), "\\");

    // Empty and "." parts vanish while ".." is kept unresolved: "a//./b/../c" gives a, b, .., c.
    // The root has no components.
    const std::pair<const char*, std::vector<YString>> cases[] = {
        {"/Users/x", {"Users", "x"}},
        {"a//./b/../c", {"a", "b", "..", "c"}},
        {"C:/dir", {"C:", "dir"}},
        {"/", {}},
    };
    for (const auto& c : cases)
    {
        const YPath p{YString(c.first)};
        // GetComponents does not fill the list itself; before PopulateComponents it is empty even
        // for a path with parts.
        EXPECT_TRUE(p.GetComponents().empty());
        p.PopulateComponents();
        EXPECT_EQ(p.GetComponents(), c.second) << c.first;
        const std::list<YString> list = YPath::SplitRelativePath<std::list<YString>>(c.first);
        EXPECT_EQ(std::vector<YString>(list.begin(), list.end()), c.second) << c.first;
    }
    YPath assigned(YString("/a/b"));
    assigned.PopulateComponents();
    assigned.AsWindowsPath(false);
    assigned = YString("/c");
    EXPECT_TRUE(assigned.GetComponents().empty());
    EXPECT_EQ(assigned.AsWindowsPath(false), "\\c");
}

TEST(YPathTest, HashesAsItsBytes)
{
    std::unordered_set<YPath> set;
    set.insert(YPath(YString("/a/")));
    set.insert(YPath(YString("/a")));
    set.insert(YPath(YString("/A")));
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(YPath(YString("/x")).Hash(), YPath(YString("/x/")).Hash());
}

TEST(YPathVolumeTest, TableIsSortedUpperCase)
{
    ASSERT_EQ(YPath::s_volumePrefixes.size(), 29u);
    EXPECT_TRUE(std::is_sorted(
        YPath::s_volumePrefixes.begin(), YPath::s_volumePrefixes.end(),
        [](const YString& a, const YString& b) { return std::string(a) < std::string(b); }));
    EXPECT_EQ(YPath::s_volumePrefixes.front(), "\\??\\");
    EXPECT_EQ(YPath::s_volumePrefixes.back(), "\\\\?\\\\\\.\\GLOBALROOT\\DOSDEVICES\\");
}

TEST(YPathVolumeTest, VolumeOfText)
{
    // The volume keeps the case of the input, as "c:" and the lower-case globalroot row show. A
    // bare "C:" is a volume, but "\\?\C:" needs a separator after the colon, and a digit is no
    // drive letter.
    const std::pair<const char*, const char*> cases[] = {
        {"/Users/x", ""},
        {"", ""},
        {"C:", "C:"},
        {"c:/dir", "c:"},
        {"C:\\dir", "C:"},
        {"1:/x", ""},
        {"\\\\?\\C:\\dir", "\\\\?\\C:"},
        {"\\??\\C:\\x", "\\??\\C:"},
        {"\\DosDevices\\D:\\x", "\\DosDevices\\D:"},
        {"\\\\?\\C:", ""},
        {"\\\\?\\UNC\\srv\\share", ""},
        {"\\\\?\\F:\\x", "\\\\?\\F:"},
        {"\\\\?\\G:\\x", "\\\\?\\G:"},
        {"\\\\?\\H:\\dir", ""},
        {"\\\\.\\H:\\x", ""},
        {"\\??\\V:\\x", "\\??\\V:"},
        {"\\??\\W:\\x", ""},
        {"\\\\.\\HarddiskVolume3\\dir", "\\\\.\\HarddiskVolume3"},
        {"\\\\?\\Volume{1234}\\x", "\\\\?\\Volume{1234}"},
        {"\\Device\\HarddiskVolume2\\x", "\\Device\\HarddiskVolume2"},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\x",
         "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7"},
        {"\\\\?\\globalroot\\device\\harddiskvolume1\\x",
         "\\\\?\\globalroot\\device\\harddiskvolume1"},
        {"\\\\.\\HarddiskVolume3", "\\\\.\\HarddiskVolume3/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(YPath::GetVolumeFromPath(c.first), c.second) << c.first;

    // Just a leading drive letter is removed, together with a following '/', so "C:/x/C:/y" keeps
    // its second "C:". A backslash after the colon leaves the text whole, as do the longer
    // prefixes.
    const std::pair<const char*, const char*> removed[] = {
        {"C:", ""},
        {"C:/", ""},
        {"c:/dir", "dir"},
        {"C:/x/C:/y", "x/C:/y"},
        {"C:\\dir", "C:\\dir"},
        {"\\\\?\\C:\\dir", "\\\\?\\C:\\dir"},
        {"\\\\.\\HarddiskVolume3\\dir", "\\\\.\\HarddiskVolume3\\dir"},
        {"/Users/x", "/Users/x"},
    };
    for (const auto& c : removed)
        EXPECT_EQ(YPath::RemoveVolumeFromPath(c.first), c.second) << c.first;

    for (const char* drive : {"C:", "c:", "C:/"})
        EXPECT_TRUE(YPath::IsPathDriveLetter(drive)) << drive;
    for (const char* other :
         {"C:\\", "C:/x", "C://", "1:", "\\\\?\\C:", "\\\\?\\C:\\", "\\DosDevices\\C:\\", ""})
        EXPECT_FALSE(YPath::IsPathDriveLetter(other)) << other;

    EXPECT_EQ(YPath(YString("C:")).GetVolume().AsUnixPath(), "C:");
    EXPECT_TRUE(YPath(YString("C:")).RemoveVolume().IsEmpty());
    EXPECT_TRUE(YPath(YString("/Users/x")).GetVolume().IsEmpty());
    EXPECT_EQ(YPath(YString("/Users/x")).RemoveVolume().AsUnixPath(), "/Users/x");
    // The static function gives this volume with a trailing '/', which the normal form of a YPath
    // does not show.
    EXPECT_EQ(YPath(YString("\\\\.\\HarddiskVolume3")).GetVolume().AsUnixPath(),
              "\\\\.\\HarddiskVolume3");
    EXPECT_TRUE(YPath(YString("\\\\.\\HarddiskVolume3")).RemoveVolume().IsEmpty());
}

} // namespace
