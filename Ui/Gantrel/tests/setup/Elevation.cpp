// The relaunch through sudo of a setup program started by an ordinary user,
// in the overlay machine: a throw-away user and its sudoers rule made there;
// the elevated copy's arguments and environment read from /proc while its
// installation waits on a FIFO.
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

// A package whose installation waits until the test writes to a FIFO, and
// whose directories another user may enter.
void PreparePackage(const Package& package)
{
    ::chmod(package.Dir().c_str(), 0755);
    ASSERT_EQ(0, ::mkfifo((package.Contents() + "/Resources/resource/gate").c_str(), 0600));
    package.SetInstallIni("[install]\n"
                          "file=copy,gate,$pathResource$,$pathTargetResource$\n"
                          "file=copy,Tollimer,$pathBinRoot$,$pathTargetBinRoot$\n");
}

void OpenGate(const Package& package)
{
    const int fd = ::open((package.Contents() + "/Resources/resource/gate").c_str(), O_WRONLY);
    if (fd >= 0)
        ::close(fd);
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
                package.Run(arguments,
                            {"LD_LIBRARY_PATH=" + empty, "QT_PLUGIN_PATH=" + empty,
                             "QT_QPA_PLATFORM_PLUGIN_PATH=" + empty, "HOME=/nonexistent"},
                            "/usr/bin/setpriv");
            EXPECT_EQ(0, first.status) << first.err;

            const pid_t copy = FindElevatedCopy(program);
            ASSERT_GT(copy, 0) << "the elevated copy waits on the gate";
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
            OpenGate(package);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::kill(copy, 0) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(GantrelTest::Exists(GantrelTest::kBundle + "/Contents/MacOS/Tollimer"));
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
}

TEST(GantrelElevation, WithoutATerminalTheAskpassProgramGivesThePasswordOnce)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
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
            ThrowAwayUser user("gantrelpw", "ALL=(root) " + program);
            user.SetPassword("Gantrel-test-9");
            ZynTest::WriteFile(asked, "");
            ::chmod(asked.c_str(), 0666);
            std::vector<std::string> arguments = user.As();
            arguments.insert(arguments.end(), {program, "-silent=Yes", "-install=Yes"});
            const GantrelTest::Result first = package.Run(
                arguments, {"SUDO_ASKPASS=" + askpass, "HOME=/nonexistent"}, "/usr/bin/setpriv");
            EXPECT_EQ(0, first.status) << first.err;
            const pid_t copy = FindElevatedCopy(program);
            EXPECT_GT(copy, 0) << first.err;
            OpenGate(package);
            EXPECT_EQ("x\n", ZynTest::ReadFile(asked)) << "asked once";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (copy > 0 && ::kill(copy, 0) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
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
