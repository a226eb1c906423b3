#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorMap.h"
#include "Zyn/Log/YRegistrar.h"
#include "ZynTest/AgentTest.h"
#include "ZynTest/RunProgram.h"

namespace
{
// What every agent test program finds before its first test: the system's
// tables as the host gives them, and a private directory of its own.
TEST(AgentTestMain, TablesAreRegisteredAndTheDirectoryIsPrivate)
{
    EXPECT_EQ(Zyn::YString("INS_EXC"), Zyn::Log::GetGlobalRegistrar().TypeToString(0x200000a));
    EXPECT_STREQ("BKPERR_OBJECT_RESERVED", Zyn::GetErrorMessageName(311));

    const std::string& directory = ZynTest::GetAgentTestDirectory();
    ASSERT_FALSE(directory.empty());
    struct stat st = {};
    ASSERT_EQ(0, ::lstat(directory.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(::geteuid(), st.st_uid);
    const char* tmpdir = std::getenv("TMPDIR");
    ASSERT_NE(nullptr, tmpdir);
    EXPECT_EQ(directory, std::string(tmpdir));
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
    return names;
}

TEST(AgentTestMain, AProgramRemovesItsDirectoryWhenItEnds)
{
    // A second run of this program makes its directory inside ours (TMPDIR)
    // and must leave nothing behind.
    const std::string& directory = ZynTest::GetAgentTestDirectory();
    const ZynTest::ProgramResult run = ZynTest::RunProgram(
        {"/proc/self/exe",
         "--gtest_filter=AgentTestMain.TablesAreRegisteredAndTheDirectoryIsPrivate"});
    EXPECT_EQ(0, run.exitStatus) << run.output;
    EXPECT_NE(std::string::npos,
              run.output.find("private directory " + directory + "/zyn-agent-test-"))
        << run.output;
    EXPECT_EQ(std::vector<std::string>{}, Entries(directory));
}
} // namespace
