// System information and the child programs behind it: GetCommandOutput's
// joining, time-out and search path; the report's layout as a table with
// stand-in programs in a mount namespace (a missing program adds nothing, the
// system-log rule); and a hanging df bounded while other commands go on.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentToolSupport.h"
#include "Zyn/Thread/YTask.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using AgentToolTest::ErrorCode;
using AgentToolTest::ErrorInfo;
using AgentToolTest::ReadFile;
using AgentToolTest::Request;
using AgentToolTest::WriteFile;
using Zyn::IO::YCommand;

namespace
{
::testing::Environment* const s_taskLayer =
    ::testing::AddGlobalTestEnvironment(new AgentToolTest::TaskLayerEnvironment);

// RunChild sets this variable for the copy it starts. The SystemInfoChild tests skip without it,
// which keeps an ordinary run from mounting over the machine's real directories.
const char kChildVariable[] = "AGENT_TOOL_SYSTEM_INFO_CHILD";

// The processes whose parent is this one.
std::vector<int> Children()
{
    std::vector<int> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent* entry = ::readdir(proc))
    {
        const std::string name = entry->d_name;
        // Process directories have purely numeric names; the other entries of /proc are passed
        // over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself hold spaces or a ')', so the
        // search is for the last one. From "12 (a) b) S 7 ..." the text after it is "S 7 ...",
        // giving state S and parent 7.
        const std::string::size_type close = line.rfind(')');
        // A process can end between the directory read and the open. Its line is then empty and it
        // is skipped.
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid())
            children.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return children;
}

// Looks for children first and at the clock second, so a limit of 0 means exactly one look. A
// child that has exited but was not waited for is still listed in /proc, so true also means that
// the children were reaped.
bool NoChildWithin(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Children().empty())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Calls GetCommandOutput with plain strings and a limit in milliseconds. The first check below
// passes 0 and still expects output, so 0 must not act as a limit that has already run out.
std::string Output(const std::string& program, const std::vector<std::string>& arguments,
                   long long milliseconds)
{
    std::vector<Zyn::YString> args(arguments.begin(), arguments.end());
    return YAgentToolBase::GetCommandOutput(
        Zyn::YString(program), args,
        Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND,
                             static_cast<unsigned long long>(milliseconds)));
}

TEST(SystemInfo, CommandOutputIsJoinedBoundedAndFoundInTheFixedPath)
{
    // The newline at the end is dropped; the next check shows that an empty line in the middle is
    // kept.
    EXPECT_EQ("a\nb", Output("printf", {"a\nb\n"}, 0));
    EXPECT_EQ("a\n\nb", Output("printf", {"a\n\nb"}, 5000));
    EXPECT_EQ("", Output("true", {}, 5000));
    EXPECT_EQ("", Output("sh", {"-c", "echo only-on-stderr >&2"}, 5000));

    const auto start = std::chrono::steady_clock::now();
    // The program would run for 10 s against a limit of 200 ms. The error has to arrive within 500
    // ms of the start.
    const ZynTest::CaughtError timeout =
        ZynTest::ExpectYError([] { Output("sleep", {"10"}, 200); });
    EXPECT_EQ(176u, timeout.code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // One look without waiting: the timed-out child must be gone by the time the error is thrown.
    EXPECT_TRUE(NoChildWithin(std::chrono::milliseconds(0)));

    // A program named like a system one, first in PATH, is never run.
    ZynTest::TempDir dir;
    const std::string marker = dir / "ran";
    // The impostor leaves two traces, its output and the marker file, so a run whose output was
    // thrown away would still be noticed.
    WriteFile(dir / "uname", "#!/bin/sh\ntouch " + marker + "\necho impostor\n", 0755);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.Path() + ":" + path).c_str(), 1);
    const std::string node = Output("uname", {"-n"}, 5000);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_NE("impostor", node);
    // RunProgram keeps the final newline that GetCommandOutput removes, hence the one added here.
    EXPECT_EQ(ZynTest::RunProgram({"/usr/bin/uname", "-n"}).output, node + "\n");
    EXPECT_NE(0, ::access(marker.c_str(), F_OK));

    // A program that cannot be found is an errno error and not an empty result, so a caller can
    // tell it from a program that printed nothing.
    const ZynTest::CaughtError missing =
        ZynTest::ExpectYError([] { Output("no-such-program-here", {}, 5000); });
    EXPECT_EQ(Zyn::Exception::EXCEPTION_TYPE_ERRNO, missing.type);
}

