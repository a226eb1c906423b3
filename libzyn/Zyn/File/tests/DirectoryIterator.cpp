#include "Zyn/File/Enumerate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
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
