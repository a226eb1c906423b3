#include "Zyn/Environment/Unix/Environment.h"
#include "Zyn/Environment/Unix/Linux/Environment.h"
#include "Zyn/Environment/Unix/YProcess.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Thread/YThread.h"
#include "ZynTest/Durations.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;
using Zyn::Environment::FindProcessByName;
using Zyn::Environment::TerminateProcess;
using Zyn::Environment::YProcess;
using ZynTest::Ms;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

char StateOf(unsigned int pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Waits until the process runs the program named comm (its exec is done);
// on a loaded machine an exec under the sanitizers can take seconds.
void AwaitComm(unsigned int pid, const std::string& comm)
{
    for (int i = 0; i < 10000 && ReadFile("/proc/" + std::to_string(pid) + "/comm") != comm + "\n";
         ++i)
        ::usleep(2000);
    ASSERT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/comm"), comm + "\n");
}

// Waits until the process's first argument names the program at path, or it
// has ended: the
// kernel names the process early in its exec and sets out its arguments
// (which a long name is matched against) only later.
void AwaitArguments(unsigned int pid, const std::string& path)
{
    const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
    // The program's name as its first argument gives it (a path or not).
    const auto first = [&file] {
        const std::string arguments = ReadFile(file);
        const std::string program = arguments.substr(0, arguments.find('\0'));
        return program.substr(program.rfind('/') + 1);
    };
    const auto ended = [pid] { return StateOf(pid) == 'Z'; };
    // The check is of the arguments the wait last read: a second read can
    // fall in the exec's own window, where the arguments read as empty.
    const std::string wanted = path.substr(path.rfind('/') + 1);
    std::string seen = first();
    for (int i = 0; i < 10000 && seen != wanted && !ended(); ++i)
    {
        ::usleep(2000);
        seen = first();
    }
    if (!ended())
        ASSERT_EQ(seen, wanted);
}

// A copy of sleep under a name no other process of the machine has.
class NamedSleep
{
public:
    explicit NamedSleep(const std::string& name)
        : m_path(m_dir / name)
    {
        ZynTest::RunProgram({"cp", "/bin/sleep", m_path});
    }

    std::unique_ptr<YProcess> Start(const char* seconds) const
    {
        auto process = std::make_unique<YProcess>(YProcess::Param(
            Zyn::File::YPath(YString(m_path)), {YString(seconds)}, true, true, true));
        AwaitComm(process->GetPid(), m_path.substr(m_path.rfind('/') + 1, 15));
        AwaitArguments(process->GetPid(), m_path);
        return process;
    }

private:
    ZynTest::TempDir m_dir;
    std::string m_path;
};

// Short names are at most 15 characters: a unique one built from our pid.
std::string UniqueName(const char* prefix)
{
    return prefix + std::to_string(::getpid());
}

TEST(FindProcessByName, FindsShortAndLongNamesAndSkipsZombiesAndItself)
{
    const std::string shortName = UniqueName("zs");
    const std::string longName = UniqueName("zyn-long-sleeper-name-");
    NamedSleep shortSleep(shortName);
    NamedSleep longSleep(longName);

    const auto sleeper = shortSleep.Start("30");
    EXPECT_EQ(FindProcessByName(YString(shortName), false), sleeper->GetPid());

    const auto longSleeper = longSleep.Start("30");
    EXPECT_EQ(FindProcessByName(YString(longName), false), longSleeper->GetPid());
    // The 15-character prefix alone, or the name with another ending, is not it.
    EXPECT_EQ(ZynTest::CatchYError([&] {
                  FindProcessByName(YString(longName.substr(0, 15) + "x"), false);
              }).code,
              static_cast<unsigned int>(Zyn::ZYNERR_NOT_FOUND));

    // A process that has ended but is not reaped is passed over.
    const auto zombie = shortSleep.Start("0");
    for (int i = 0; i < 1000 && StateOf(zombie->GetPid()) != 'Z'; ++i)
        ::usleep(2000);
    ASSERT_EQ(StateOf(zombie->GetPid()), 'Z');
    sleeper->Kill(Ms(0));
    EXPECT_EQ(sleeper->Wait(Ms(0)), 0xFFFFFFFFu);
    const auto gone = ZynTest::ExpectYError([&] { FindProcessByName(YString(shortName), false); });
    EXPECT_EQ(gone.code, static_cast<unsigned int>(Zyn::ZYNERR_NOT_FOUND));
    EXPECT_EQ(gone.mask, 15u);

    // The caller itself is never found, nor a name in another letter case.
    const std::string selfName = UniqueName("zself");
    char oldName[17] = {};
    ::prctl(PR_GET_NAME, oldName);
    ::prctl(PR_SET_NAME, selfName.c_str());
    const bool selfFound = ZynTest::CatchYError([&] {
                               FindProcessByName(YString(selfName), false);
                           }).code != static_cast<unsigned int>(Zyn::ZYNERR_NOT_FOUND);
    ::prctl(PR_SET_NAME, oldName);
    EXPECT_FALSE(selfFound);
    std::string upper = shortName;
    upper[0] = 'Z';
    EXPECT_TRUE(ZynTest::CatchYError([&] { FindProcessByName(YString(upper), false); }).raised);
}

TEST(TerminateProcess, RefusesIdsThatReachGroupsOrEveryProcess)
{
    for (unsigned int pid : {0u, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFEu})
    {
        const auto error = ZynTest::ExpectYError([&] { TerminateProcess(pid, Ms(10)); });
        EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM)) << pid;
    }
}

