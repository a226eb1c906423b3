// The relaunch through sudo of a setup program started by an ordinary user,
// in the overlay machine: a throw-away user and its sudoers rule made there;
// the elevated copy's arguments and environment read from /proc while strace
// holds it at the setup lock.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "SetupTest.h"
#include "XServer.h"
#include "Zyn/Environment/Unix/Linux/Environment.h"
#include "ZynTest/RunProgram.h"

namespace
{
using GantrelTest::Package;
using GantrelTest::ThrowAwayUser;

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1)
        parts.push_back(text.substr(start, end - start));
    return parts;
}

// The pid of the root process running program, once one appears.
pid_t FindElevatedCopy(const std::string& program)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline)
    {
        DIR* proc = ::opendir("/proc");
        while (const dirent* entry = ::readdir(proc))
        {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0)
                continue;
            char exe[4096];
            const std::string link = "/proc/" + std::to_string(pid) + "/exe";
            const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
            if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != program)
                continue;
            struct stat status;
            if (::stat(("/proc/" + std::to_string(pid)).c_str(), &status) == 0 &&
                status.st_uid == 0)
            {
                ::closedir(proc);
                return pid;
            }
        }
        ::closedir(proc);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// A package whose directories another user may enter.
void PreparePackage(const Package& package)
{
    ::chmod(package.Dir().c_str(), 0755);
    package.SetInstallIni("[install]\n"
                          "file=copy,Tollimer,$pathBinRoot$,$pathTargetBinRoot$\n");
}

// Runs setpriv with arguments under strace, which holds each process of the
// run at its first flock for up to a minute: only the elevated copy takes
// one (the setup lock), so the test can read it from /proc while it waits.
// The tracer runs as a grandchild, so the result is the unprivileged run's.
GantrelTest::Result RunHeld(const Package& package, const std::vector<std::string>& arguments,
                            std::vector<std::string> environment)
{
    std::vector<std::string> traced{"-D",
                                    "-f",
                                    "-qq",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=flock",
                                    "-e",
                                    "inject=flock:delay_enter=60000000",
                                    "/usr/bin/setpriv"};
    traced.insert(traced.end(), arguments.begin(), arguments.end());
    // LeakSanitizer cannot stop the world of a traced process.
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    return package.Run(traced, environment, "/usr/bin/strace");
}

