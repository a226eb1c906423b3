#include "Zyn/Environment/Environment.h"
#include "Zyn/Environment/Unix/YProcess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Environment/Unix/ChildSpawn.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/Durations.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;
using Zyn::Environment::Exec;
using Zyn::Environment::YProcess;
using ZynTest::Ms;

std::vector<YString> Strings(std::initializer_list<const char*> texts)
{
    return std::vector<YString>(texts.begin(), texts.end());
}

std::pair<unsigned int, std::vector<YString>> Shell(const char* script,
                                                    unsigned long long timeoutMs = 0)
{
    return Exec(Zyn::File::YPath(YString("/bin/sh")), Strings({"-c", script}), Ms(timeoutMs));
}

// The whole file; what could be read when it goes away meanwhile (a /proc
// entry of a process that ends).
std::string ReadFile(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The ids of the processes whose parent is this process, from /proc.
std::set<int> ChildrenOfSelf()
{
    std::set<int> children;
    DIR* proc = ::opendir("/proc");
    while (const dirent* item = ::readdir(proc))
    {
        if (item->d_name[0] < '1' || item->d_name[0] > '9')
            continue;
        // A process may end between the listing and the read (which then
        // fails with ESRCH): it is no child any more.
        const int fd =
            ::open((std::string("/proc/") + item->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer) - 1);
        ::close(fd);
        if (got <= 0)
            continue;
        const std::string stat(buffer, static_cast<std::size_t>(got));
        const std::string::size_type close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == ::getpid())
            children.insert(std::atoi(item->d_name));
    }
    ::closedir(proc);
    return children;
}

// The descriptor numbers a running process holds, from /proc.
std::set<int> DescriptorsOf(unsigned int pid)
{
    std::set<int> fds;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return fds;
    while (const dirent* item = ::readdir(dir))
        if (item->d_name[0] != '.')
            fds.insert(std::atoi(item->d_name));
    ::closedir(dir);
    return fds;
}