double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(TerminateProcess, EscalatesToKillAndWaitsWithoutSpinning)
{
    YProcess stubborn(YProcess::Param(Zyn::File::YPath(YString("/bin/sh")),
                                      {YString("-c"), YString("trap '' TERM; exec sleep 30")}, true,
                                      true, true));
    AwaitComm(stubborn.GetPid(), "sleep");
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    TerminateProcess(stubborn.GetPid(), Ms(400));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = CpuSeconds() - cpuBefore;
    EXPECT_GE(wall, 0.4);
    // Polling every 10 ms costs a small share of one processor; a busy loop
    // would cost all of it.
    EXPECT_LT(cpu, wall / 4) << "cpu " << cpu << " s over " << wall << " s";
    EXPECT_EQ(stubborn.Wait(Ms(0)), 0xFFFFFFFFu);

    // A process that ends on SIGTERM returns as soon as it is a zombie, long
    // before the grace period, and a reaped id returns at once.
    YProcess willing(YProcess::Param(Zyn::File::YPath(YString("/bin/sleep")), {YString("30")}, true,
                                     true, true));
    AwaitComm(willing.GetPid(), "sleep");
    TerminateProcess(willing.GetPid(), Ms(600000));
    EXPECT_EQ(willing.Wait(Ms(0)), 0xFFFFFFFFu);
    TerminateProcess(willing.GetPid(), Ms(600000));
}

TEST(TerminateProcess, AThreadToldToStopLeavesTheGraceTime)
{
    YProcess stubborn(YProcess::Param(Zyn::File::YPath(YString("/bin/sh")),
                                      {YString("-c"), YString("trap '' TERM; exec sleep 30")}, true,
                                      true, true));
    AwaitComm(stubborn.GetPid(), "sleep");
    std::atomic<unsigned int> code(0);
    std::atomic<bool> entered(false);
    Zyn::Thread::YThread thread("Terminating", [&] {
        entered = true;
        try
        {
            TerminateProcess(stubborn.GetPid(), Ms(600000));
        }
        catch (const Zyn::Exception::YError& error)
        {
            code = error.GetCcode();
        }
    });
    thread.Start();
    while (!entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = std::chrono::steady_clock::now();
    thread.Stop(true);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(code.load(), static_cast<unsigned int>(Zyn::ZYNERR_OPERATOR_CANCEL));
    EXPECT_LT(took, std::chrono::seconds(5));
    // The process ignored the SIGTERM and runs on.
    EXPECT_NE(StateOf(stubborn.GetPid()), 'Z');
}

TEST(RestartShell, EndsTheShellOrLogsWhyNot)
{
    {
        // No shell process runs here: the lookup's error is logged.
        ZynTest::ScopedRecordingLogger log({510});
        Zyn::Environment::RestartShell();
        const auto lines = log->LinesContaining("Error restarting shell ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Critical"), std::string::npos) << lines[0];
    }
    NamedSleep shell("Finder");
    const auto running = shell.Start("30");
    Zyn::Environment::RestartShell();
    EXPECT_EQ(running->Wait(Ms(10000)), 0xFFFFFFFFu);
}

} // namespace