// Lets the held copy go on: strace, killed, leaves its processes running
// (it ignores TERM while it runs detached).
void Release()
{
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc))
    {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        char exe[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = pid > 0 ? ::readlink(link.c_str(), exe, sizeof exe - 1) : -1;
        if (n > 0 && std::string(exe, static_cast<size_t>(n)) == "/usr/bin/strace")
            ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
}

// Waits up to a minute for the copy to end.
void AwaitEnd(pid_t copy)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (copy > 0 && ::kill(copy, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// What the unprivileged run and what it started left behind, for a failure.
std::string Explain(const GantrelTest::Result& first, const std::string& asked = std::string())
{
    const auto read = [](const std::string& path) {
        try
        {
            return ZynTest::ReadFile(path);
        }
        catch (const std::exception& e)
        {
            return std::string(e.what());
        }
    };
    std::string text = "status " + std::to_string(first.status) + "\nstderr: " + first.err +
                       "\nstderr now: " + read("/run/stderr");
    if (!asked.empty())
        text += "\naskpass calls: " + read(asked);
    return text;
}

// The package for a run in the machine.
void UseTheMachine(Package& package)
{
    package.UseTheMachine();
    PreparePackage(package);
}

TEST(GantrelElevation, ElevationRelaunchesThroughSudo)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
    Package package;
    UseTheMachine(package);
    const std::string program = package.Program();
    const std::string empty = package.Dir() + "/empty";
    ::mkdir(empty.c_str(), 0755);
    GantrelTest::RunInMachine(
        [&] {
            ThrowAwayUser user("gantrelel", "ALL=(root) NOPASSWD: " + program);
            std::vector<std::string> arguments = user.As();
            arguments.insert(arguments.end(), {program, "-silent=Yes", "-install=Yes"});
            const GantrelTest::Result first =
                RunHeld(package, arguments,
                        {"LD_LIBRARY_PATH=" + empty, "QT_PLUGIN_PATH=" + empty,
                         "QT_QPA_PLATFORM_PLUGIN_PATH=" + empty, "HOME=/nonexistent"});
            EXPECT_EQ(0, first.status) << first.err;

            const pid_t copy = FindElevatedCopy(program);
            if (copy <= 0)
                Release();
            ASSERT_GT(copy, 0) << "the elevated copy is held at the setup lock\n" << Explain(first);
            const std::string proc = "/proc/" + std::to_string(copy);
            EXPECT_EQ((std::vector<std::string>{program, program, "-silent=Yes", "-install=Yes"}),
                      Split(ZynTest::ReadFile(proc + "/cmdline")));
            const std::string status = ZynTest::ReadFile(proc + "/status");
            EXPECT_NE(std::string::npos, status.find("\nUid:\t0\t0\t")) << status.substr(0, 400);
            const std::string environment = ZynTest::ReadFile(proc + "/environ");
            for (const char* name :
                 {"LD_LIBRARY_PATH=", "QT_PLUGIN_PATH=", "QT_QPA_PLATFORM_PLUGIN_PATH="})
                EXPECT_EQ(std::string::npos, environment.find(std::string("\0", 1) + name)) << name;
            EXPECT_NE(0, environment.rfind("LD_LIBRARY_PATH=", 0));
            Release();
            AwaitEnd(copy);
            EXPECT_TRUE(GantrelTest::Exists(GantrelTest::kBundle + "/Contents/MacOS/Tollimer"));
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
}

// The askpass program is asked once where sudo keeps its credential cache,
// and again for the start where the rules keep none: the start is never
// refused behind a status of 0.
TEST(GantrelElevation, WithoutATerminalTheAskpassProgramGivesThePassword)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
    struct Case
    {
        const char* name;
        const char* defaults;
        const char* asked;
    };
    for (const Case& c : {Case{"cached", "", "x\n"},
                          Case{"no cache", "\nDefaults:ALL timestamp_timeout=0", "x\nx\n"}})
    {
        SCOPED_TRACE(c.name);
        Package package;
        UseTheMachine(package);
        const std::string program = package.Program();
        const std::string askpass = package.Dir() + "/askpass";
        // In the machine's /tmp, which the user may write.
        const std::string asked = "/tmp/gantrel-asked";
        ZynTest::WriteFile(askpass, "#!/bin/sh\necho x >> '" + asked + "'\necho Gantrel-test-9\n");
        ::chmod(askpass.c_str(), 0755);
        GantrelTest::RunInMachine(
            [&] {
                ThrowAwayUser user("gantrelpw", "ALL=(root) " + program + c.defaults);
                user.SetPassword("Gantrel-test-9");
                ZynTest::WriteFile(asked, "");
                ::chmod(asked.c_str(), 0666);
                std::vector<std::string> arguments = user.As();
                arguments.insert(arguments.end(), {program, "-silent=Yes", "-install=Yes"});
                const GantrelTest::Result first =
                    package.Run(arguments, {"SUDO_ASKPASS=" + askpass, "HOME=/nonexistent"},
                                "/usr/bin/setpriv");
                EXPECT_EQ(0, first.status) << first.err;
                const pid_t copy = FindElevatedCopy(program);
                Release();
                EXPECT_GT(copy, 0) << Explain(first, asked);
                EXPECT_EQ(c.asked, ZynTest::ReadFile(asked));
                AwaitEnd(copy);
            },
            nullptr, GantrelTest::MachineOptions(package.Bound()));
    }
}

TEST(GantrelElevation, WithoutARuleTheRefusalEndsTheRunWithItsCode)
{
    Package package;
    UseTheMachine(package);
    GantrelTest::RunInMachine(
        [&] {
            ThrowAwayUser user("gantrelno", "");
            std::vector<std::string> arguments = user.As();
            arguments.insert(arguments.end(), {package.Program(), "-silent=Yes"});
            const GantrelTest::Result result =
                package.Run(arguments, {"HOME=/nonexistent"}, "/usr/bin/setpriv");
            const unsigned int code = static_cast<unsigned int>(Zyn::Environment::kElevationDenied);
            EXPECT_EQ(static_cast<int>(code & 0xFF), result.status) << result.err;
            EXPECT_NE(std::string::npos, result.err.find("Start the program as root or with sudo"))
                << result.err;
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
}
} // namespace