// Whether a process is blocked in a sleep call (nanosleep or
// clock_nanosleep), read from /proc/<pid>/syscall.
bool IsInSleepCall(unsigned int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (in >> number) && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

std::string LinkOf(unsigned int pid, int fd)
{
    char target[256] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

TEST(ProcessExec, ReturnsExitCodesAndCutsOutputIntoLines)
{
    struct Case
    {
        const char* script;
        unsigned int code;
        std::vector<YString> lines;
    };
    const Case cases[] = {
        {"exit 0", 0, {}},
        {"echo hello; exit 3", 3, Strings({"hello"})},
        {"printf 'a\\nb'; exit 255", 255, Strings({"a", "b"})},
        {"printf 'dos\\r\\n\\nlast\\r'", 0, Strings({"dos\r", "", "last\r"})},
        {"printf 'nul\\0\\0\\nmid\\0dle\\n'",
         0,
         {YString("nul"), YString(std::string("mid\0dle", 7))}},
        {"echo to-err >&2; exit 128", 128, {}},
        {"kill -9 $$", 0xFFFFFFFFu, {}},
    };
    for (const Case& c : cases)
    {
        const auto result = Shell(c.script);
        EXPECT_EQ(result.first, c.code) << c.script;
        EXPECT_EQ(result.second, c.lines) << c.script;
    }
}

TEST(ProcessExec, CapturesLargeOutputWhole)
{
    // One line of 1 MiB without a newline, then 300000 numbered lines (2 MB):
    // both reach the output that waits before lines are cut while the child
    // runs.
    const auto single = Shell("head -c 1048576 /dev/zero | tr '\\0' x");
    ASSERT_EQ(single.first, 0u);
    ASSERT_EQ(single.second.size(), 1u);
    EXPECT_EQ(single.second[0], YString(std::string(1048576, 'x')));

    const auto many = Shell("seq 1 300000");
    ASSERT_EQ(many.first, 0u);
    const std::vector<std::string> expected =
        ZynTest::Lines(ZynTest::RunProgram({"seq", "1", "300000"}).output);
    ASSERT_EQ(many.second.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(static_cast<const std::string&>(many.second[i]), expected[i]);
}

// Lines read while the child still runs: complete lines are delivered, an
// unfinished one waits for its end, even across reads; TakeOutput hands the
// lines over and leaves the list empty.
TEST(Process, ReadsCompleteLinesWhileTheChildRuns)
{
    ZynTest::TempDir dir;
    const std::string go = dir / "go";
    YProcess child(YProcess::Param(Zyn::File::YPath(YString("/bin/sh")),
                                   Strings({"-c",
                                            "printf 'a\\nb\\npart'; while [ ! -e \"$0\" ]; "
                                            "do sleep 0.01; done; printf 'ial\\nend'",
                                            go.c_str()}),
                                   true, true, true)
                       .SetOutput(YProcess::OutputPipe, Zyn::File::YPath(YString())));
    for (int i = 0; i < 1000 && child.GetOutput(YProcess::StdOut).size() < 2; ++i)
    {
        ::usleep(2000);
        child.ReadOutput(YProcess::StdOut, false);
    }
    EXPECT_EQ(child.GetOutput(YProcess::StdOut), Strings({"a", "b"}));
    child.ReadOutput(YProcess::StdOut, false);
    EXPECT_EQ(child.GetOutput(YProcess::StdOut), Strings({"a", "b"}));
    std::ofstream(go).put('\n');
    EXPECT_EQ(child.Wait(Ms(0)), 0u);
    EXPECT_EQ(child.TakeOutput(YProcess::StdOut), Strings({"a", "b", "partial", "end"}));
    EXPECT_TRUE(child.GetOutput(YProcess::StdOut).empty());
}

TEST(ProcessExec, TimeOutKillsAndReapsTheChild)
{
    const std::set<int> before = ChildrenOfSelf();
    const auto error = ZynTest::ExpectYError([] { Shell("echo started; exec sleep 30", 250); });
    EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_PROCESS_TIMEOUT));
    EXPECT_EQ(error.info, "Timed out: sh -c echo started; exec sleep 30");
    EXPECT_EQ(error.mask, 33u);
    EXPECT_EQ(ChildrenOfSelf(), before);
}

TEST(ProcessExec, SearchesTheFixedPathOnlyAndReportsAMissingProgram)
{
    ZynTest::TempDir dir;
    const std::string fake = dir / "zyn-fake-tool";
    {
        std::ofstream(fake) << "#!/bin/sh\necho fake\n";
    }
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.Path().c_str(), 1);
    const auto missing =
        ZynTest::CatchYError([] { Exec(Zyn::File::YPath(YString("zyn-fake-tool")), {}, Ms(0)); });
    const auto echo = Exec(Zyn::File::YPath(YString("echo")), Strings({"found"}), Ms(0));
    ::setenv("PATH", oldPath.c_str(), 1);

    EXPECT_TRUE(missing.raised);
    EXPECT_EQ(missing.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
    EXPECT_EQ(echo.second, Strings({"found"}));
    EXPECT_EQ(Exec(Zyn::File::YPath(YString(fake)), {}, Ms(0)).second, Strings({"fake"}));
}

TEST(Process, ChildHoldsOnlyTheStandardDescriptors)
{
    // A descriptor of the parent that is inherited across exec by default.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 3);
    for (const auto type : {YProcess::OutputNull, YProcess::OutputPipe, YProcess::OutputInherit})
    {
        YProcess child(YProcess::Param(Zyn::File::YPath(YString("/bin/sleep")), Strings({"30"}),
                                       true, true, true)
                           .SetOutput(type, Zyn::File::YPath(YString())));
        const unsigned int pid = child.GetPid();
        // Right after exec the dynamic loader briefly holds the libraries it
        // maps open, so the descriptors are final only once the program
        // sleeps; a descriptor inherited from here would stay for good.
        for (int i = 0; i < 2500 && !IsInSleepCall(pid); ++i)
            ::usleep(2000);
        ASSERT_TRUE(IsInSleepCall(pid)) << type;
        EXPECT_EQ(DescriptorsOf(pid), (std::set<int>{0, 1, 2})) << type;
        EXPECT_EQ(LinkOf(pid, 0), "/dev/null");
        EXPECT_EQ(LinkOf(pid, 2).rfind(type == YProcess::OutputPipe ? "pipe:" : "/dev/null", 0),
                  0u);
    }
    ::close(leaked);
}

TEST(Process, StandardErrorReachesOnlyThePipe)
{
    ZynTest::TempDir dir;
    const std::string out = dir / "out.txt";
    const auto run = [&](YProcess::OutputType type) {
        YProcess child(YProcess::Param(Zyn::File::YPath(YString("/bin/sh")),
                                       Strings({"-c", "echo out; echo err >&2"}), true, true, true)
                           .SetOutput(type, Zyn::File::YPath(YString(out))));
        EXPECT_EQ(child.Wait(Ms(0)), 0u);
        return std::make_pair(child.GetOutput(YProcess::StdOut), child.GetOutput(YProcess::StdErr));
    };
    const auto piped = run(YProcess::OutputPipe);
    EXPECT_EQ(piped.first, Strings({"out"}));
    EXPECT_EQ(piped.second, Strings({"err"}));

    EXPECT_EQ(run(YProcess::OutputFile).second, std::vector<YString>());
    EXPECT_EQ(ReadFile(out), "out\n");
    run(YProcess::OutputAppend);
    EXPECT_EQ(ReadFile(out), "out\nout\n");
    run(YProcess::OutputFile);
    EXPECT_EQ(ReadFile(out), "out\n");
    EXPECT_TRUE(run(YProcess::OutputNull).first.empty());
}

TEST(Process, StatesAndTheirErrors)
{
    YProcess child(YProcess::Param(Zyn::File::YPath(YString("/bin/sh")),
                                   Strings({"-c", "exit 7", "a b"}), false, true, true));
    EXPECT_EQ(child.GetCommandString(), "sh -c exit 7 a b");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { child.GetPid(); }, [&] { child.Wait(Ms(0)); }, [&] { child.Cancel(); },
             [&] { child.Kill(Ms(0)); }, [&] { child.GetReturnCode(); }})
    {
        const auto error = ZynTest::ExpectYError(call);
        EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_PROCESS_FAILURE));
        EXPECT_EQ(error.info, "Has not yet started:sh -c exit 7 a b");
    }

    child.Start();
    EXPECT_EQ(ZynTest::ExpectYError([&] { child.Start(); }).info,
              "Has already started: sh -c exit 7 a b");
    EXPECT_EQ(child.Wait(Ms(0)), 7u);
    EXPECT_EQ(child.Wait(Ms(0)), 7u);
    EXPECT_EQ(child.GetReturnCode(), 7u);

    child.Release();
    EXPECT_TRUE(ZynTest::CatchYError([&] { child.GetPid(); }).raised);
    child.Start();
    EXPECT_EQ(child.Wait(Ms(0)), 7u);
}

