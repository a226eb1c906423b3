#include "ZynTest/AgentTest.h"

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Ui/Gantrel/bkpmsg.h"

namespace ZynTest
{
namespace
{
std::string s_agentTestDirectory;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path) == 0 ? 0 : -1;
}

// mkdtemp under TMPDIR (or /tmp); false with a message on standard error.
bool MakePrivateDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/zyn-agent-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
    {
        std::fprintf(stderr, "agent test: mkdtemp %s failed: %s\n", pattern.c_str(),
                     std::strerror(errno));
        return false;
    }
    s_agentTestDirectory = name.data();
    return ::setenv("TMPDIR", s_agentTestDirectory.c_str(), 1) == 0;
}

void RemovePrivateDirectory()
{
    if (s_agentTestDirectory.empty())
        return;
    if (::nftw(s_agentTestDirectory.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        std::fprintf(stderr, "agent test: could not remove %s: %s\n", s_agentTestDirectory.c_str(),
                     std::strerror(errno));
}
} // namespace

const std::string& GetAgentTestDirectory()
{
    return s_agentTestDirectory;
}
} // namespace ZynTest

int main(int argc, char** argv)
{
    // Before anything else, and before any thread exists, as the host does.
    bkp_msg_register();
    if (!ZynTest::MakePrivateDirectory())
        return 1;
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    ZynTest::RemovePrivateDirectory();
    return status;
}