// Runs the machine's real programs, so it checks just the parts that don't depend on them. The
// position 0 means that the report begins with the heading; the mounted file systems banner
// belongs to the last section, so finding it shows that the report got that far.
TEST(SystemInfo, TheReportStartsWithItsHeadingAndBanner)
{
    YJobManager jobs;
    YAgentTool tool(jobs);
    const YCommand::Ptr reply = tool.ServiceCommand(Request("agent_tool_system_info"));
    ASSERT_EQ(0u, ErrorCode(reply)) << ErrorInfo(reply);
    const std::string report = reply->GetReplyResult<Zyn::YString>("response");
    EXPECT_EQ(0u, report.find("Agent Tool System Info Response\n\n"
                              "############################\n"
                              "#### System Information ####\n"
                              "############################\n"));
    EXPECT_NE(std::string::npos, report.find("##  mounted file systems  ##\n"));
}

// Runs the child test of that name in a copy of this program in its own mount
// namespace.
void RunChild(const std::string& name)
{
    // The private propagation keeps the child's mounts from reaching the rest of the system, and
    // they vanish with the namespace when the child ends. Creating the namespace needs the right
    // to mount.
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"env", std::string(kChildVariable) + "=1", "unshare", "-m", "--propagation", "private",
         AgentToolTest::SelfProgram(), "--gtest_filter=SystemInfoChild." + name});
    ASSERT_EQ(0, result.exitStatus) << result.output;
    // The exit status is not enough: a skipped test, or a filter that matches nothing, also exits
    // with 0 but reports 0 tests passed.
    ASSERT_NE(std::string::npos, result.output.find("[  PASSED  ] 1 test")) << result.output;
}

TEST(SystemInfo, LayoutWithStandInPrograms)
{
    // The name must be that of a SystemInfoChild test below.
    RunChild("LayoutAsATable");
}

TEST(SystemInfo, AHangingDfIsBoundedAndBlocksNoOneElse)
{
    RunChild("HangingDf");
}

const char kBanner[] = "############################\n";
const char kSeparator[] = "---        ---        ---        ---\n\n";

// Stand-ins, found before the system's own programs (the fixed search path
// starts with /usr/local/sbin), each saying how it was called; top is made
// missing altogether.
void InstallStandIns()
{
    // Hides the real /usr/local from the whole namespace, so this may run only in a child started
    // by RunChild.
    ASSERT_EQ(0, ::mount("tmpfs", "/usr/local", "tmpfs", 0, "size=16m,mode=0755"));
    ASSERT_EQ(0, ::mkdir("/usr/local/sbin", 0755));
    for (const char* name : {"uname", "sh", "tail", "df"})
        WriteFile(std::string("/usr/local/sbin/") + name,
                  std::string("#!/bin/bash\necho \"") + name + " $*\"\n", 0755);
    // Exits with 3 after printing, and the expected report still holds its two lines: a failing
    // status does not discard output.
    WriteFile("/usr/local/sbin/ps", "#!/bin/bash\necho 'PID CMD'\necho '1 init'\nexit 3\n", 0755);
    for (const char* top : {"/usr/bin/top", "/bin/top"})
    {
        if (::access(top, F_OK) != 0)
            continue;
        // /dev/null cannot be executed, so starting top fails although the path exists. Where /bin
        // is a link to /usr/bin, the second pass mounts on the same file again, which does no
        // harm.
        ASSERT_EQ(0, ::mount("/dev/null", top, nullptr, MS_BIND, nullptr)) << top;
    }
}

TEST(SystemInfoChild, LayoutAsATable)
{
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs only in its own mount namespace";
    InstallStandIns();
    // An empty /var/log leaves the table below in sole control of which log files exist.
    ASSERT_EQ(0, ::mount("tmpfs", "/var/log", "tmpfs", 0, "size=16m,mode=0755"));

    struct Case
    {
        std::vector<const char*> logs;
        const char* section;
    };
    // The last row holds the rule: with both files present, messages is shown and syslog is not.
    const Case cases[] = {
        {{}, "No major log files found\n\n"},
        {{"/var/log/syslog"}, "tail -n 50 /var/log/syslog\n\n"},
        {{"/var/log/messages"}, "tail -n 50 /var/log/messages\n\n"},
        {{"/var/log/syslog", "/var/log/messages"}, "tail -n 50 /var/log/messages\n\n"},
    };
    YJobManager jobs;
    YAgentTool tool(jobs);
    // The same tool serves all rows, so it has to look for the log files anew for each report.
    for (const Case& c : cases)
    {
        ::unlink("/var/log/syslog");
        ::unlink("/var/log/messages");
        for (const char* log : c.logs)
            WriteFile(log, "a line\n");
        // The bare "\n\n" after the current processes banner is the place of the missing top: no
        // text, but the blank line and the separator remain.
        const std::string expected =
            std::string("Agent Tool System Info Response\n\n") + kBanner +
            "#### System Information ####\n" + kBanner + "uname -n\n" + "sh -c date\n\n" + kBanner +
            "####    dmesg output    ####\n" + kBanner + "sh -c dmesg | tail -n 50\n\n" + kBanner +
            "#### system log output  ####\n" + kBanner + c.section + kBanner +
            "#### current processes  ####\n" + kBanner + "\n\n" + kSeparator +
            "PID CMD\n1 init\n\n" + kBanner + "##  mounted file systems  ##\n" + kBanner +
            "sh -c mount\n\n" + kSeparator + "sh -c df\n\n" + kSeparator + "df -h\n\n";
        const YCommand::Ptr reply = tool.ServiceCommand(Request("agent_tool_system_info"));
        ASSERT_EQ(0u, ErrorCode(reply)) << ErrorInfo(reply);
        EXPECT_EQ(expected, std::string(reply->GetReplyResult<Zyn::YString>("response")))
            << c.logs.size();
    }
    EXPECT_TRUE(NoChildWithin(std::chrono::milliseconds(1000)));
}