TEST(Process, FailedWaitKillsButLeavesTheChildToRelease)
{
    YProcess child(YProcess::Param(Zyn::File::YPath(YString("/bin/sleep")), Strings({"30"}), true,
                                   true, true));
    const unsigned int pid = child.GetPid();
    EXPECT_EQ(ZynTest::ExpectYError([&] { child.Wait(Ms(100)); }).code,
              static_cast<unsigned int>(Zyn::ZYNERR_PROCESS_TIMEOUT));
    EXPECT_EQ(ZynTest::ExpectYError([&] { child.GetReturnCode(); }).info,
              "Has not yet terminated: sleep 30");
    // The killed child is collected by the next Wait.
    EXPECT_EQ(child.Wait(Ms(0)), 0xFFFFFFFFu);
    EXPECT_EQ(ChildrenOfSelf().count(static_cast<int>(pid)), 0u);
}

TEST(Process, KillEscalatesWhenInterruptIsIgnored)
{
    struct Case
    {
        const char* script;
        unsigned long long graceMs;
    };
    for (const Case c : {Case{"exec sleep 30", 0}, Case{"exec sleep 30", 5000},
                         Case{"trap '' INT; exec sleep 30", 200}})
    {
        YProcess child(YProcess::Param(Zyn::File::YPath(YString("/bin/sh")),
                                       Strings({"-c", c.script}), true, true, false));
        child.Kill(Ms(c.graceMs));
        EXPECT_EQ(child.Wait(Ms(0)), 0xFFFFFFFFu) << c.script;
    }
}

