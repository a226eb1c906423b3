/*
 * Provides the main of the agent test programs together with the private directory they work in.
 * Setup runs in a fixed order: log types, directory, path ids, then GoogleTest, and a failed step
 * ends the program with status 1 before any test runs. The directory and the list of path ids are
 * kept in two file-level variables that setup fills and that the accessors, the remaking and the
 * final removal read.
 */
#include "ZynTest/AgentTest.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <gtest/gtest.h>

#include "Ui/Gantrel/bkpmsg.h"
#include "Zyn/File/PathMap.h"

namespace ZynTest
{
namespace
{
// Stays empty until mkdtemp has succeeded, which is how the removal knows whether there is
// anything to delete.
std::string s_agentTestDirectory;
std::vector<std::pair<unsigned int, std::string>> s_agentTestPathIds;

// Called by nftw for each entry; a non-zero result stops the walk, leaving the errno of the failed
// remove for the message.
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
    // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy; pattern stays intact for the error message.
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

// Points the path ids into the private directory, making each directory;
// false with a message on standard error.
bool SetPrivatePathIds()
{
    // Subdirectories by id; the empty name is the directory itself.
    static const std::pair<unsigned int, const char*> kLayout[] = {
        {3, ""},         {4, "resource"}, {5, "tmp"},  {6, "config"}, {7, "log"},
        {9, "database"}, {10, "home"},    {11, "log"}, {12, "parts"}, {32, "users"},
    };
    for (const auto& entry : kLayout)
    {
        std::string directory = s_agentTestDirectory;
        if (*entry.second != '\0')
        {
            directory += '/';
            directory += entry.second;
            // Ids 7 and 11 both name "log", so the second mkdir meets an existing directory, and
            // EEXIST must not count as a failure.
            if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            {
                std::fprintf(stderr, "agent test: mkdir %s failed: %s\n", directory.c_str(),
                             std::strerror(errno));
                return false;
            }
        }
        s_agentTestPathIds.emplace_back(entry.first, directory);
    }
    // An exception is turned into false so that main can still remove the directory before it
    // exits.
    try
    {
        for (const auto& entry : s_agentTestPathIds)
            Zyn::File::SetPathMap(entry.first, Zyn::File::YPath(entry.second));
#ifdef ZYN_AGENT_MODULE_DIR
        // Set outside the list, so RemakeAgentTestDirectories never touches the module directory.
        Zyn::File::SetPathMap(1, Zyn::File::YPath(ZYN_AGENT_MODULE_DIR));
#endif
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "agent test: cannot set the path ids: %s\n", error.what());
        return false;
    }
    return true;
}

void RemovePrivateDirectory()
{
    if (s_agentTestDirectory.empty())
        return;
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links, so a link is deleted and its target
    // outside is left alone.
    if (::nftw(s_agentTestDirectory.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        std::fprintf(stderr, "agent test: could not remove %s: %s\n", s_agentTestDirectory.c_str(),
                     std::strerror(errno));
}
} // namespace

// Filled in main, so read it from a running test and not from a static initializer.
const std::string& GetAgentTestDirectory()
{
    return s_agentTestDirectory;
}

const std::vector<std::pair<unsigned int, std::string>>& GetAgentTestPathIds()
{
    return s_agentTestPathIds;
}

void RemakeAgentTestDirectories()
{
    // Makes each prefix in turn, searching from 1 to skip the leading slash: "/tmp/x/log" gives
    // "/tmp", "/tmp/x", then the whole path. Prefixes that already exist just make mkdir fail,
    // which is ignored.
    for (const auto& id : s_agentTestPathIds)
        for (std::string::size_type slash = id.second.find('/', 1);;
             slash = id.second.find('/', slash + 1))
        {
            ::mkdir(id.second.substr(0, slash).c_str(), 0700);
            // Tested after the mkdir, because the round without a further slash is the one that
            // makes the full path.
            if (slash == std::string::npos)
                break;
        }
}
} // namespace ZynTest

int main(int argc, char** argv)
{
    // Before anything else, and before any thread exists, as the host does.
    bkp_msg_register();
    if (!ZynTest::MakePrivateDirectory())
        return 1;
    if (!ZynTest::SetPrivatePathIds())
    {
        ZynTest::RemovePrivateDirectory();
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    ZynTest::RemovePrivateDirectory();
    return status;
}
