/*
 * Runs a helper program as an unprivileged user, as root and as a daemon, and checks the identity,
 * arguments and status it ran with. The helper reports through its output, which RunProgram
 * captures, and through a record file in a temporary directory, which the tests read back and
 * compare. The tests that need another user create one first and start the helper through setpriv,
 * so they must themselves run as root.
 */
#include "Zyn/Environment/Unix/Linux/Environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

const std::string kHelper = ZYN_PROCESS_HELPER;

// A file that cannot be opened gives an empty string. The tests rely on this: a record that was
// not written reads as "", both after a refused elevation and while waiting for the daemon.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A throw-away system user, removed again with the sudoers drop-in that may
// let it run the helper as root. Both go even when the test fails.
class ThrowAwayUser
{
public:
    ThrowAwayUser(const std::string& stem, bool mayElevateHelper)
        : m_name(stem + std::to_string(::getpid()))
        , m_dropIn("/etc/sudoers.d/zyntest-" + m_name)
    {
        const ZynTest::ProgramResult made =
            ZynTest::RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                 "/usr/sbin/nologin", m_name});
        if (made.exitStatus != 0)
            throw std::runtime_error("useradd failed");
        m_made = true;
        const passwd* entry = ::getpwnam(m_name.c_str());
        if (entry == nullptr)
            throw std::runtime_error("no passwd entry for " + m_name);
        // The entry lies in storage that a later getpwnam call may overwrite, so the ids are
        // copied out at once.
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
        if (mayElevateHelper)
        {
            // The unnamed stream closes at the end of this statement, so the rule is written out
            // before visudo reads it. The rule names the helper without arguments, which lets sudo
            // accept whatever arguments follow.
            std::ofstream(m_dropIn) << m_name << " ALL=(root) NOPASSWD: " << kHelper << "\n";
            ::chmod(m_dropIn.c_str(), 0440);
            if (ZynTest::RunProgram({"/usr/sbin/visudo", "-c", "-q", "-f", m_dropIn}).exitStatus !=
                0)
                throw std::runtime_error("the sudoers drop-in does not parse");
        }
    }
    // A copy would remove the same user and drop-in a second time.
    ThrowAwayUser(const ThrowAwayUser&) = delete;
    ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;
    ~ThrowAwayUser()
    {
        ::unlink(m_dropIn.c_str());
        if (m_made)
            ZynTest::RunProgram({"/usr/sbin/userdel", m_name});
    }

    // Runs argv as this user (real and effective ids, no supplementary
    // groups) and returns its output.
    ZynTest::ProgramResult Run(const std::vector<std::string>& argv) const
    {
        // The "--" ends setpriv's own options, so nothing in argv is taken for one of them.
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                         "--regid=" + std::to_string(m_gid), "--clear-groups",
                                         "--"};
        command.insert(command.end(), argv.begin(), argv.end());
        return ZynTest::RunProgram(command);
    }

private:
    std::string m_name;
    std::string m_dropIn;
    bool m_made = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// A directory root writes the record into; the other users need not reach it.
TEST(Elevation, RelaunchRunsAsRootWithTheExactArgumentsAndStatus)
{
    ThrowAwayUser user("zynel", true);
    ZynTest::TempDir dir;
    const std::string record = dir / "record";

    // These are the arguments most easily damaged on the way through another program: one with a
    // blank, an empty one, one that looks like an option and one outside ASCII.
    const std::vector<std::string> arguments{"relaunch", record, "42", "a b", "", "--x=1", "ü"};
    std::vector<std::string> argv{kHelper};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ZynTest::ProgramResult result = user.Run(argv);
    // Two statuses are involved: the helper started here ends with 0 and prints the 42 that its
    // elevated run ended with.
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "status 42\n");

    // The record holds the effective user id and then one line for each argument, so the empty
    // argument must show up as an empty line.
    std::string expected = "euid 0\n";
    for (const std::string& argument : arguments)
        expected += argument + "\n";
    EXPECT_EQ(ReadFile(record), expected);
}

TEST(Elevation, RefusedElevationRaisesDenied)
{
    ThrowAwayUser user("zynno", false);
    ZynTest::TempDir dir;
    const ZynTest::ProgramResult result = user.Run({kHelper, "relaunch", dir / "record", "42"});
    EXPECT_EQ(result.exitStatus, 0);
    // The helper prints the error code and still ends with 0; the empty read below shows that no
    // elevated run wrote a record.
    EXPECT_EQ(result.output, "error " + std::to_string(Zyn::Environment::kElevationDenied) + "\n");
    EXPECT_EQ(ReadFile(dir / "record"), "");
}

TEST(Elevation, RootRunsTheProgramDirectly)
{
    ASSERT_TRUE(Zyn::Environment::IsProcessElevated());
    ZynTest::TempDir dir;
    const std::string record = dir / "record";
    EXPECT_EQ(Zyn::Environment::ExecuteProcessElevated(Zyn::File::YPath(Zyn::YString(kHelper)),
                                                       {"relaunch", Zyn::YString(record), "7", "x"},
                                                       true),
              7u);
    EXPECT_EQ(ReadFile(record), "euid 0\nrelaunch\n" + record + "\n7\nx\n");
    // A program ended by a signal gives 0.
    EXPECT_EQ(Zyn::Environment::ExecuteProcessElevated(Zyn::File::YPath(Zyn::YString("/bin/sh")),
                                                       {"-c", "kill -9 $$"}, true),
              0u);
}

TEST(Daemonize, StartsItselfAgainWithTheChosenArguments)
{
    struct Case
    {
        const char* mode;
        std::vector<std::string> expected;
    };
    ZynTest::TempDir dir;
    const std::string record = dir / "record";
    // With keep, the new process gets the first one's arguments followed by the added pair; with
    // drop, it gets the pair alone.
    const Case cases[] = {
        {"keep", {"daemonize", record, "keep", "p q", "daemonized", record}},
        {"drop", {"daemonized", record}},
    };
    for (const Case& c : cases)
    {
        ::unlink(record.c_str());
        const ZynTest::ProgramResult result =
            ZynTest::RunProgram({kHelper, "daemonize", record, c.mode, "p q"});
        EXPECT_EQ(result.exitStatus, 0) << c.mode;
        std::string text;
        // The first process returns without waiting for the record, so poll for up to 2000 × 5 ms,
        // about 10 seconds plus reading time.
        for (int i = 0; i < 2000 && (text = ReadFile(record)).empty(); ++i)
            ::usleep(5000);
        std::vector<std::string> lines = ZynTest::Lines(text);
        ASSERT_FALSE(lines.empty()) << c.mode;
        // The first process has ended, so the new one belongs to another parent.
        EXPECT_EQ(lines.front().rfind("ppid ", 0), 0u);
        // The parent's id differs from run to run, so that line is dropped before the exact
        // comparison.
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.expected) << c.mode;
    }
}

} // namespace