TEST(Process, ChildLeftRunningIsReapedWhenItEnds)
{
    ZynTest::TempDir dir;
    const std::string flag = dir / "flag";
    unsigned int pid = 0;
    {
        YProcess child(YProcess::Param(
            Zyn::File::YPath(YString("/bin/sh")),
            Strings({"-c", ("while [ ! -e " + flag + " ]; do sleep 0.01; done").c_str()}), true,
            false, false));
        pid = child.GetPid();
    }
    EXPECT_EQ(ChildrenOfSelf().count(static_cast<int>(pid)), 1u);
    std::ofstream(flag) << "go";
    for (int i = 0; i < 1000 && ChildrenOfSelf().count(static_cast<int>(pid)) != 0; ++i)
        ::usleep(5000);
    EXPECT_EQ(ChildrenOfSelf().count(static_cast<int>(pid)), 0u);
}

// The ids of the processes whose command line holds every argument given, in
// order, from /proc.
std::set<int> ProcessesRunning(const std::vector<std::string>& argv)
{
    std::string wanted;
    for (const std::string& argument : argv)
        wanted += argument + '\0';
    std::set<int> found;
    DIR* proc = ::opendir("/proc");
    while (const dirent* item = ::readdir(proc))
    {
        if (item->d_name[0] < '1' || item->d_name[0] > '9')
            continue;
        const std::string cmdline = ReadFile(std::string("/proc/") + item->d_name + "/cmdline");
        if (cmdline.find(wanted) != std::string::npos)
            found.insert(std::atoi(item->d_name));
    }
    ::closedir(proc);
    return found;
}

std::size_t ThreadsOfSelf()
{
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (const dirent* item = ::readdir(dir))
        if (item->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

// A pipeline and a background job both outlive the shell's own process; the
// time-out (not the end of a sleep, which would take the best part of an
// hour) ends them all.
TEST(ProcessExec, TimeOutEndsEveryProcessTheChildStarted)
{
    struct Case
    {
        const char* script;
        const char* marker;
    };
    for (const Case c :
         {Case{"sleep 3011 | cat", "3011"}, Case{"sleep 3012 & echo started", "3012"},
          Case{"(sleep 3013; true) & wait", "3013"}})
    {
        const std::set<int> before = ChildrenOfSelf();
        const auto error = ZynTest::ExpectYError([&] { Shell(c.script, 250); });
        EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_PROCESS_TIMEOUT)) << c.script;
        EXPECT_EQ(ChildrenOfSelf(), before) << c.script;
        // SIGKILL is delivered at once, but the kernel may take a moment to
        // take the processes down.
        std::set<int> left;
        for (int i = 0; i < 200; ++i)
        {
            left = ProcessesRunning({"sleep", c.marker});
            if (left.empty())
                break;
            ::usleep(5000);
        }
        EXPECT_TRUE(left.empty()) << c.script;
    }
}

