#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorMap.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/YRegistrar.h"
#include "ZynTest/AgentTest.h"
#include "ZynTest/RunProgram.h"

namespace
{
// Mode bits of a directory of our own, or -1 when path is none.
int OwnDirectoryMode(const std::string& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// What every agent test program finds before its first test: the system's
// tables as the host gives them, and a private directory of its own that
// holds every path id the agent writes to.
TEST(AgentTestMain, TablesAreRegisteredAndTheDirectoryIsPrivate)
{
    EXPECT_EQ(Zyn::YString("INS_EXC"), Zyn::Log::GetGlobalRegistrar().TypeToString(0x200000a));
    EXPECT_STREQ("BKPERR_OBJECT_RESERVED", Zyn::GetErrorMessageName(311));

    const std::string& directory = ZynTest::GetAgentTestDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(0700, OwnDirectoryMode(directory));
    const char* tmpdir = std::getenv("TMPDIR");
    ASSERT_NE(nullptr, tmpdir);
    EXPECT_EQ(directory, std::string(tmpdir));

    // Every id the agent reads or names, except the module directory.
    std::vector<unsigned int> ids;
    for (const auto& entry : ZynTest::GetAgentTestPathIds())
    {
        ids.push_back(entry.first);
        EXPECT_EQ(Zyn::File::YPath(entry.second), Zyn::File::GetPathMap(entry.first))
            << entry.first;
        EXPECT_TRUE(entry.second == directory || entry.second.rfind(directory + "/", 0) == 0)
            << entry.second;
        EXPECT_EQ(0700, OwnDirectoryMode(entry.second)) << entry.second;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<unsigned int>{3, 4, 5, 6, 7, 9, 10, 11, 12, 32}), ids);
    EXPECT_EQ(Zyn::File::GetPathMap(7), Zyn::File::GetPathMap(11));
    EXPECT_NE(Zyn::File::GetPathMap(6), Zyn::File::GetPathMap(9));
    std::printf("private directory %s\n", directory.c_str());
}

std::vector<std::string> Entries(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AgentTestMain, AProgramRemovesItsDirectoryWhenItEnds)
{
    // A second run of this program makes its directory inside ours (TMPDIR),
    // with its own path-id directories, and must leave nothing behind: ours
    // holds afterwards exactly what it held before.
    const std::string& directory = ZynTest::GetAgentTestDirectory();
    const std::vector<std::string> before = Entries(directory);
    const ZynTest::ProgramResult run = ZynTest::RunProgram(
        {"/proc/self/exe",
         "--gtest_filter=AgentTestMain.TablesAreRegisteredAndTheDirectoryIsPrivate"});
    EXPECT_EQ(0, run.exitStatus) << run.output;
    const std::string announced = "private directory " + directory + "/zyn-agent-test-";
    const std::string::size_type at = run.output.find(announced);
    ASSERT_NE(std::string::npos, at) << run.output;
    const std::string childDirectory =
        run.output.substr(at + 18, run.output.find('\n', at) - at - 18);
    EXPECT_EQ(-1, OwnDirectoryMode(childDirectory)) << childDirectory;
    EXPECT_EQ(before, Entries(directory));
}
} // namespace
