#include "Zyn/File/Enumerate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Match/Descriptor.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using Zyn::YString;
using Zyn::File::YPath;

// The names a glob-filtered walk of dir yields.
std::set<std::string> Walk(const std::string& dir, const std::string& pattern)
{
    std::set<std::string> names;
    Zyn::File::YDirectoryIterator it = Zyn::File::Enumerate(
        YPath(YString(dir)), Zyn::Match::Descriptor(Zyn::Match::MATCH_GLOB, pattern, true));
    while (!it.m_end)
    {
        names.insert(YPath::GetFileFromPath(it.m_entry.path.AsUnixPath(), "/"));
        it.increment();
    }
    EXPECT_FALSE(it.m_error.IsErrorSet()) << pattern;
    return names;
}

// What Python's fnmatch selects from os.scandir of dir.
std::set<std::string> WalkByPython(const std::string& dir, const std::string& pattern)
{
    const std::string output =
        ZynTest::RunPython("import fnmatch, os, sys\n"
                           "for e in os.scandir(sys.argv[1]):\n"
                           "    if fnmatch.fnmatchcase(e.name, sys.argv[2]):\n"
                           "        print(e.name)\n",
                           "", {dir, pattern});
    const std::vector<std::string> lines = ZynTest::Lines(output);
    return std::set<std::string>(lines.begin(), lines.end());
}

TEST(DirectoryIterator, GlobFilterSelectsWhatFnmatchSelects)
{
    ZynTest::TempDir dir;
    for (const char* name :
         {"a.txt", "b.dat", "c.txt", ".hidden.txt", "A.TXT", "notes.txt.bak", "x.txt", "ab.dat"})
        ZynTest::WriteFile(dir / name, "data");
    ASSERT_EQ(0, ::mkdir((dir / "folder.txt").c_str(), 0755));
    for (const char* pattern : {"*.txt", "?.dat", "a*", "*", "*.TXT", "none*"})
    {
        const std::set<std::string> expected = WalkByPython(dir.Path(), pattern);
        EXPECT_EQ(expected, Walk(dir.Path(), pattern)) << pattern;
    }
    EXPECT_EQ((std::set<std::string>{"a.txt", "c.txt", ".hidden.txt", "x.txt", "folder.txt"}),
              Walk(dir.Path(), "*.txt"));
}

TEST(DirectoryIterator, DirectoryRemovedMidWalkEndsWithTheErrorKept)
{
    struct Case
    {
        int files;      // as many *.txt as *.dat files
        int nameLength; // long names spread the listing over many reads
        int readBefore; // entries taken before the directory goes
    };
    // Few entries are all read with the first system call; thousands of long
    // names need several, so the removal falls between two of them.
    const Case cases[] = {{3, 5, 1}, {2000, 120, 1}, {2000, 120, 700}};
    for (const Case& c : cases)
    {
        ZynTest::TempDir top;
        const std::string dir = top / "walk";
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        for (int i = 0; i < c.files; ++i)
        {
            const std::string stem = std::to_string(i) + std::string(c.nameLength, 'n');
            ZynTest::WriteFile(dir + "/" + stem + ".txt", "");
            ZynTest::WriteFile(dir + "/" + stem + ".dat", "");
        }
        Zyn::File::YDirectoryIterator it = Zyn::File::Enumerate(
            YPath(YString(dir)), Zyn::Match::Descriptor(Zyn::Match::MATCH_GLOB, "*.txt", true));
        int yielded = 0;
        for (; yielded < c.readBefore && !it.m_end; ++yielded)
        {
            EXPECT_FALSE(it.m_entry.IsErrorSet());
            it.increment();
        }
        ASSERT_FALSE(it.m_end);
        ASSERT_EQ(0, ZynTest::RunProgram({"rm", "-rf", dir}, "").exitStatus);

        // Entries read before the removal may still come, each carrying the
        // failure to examine it; then the walk ends, at most once per file.
        ++yielded;
        it.increment();
        while (!it.m_end && yielded <= c.files)
        {
            EXPECT_TRUE(it.m_entry.IsErrorSet()) << it.m_entry.path.AsUnixPath();
            ++yielded;
            it.increment();
        }
        EXPECT_TRUE(it.m_end) << c.files;
        EXPECT_LE(yielded, c.files);
        EXPECT_TRUE(it.m_error.IsErrorSet()) << c.files;
        EXPECT_EQ(it.m_error.GetCcode(), Zyn::ZYNERR_FILE_NOT_FOUND) << c.files;
        it.increment();
        EXPECT_TRUE(it.m_end);
        EXPECT_EQ(it.m_error.GetCcode(), Zyn::ZYNERR_FILE_NOT_FOUND);
    }

    // A directory renamed during the walk is still listed to its end.
    ZynTest::TempDir top;
    ASSERT_EQ(0, ::mkdir((top / "a").c_str(), 0755));
    for (int i = 0; i < 2000; ++i)
        ZynTest::WriteFile(top / ("a/" + std::to_string(i) + std::string(120, 'n')), "");
    Zyn::File::YDirectoryIterator it =
        Zyn::File::Enumerate(YPath(YString(top / "a")), Zyn::Match::AnyDescriptor());
    ASSERT_EQ(0, ::rename((top / "a").c_str(), (top / "b").c_str()));
    int listed = 0;
    for (; !it.m_end && listed <= 2000; it.increment())
        ++listed;
    EXPECT_EQ(listed, 2000);
    EXPECT_FALSE(it.m_error.IsErrorSet());
}

TEST(DirectoryIterator, SplitRelativePathTable)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> components;
    };
    const std::vector<Case> cases = {
        {"/Users/x/./docs//file", {"Users", "x", "docs", "file"}},
        {"a/../b", {"a", "..", "b"}},
        {"", {}},
        {"/", {}},
        {"./.", {}},
        {"relative", {"relative"}},
        {"trailing/", {"trailing"}},
    };
    for (const Case& c : cases)
    {
        const std::vector<YString> vector =
            YPath::SplitRelativePath<std::vector<YString>>(YString(c.text));
        const std::list<YString> list =
            YPath::SplitRelativePath<std::list<YString>>(YString(c.text));
        EXPECT_EQ(c.components, std::vector<std::string>(vector.begin(), vector.end())) << c.text;
        EXPECT_EQ(c.components, std::vector<std::string>(list.begin(), list.end())) << c.text;
    }
}
} // namespace