// A child that writes as fast as we read: the time-out still ends the call
// (yes may pass the output cap first), the child is killed and reaped by the
// time the call returns, and the captured output stays within its cap. How
// soon the call returns is measured by bench/process_capture.cpp.
TEST(ProcessExec, TimeOutAndOutputCapHoldWhileOutputFloods)
{
    const auto result = ZynTest::RunInChild([](const std::function<void(const std::string&)>& say) {
        struct Case
        {
            const char* what;
            const char* program;
            std::vector<YString> arguments;
            bool capAllowed;
        };
        const Case cases[] = {{"yes", "yes", {}, true},
                              {"short lines from a shell loop", "/bin/sh",
                               Strings({"-c", "while :; do echo y; done"}), false}};
        for (const Case& c : cases)
        {
            const std::set<int> before = ChildrenOfSelf();
            const auto error = ZynTest::CatchYError(
                [&] { Exec(Zyn::File::YPath(YString(c.program)), c.arguments, Ms(250)); });
            if (!error.raised || (error.code != Zyn::ZYNERR_PROCESS_TIMEOUT &&
                                  !(c.capAllowed && error.code == Zyn::ZYNERR_OVERFLOW)))
                say(std::string(c.what) + ": unexpected result " + error.summary + "\n");
            if (ChildrenOfSelf() != before)
                say(std::string(c.what) + ": the child was not reaped\n");
        }
        struct rusage usage = {};
        ::getrusage(RUSAGE_SELF, &usage);
        if (usage.ru_maxrss > 300 * 1024)
            say("peak " + std::to_string(usage.ru_maxrss / 1024) + " MiB\n");

        // A small cap ends the child at once with an error naming it.
        const std::set<int> before = ChildrenOfSelf();
        const auto capped = ZynTest::CatchYError(
            [] { Exec(Zyn::File::YPath(YString("yes")), {}, Ms(0), 1u << 20); });
        if (capped.code != Zyn::ZYNERR_OVERFLOW ||
            capped.info != "Output of yes passed the cap of 1048576 bytes")
            say("cap: " + capped.summary + "\n");
        if (ChildrenOfSelf() != before)
            say("cap: the child was not reaped\n");
        return 0;
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "");
}

// Children left running are reaped by one thread, whatever their number.
// Under TSan every start takes about a tenth of a second (the parent's shadow
// memory), so fewer children show the same there.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned int kLeftRunning = 50;
#else
constexpr unsigned int kLeftRunning = 200;
#endif
TEST(Process, OneThreadReapsEveryChildLeftRunning)
{
    ZynTest::TempDir dir;
    const std::string flag = dir / "flag";
    // A sanitizer starts a helper thread of its own with the process's first
    // thread: it is running before the count is taken.
    std::thread([] {}).join();
    const std::size_t threadsBefore = ThreadsOfSelf();
    std::set<int> pids;
    for (unsigned int i = 0; i < kLeftRunning; ++i)
    {
        YProcess child(YProcess::Param(
            Zyn::File::YPath(YString("/bin/sh")),
            Strings({"-c", ("while [ ! -e " + flag + " ]; do sleep 0.2; done").c_str()}), true,
            false, false));
        pids.insert(static_cast<int>(child.GetPid()));
    }
    EXPECT_LE(ThreadsOfSelf(), threadsBefore + 1);
    EXPECT_EQ(Zyn::Environment::Detail::CountChildrenLeftRunning(), kLeftRunning);
    std::ofstream(flag) << "go";
    const auto stillChildren = [&pids] {
        std::size_t count = 0;
        for (int pid : ChildrenOfSelf())
            count += pids.count(pid);
        return count;
    };
    for (int i = 0; i < 2000 && stillChildren() != 0; ++i)
        ::usleep(5000);
    EXPECT_EQ(stillChildren(), 0u);
    EXPECT_EQ(Zyn::Environment::Detail::CountChildrenLeftRunning(), 0u);
}

TEST(Process, ANewSessionDetachesTheChildFromOurs)
{
    // The child reports its pid, session and process group; released, it is
    // left running and reaped later.
    for (bool newSession : {false, true})
    {
        YProcess::Param param(Zyn::File::YPath(YString("/bin/sh")),
                              Strings({"-c", "cut -d' ' -f1,5,6 /proc/$$/stat"}), true, false,
                              false);
        param.SetOutput(YProcess::OutputPipe, Zyn::File::YPath(YString()));
        param.m_newSession = newSession;
        YProcess child(param);
        EXPECT_EQ(child.Wait(Ms(5000)), 0u);
        const std::vector<YString> lines = child.GetOutput(YProcess::StdOut);
        ASSERT_EQ(lines.size(), 1u);
        const std::string pid = std::to_string(child.GetPid());
        if (newSession)
            EXPECT_EQ(std::string(lines[0]), pid + " " + pid + " " + pid);
        else
            EXPECT_EQ(std::string(lines[0]),
                      pid + " " + std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0)));
    }
}