TEST(SystemInfoChild, HangingDf)
{
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs only in its own mount namespace";
    // How long the report takes with every program quick, on this machine now.
    std::chrono::steady_clock::duration baseline;
    {
        // Measured before df is replaced, since the final bound is this time plus the two
        // time-outs.
        YJobManager jobs;
        YAgentTool tool(jobs);
        const auto begin = std::chrono::steady_clock::now();
        tool.ServiceCommand(Request("agent_tool_system_info"));
        baseline = std::chrono::steady_clock::now() - begin;
    }
    // df itself hangs, whether started directly or by the shell.
    const std::string stub = "/tmp/df-" + std::to_string(::getpid());
    // Prints before it hangs, so the test can check that the output of a timed-out program is
    // dropped.
    WriteFile(stub, "#!/bin/bash\necho partial\nsleep 30\n", 0755);
    // Mounted over the real file and not placed in the search path, so that a df started by the
    // real shell is caught as well.
    ASSERT_EQ(0, ::mount(stub.c_str(), "/usr/bin/df", nullptr, MS_BIND, nullptr));
    // Two hanging runs cost 3000 ms. With a baseline of 400 ms and the second of slack, the report
    // must be finished within 4400 ms.
    const auto bound = std::chrono::milliseconds(1500);
    YAgentTool::SetSystemInfoTimeoutForTesting(Zyn::Time::YDuration(
        Zyn::Time::PRECISION_MILLISECOND, static_cast<unsigned long long>(bound.count())));

    YJobManager jobs;
    YAgentTool tool(jobs);
    // Set last in the callback, which may run on another thread. Seeing it true makes the plain
    // variables report and finished safe to read, so the order of those three assignments matters.
    std::atomic<bool> done(false);
    YCommand::Ptr report;
    std::chrono::steady_clock::time_point finished;
    const YCommand::Ptr request = Request("agent_tool_system_info");
    const auto start = std::chrono::steady_clock::now();
    // An empty return value means that the reply will come through the deferred object.
    EXPECT_FALSE(tool.ServiceCommand(
        request, YDeferredReply::Create(request, [&](const YCommand::Ptr&, const YCommand::Ptr& r) {
            report = r;
            finished = std::chrono::steady_clock::now();
            done = true;
        })));

    // Meanwhile quick commands are answered at once and the process-wide
    // pool is free.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 5; ++i)
    {
        // One clock covers the quick command and the pool probe, so together they have 500 ms. If
        // the hanging report held the pool's threads, the probe would not get to run.
        const auto asked = std::chrono::steady_clock::now();
        const YCommand::Ptr quick = tool.ServiceCommand(Request("agent_tool_get_architecture"));
        EXPECT_EQ("x64", quick->GetReplyResult<Zyn::YString>("response"));
        std::atomic<bool> ran(false);
        Zyn::Thread::YTask::Submit(
            "pool probe", [&ran] { ran = true; }, Zyn::Thread::YTask::Param());
        while (!ran && std::chrono::steady_clock::now() - asked < std::chrono::seconds(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(ran);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    }

    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Fatal, because without the callback report is still null and is used below.
    ASSERT_TRUE(done);
    // Two df runs hit the bound; everything else takes what it took before.
    EXPECT_LT(finished - start, baseline + 2 * bound + std::chrono::seconds(1));
    // A df that times out empties its own section and does not turn the report into an error.
    ASSERT_EQ(0u, ErrorCode(report)) << ErrorInfo(report);
    const std::string text = report->GetReplyResult<Zyn::YString>("response");
    EXPECT_NE(std::string::npos, text.find("##  mounted file systems  ##\n"));
    // Both df sections are empty.
    const std::string tail = std::string("\n\n") + kSeparator + "\n\n" + kSeparator + "\n\n";
    // Guards the subtraction below, which would wrap round if the text were shorter than the tail.
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
    EXPECT_EQ(std::string::npos, text.find("partial"));
    EXPECT_TRUE(NoChildWithin(std::chrono::milliseconds(1000)));
    ::umount("/usr/bin/df");
    ::unlink(stub.c_str());
}
} // namespace