// Entries of a NUL-separated /proc file (environ), in order.
std::vector<std::string> NulSeparated(const std::string& text)
{
    std::vector<std::string> entries;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        std::string::size_type end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

std::string CwdOf(unsigned int pid)
{
    char target[4096] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/cwd";
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

TEST(Process, TheChildSeesExactlyTheEnvironmentAndDirectoryGiven)
{
    ZynTest::TempDir dir;
    const std::string work = dir / "work dir";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    char here[4096] = {};
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    // Ours, which a child given its own environment must not see.
    ::setenv("ZYN_PROCESS_MARKER", "ours", 1);

    const struct
    {
        const char* name;
        bool own;
        std::vector<std::string> environment;
        std::string directory; // empty: ours
    } cases[] = {
        {"given", true, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "EMPTY=", "BLANKS=a b  c"}, work},
        {"none at all", true, {}, "/"},
        {"ours", false, {}, ""},
    };
    for (const auto& c : cases)
    {
        YProcess::Param param(Zyn::File::YPath(YString("/bin/sleep")), Strings({"30"}), false, true,
                              true);
        if (c.own)
            param.SetEnvironment(std::vector<YString>(c.environment.begin(), c.environment.end()));
        if (!c.directory.empty())
            param.SetWorkingDirectory(Zyn::File::YPath(YString(c.directory)));
        YProcess child(std::move(param));
        child.Start();
        const unsigned int pid = child.GetPid();
        // posix_spawn returns once the child has begun its exec, before the
        // kernel has laid out the new image's environment: only a child
        // asleep in sleep's own call shows what it was given.
        for (int i = 0; i < 5000 && !IsInSleepCall(pid); ++i)
            ::usleep(2000);
        ASSERT_TRUE(IsInSleepCall(pid)) << c.name;
        const std::vector<std::string> seen =
            NulSeparated(ReadFile("/proc/" + std::to_string(pid) + "/environ"));
        if (c.own)
        {
            EXPECT_EQ(seen, c.environment) << c.name;
        }
        else
        {
            EXPECT_NE(std::find(seen.begin(), seen.end(), "ZYN_PROCESS_MARKER=ours"), seen.end())
                << c.name;
        }
        EXPECT_EQ(CwdOf(pid), c.directory.empty() ? std::string(here) : c.directory) << c.name;
    }
    ::unsetenv("ZYN_PROCESS_MARKER");
}

TEST(Process, AChildThatCannotStartIsAClearError)
{
    ZynTest::TempDir dir;
    const std::string plain = dir / "not executable";
    {
        std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    }
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    const std::string missingDirectory = dir / "no such dir";
    const struct
    {
        std::string program;
        std::string directory;
        // What the error's text must name.
        std::string named;
    } cases[] = {
        {dir / "no such program", "", dir / "no such program"},
        {"zyn-no-such-program", "", "zyn-no-such-program"},
        {plain, "", plain},
        {dir.Path(), "", dir.Path()},
        {"/bin/true", missingDirectory, missingDirectory},
        {"/bin/true", plain, plain},
    };
    const std::set<int> before = ChildrenOfSelf();
    for (const auto& c : cases)
    {
        YProcess::Param param(Zyn::File::YPath(YString(c.program)), {}, false, true, true);
        if (!c.directory.empty())
            param.SetWorkingDirectory(Zyn::File::YPath(YString(c.directory)));
        YProcess child(std::move(param));
        const auto error = ZynTest::ExpectYError([&] { child.Start(); });
        EXPECT_EQ(error.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO) << c.program;
        EXPECT_EQ(error.mask, 33u) << c.program;
        EXPECT_NE(error.info.find(c.named), std::string::npos) << error.info;
        // Not started: waiting for it is the state error, not a hang.
        EXPECT_EQ(ZynTest::CatchYError([&] { child.Wait(Ms(0)); }).code,
                  static_cast<unsigned int>(Zyn::ZYNERR_PROCESS_FAILURE))
            << c.program;
    }
    EXPECT_EQ(ChildrenOfSelf(), before);
}

} // namespace
