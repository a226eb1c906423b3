// The single file's launcher, with a bundle whose Gantrel is a small shell
// script: where and as whom it unpacks and runs, what it passes on, what it
// refuses and what it leaves behind; and the real package, whose wizard a
// person opens through sudo on an X server that asks for their cookie. Each
// test runs in the overlay machine.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "PackageTest.h"
#include "Ui/Gantrel/tests/setup/XServer.h"
#include "ZynTest/OverlayMachine.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace PackageTest;
using ZynTest::OverlayMachine;

// Records as whom, where and with what it ran, then exits with 7.
const char kRecordingGantrel[] = "#!/bin/sh\n"
                                 "{ id -u; echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done; }"
                                 " > /run/gantrel-ran\n"
                                 "exit 7\n";

// Waits for SIGTERM and says it came.
const char kWaitingGantrel[] = "#!/bin/sh\n"
                               "trap 'echo term > /run/gantrel-term; exit 9' TERM\n"
                               "echo ready > /run/gantrel-ready\n"
                               "while :; do sleep 0.05; done\n";

// A test keeps this object alive until its machine run has ended, because the packed file lies
// inside the temporary directory that the object owns.
struct StandInPackage
{
    ZynTest::TempDir dir;
    std::string file;

    explicit StandInPackage(const char* script)
    {
        ::chmod(dir.Path().c_str(), 0755);
        const std::string bundle = MakeStandInBundle(dir.Path(), script);
        Pack(bundle, dir / "out");
        file = dir / "out/tarvik-agent-setup";
        ::chmod((dir / "out").c_str(), 0755);
    }
};

// The options refer to the package by the path of its directory, so the package has to outlive the
// run they are given to.
OverlayMachine::Options Options(const StandInPackage& package)
{
    OverlayMachine::Options options;
    options.boundPaths = {package.dir.Path()};
    options.fixedPaths = {"/var/lib/qov"};
    return options;
}

// Holds PATH and nothing else. The sudo tests rely on that: with no SUDO_ASKPASS here the first
// relaunch attempt has to be refused, and HOME, DISPLAY or XAUTHORITY reach the launcher only
// where a test adds them to a copy.
const std::vector<std::string> kEnvironment{"PATH=/usr/bin:/bin"};

// The script writes one line per argument, in brackets, so an argument that was split on its space
// would show. "two words" has to come back as the single line "[two words]"; split, it would give
// two lines and a total of eight.
TEST(SetupLauncher, RootRunsTheBundlesGantrelWithTheArgumentsAndPassesItsStatusOn)
{
    StandInPackage package(kRecordingGantrel);
    const auto outcome = OverlayMachine::Run(
        [](std::ostream&) {
            // No /var/lib/qov before: the run makes it and takes it away.
            return ZynTest::RunProgram({"rm", "-rf", "/var/lib/qov"}).exitStatus;
        },
        [&](std::ostream& report) {
            // The script ends with 7, which differs from the 1 and the 3 these tests expect when
            // the launcher itself refuses, so status=7 can stand for a status that was passed on.
            const Result result = RunDetached(
                {package.file, "-silent=Yes", "-install=Yes", "two words"}, kEnvironment);
            report << "status=" << result.status << "\n" << ReadFile("/run/gantrel-ran");
            report << "left=" << Exists("/var/lib/qov") << "\n";
            return 0;
        },
        Options(package));
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    const std::vector<std::string> lines = ZynTest::Lines(outcome.report);
    // Asserted before the lines are indexed, since a shorter report would be read past its end.
    // The seven are the status, the uid, the script's own path, three arguments and the left=
    // line.
    ASSERT_EQ(7u, lines.size()) << outcome.report;
    EXPECT_EQ("status=7", lines[0]);
    EXPECT_EQ("0", lines[1]);
    // Unpacked in a directory of its own below /var/lib/qov/setup.
    EXPECT_EQ(0u, lines[2].rfind("/var/lib/qov/setup/run-", 0)) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find("/Tarvik Backup Agent.app/Contents/MacOS/Gantrel"));
    EXPECT_EQ("[-silent=Yes]", lines[3]);
    EXPECT_EQ("[-install=Yes]", lines[4]);
    EXPECT_EQ("[two words]", lines[5]);
    EXPECT_EQ("left=0", lines[6]);
    EXPECT_TRUE(outcome.changed.empty()) << ::testing::PrintToString(outcome.changed);
}

// Tries four states of the setup directory in one machine. The first three have to be refused with
// status 3 before the script runs; the last shows that a root-owned 0700 directory is accepted
// even when something else is already in it.
TEST(SetupLauncher, TheSetupDirectoryMustBeRootsAlone)
{
    StandInPackage package(kRecordingGantrel);
    struct Case
    {
        const char* name;
        // Commands run in order once /var/lib/qov has been made anew, so they can take the parent
        // directory for granted and make only what is below it.
        std::vector<std::vector<std::string>> prepare;
    } cases[] = {
        {"a link", {{"ln", "-s", "/tmp/elsewhere", "/var/lib/qov/setup"}}},
        {"another owner's", {{"install", "-d", "-m", "0700", "-o", "1", "/var/lib/qov/setup"}}},
        {"open to others", {{"install", "-d", "-m", "0755", "/var/lib/qov/setup"}}},
        {"root's alone, in use",
         {{"install", "-d", "-m", "0700", "/var/lib/qov/setup"},
          {"install", "-d", "-m", "0700", "/var/lib/qov/setup/other"}}},
    };
    const auto outcome = OverlayMachine::Run(
        nullptr,
        [&](std::ostream& report) {
            for (const Case& c : cases)
            {
                // Clears the previous case. A mark left from an earlier run would be reported as
                // ran=1, and an old setup directory would stand in the way of the next one. The
                // link case needs /tmp/elsewhere to exist as root's own 0700 directory, so that
                // the link itself is the reason for the refusal and not its target.
                ZynTest::RunProgram({"rm", "-rf", "/var/lib/qov", "/run/gantrel-ran"});
                ::mkdir("/var/lib/qov", 0755);
                ::mkdir("/tmp/elsewhere", 0700);
                for (const std::vector<std::string>& command : c.prepare)
                    ZynTest::RunProgram(command);
                const Result result = RunDetached({package.file}, kEnvironment);
                // The trailing slash on setup/ makes ls follow a link and list what it points to,
                // so anything unpacked through the link would appear under both elsewhere= and
                // setup=.
                report << c.name << ": status=" << result.status
                       << " ran=" << Exists("/run/gantrel-ran") << " elsewhere="
                       << ZynTest::RunProgram({"ls", "-A", "/tmp/elsewhere"}).output << " setup="
                       << ZynTest::RunProgram({"ls", "-A", "/var/lib/qov/setup/"}).output << "\n";
            }
            return 0;
        },
        OverlayMachine::Options{});
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    // ls ends its listing with a newline and the report adds one more, which is why the last case,
    // where "other" survives the run, ends with two.
    EXPECT_EQ("a link: status=3 ran=0 elsewhere= setup=\n"
              "another owner's: status=3 ran=0 elsewhere= setup=\n"
              "open to others: status=3 ran=0 elsewhere= setup=\n"
              "root's alone, in use: status=7 ran=1 elsewhere= setup=other\n\n",
              outcome.report);
}

// Starts the launcher in a session of its own with -silent=Yes; its pid.
pid_t StartLauncher(const std::string& file)
{
    // Between fork and exec the child makes its session and builds its arguments, then leaves by
    // _exit if the exec fails. That skips the exit handlers and stream flushes inherited from the
    // test process, and the parent sees status 127.
    const pid_t launcher = ::fork();
    if (launcher == 0)
    {
        ::setsid();
        // This is the complete environment of the launcher; nothing of the test's own is
        // inherited. execle needs the null at the end of this array as well as the one that closes
        // the arguments.
        const char* environment[] = {"PATH=/usr/bin:/bin", nullptr};
        ::execle(file.c_str(), file.c_str(), "-silent=Yes", static_cast<char*>(nullptr),
                 environment);
        ::_exit(127);
    }
    return launcher;
}

// Looks for the path before it looks at the clock, so a path that is already there gives true at
// once. After 60 seconds it gives false and leaves it to the caller to go on or stop.
bool WaitForPath(const std::string& path)
{
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Exists(path))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The launcher's exit status, or 128 + the signal that ended it.
int WaitForLauncher(pid_t launcher)
{
    int status = 0;
    ::waitpid(launcher, &status, 0);
    // Both forms share one range: a launcher that exits with 143 and one that is ended by SIGTERM
    // (128 + 15) give the same result, so the tests take either as the right ending.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The three signals are sent in turn in the same machine. The expected statuses are 128 + 15 =
// 143, 128 + 2 = 130 and 128 + 1 = 129, and the setup directory has to be empty again after each.
TEST(SetupLauncher, EverySignalThatEndsARunLeavesNothingAndEndsWith128PlusIt)
{
    StandInPackage package(kWaitingGantrel);
    const auto outcome = OverlayMachine::Run(
        nullptr,
        [&](std::ostream& report) {
            for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            {
                // Both marks have to go before the next launcher starts. An old ready mark would
                // end the wait before the new script has set its trap, and an old term mark would
                // make the SIGINT round say "terminated" where "not told" is expected.
                ZynTest::RunProgram({"rm", "-f", "/run/gantrel-ready", "/run/gantrel-term"});
                const pid_t launcher = StartLauncher(package.file);
                // The script sets its trap before it writes this mark, so a SIGTERM passed on
                // after this point is caught and recorded.
                WaitForPath("/run/gantrel-ready");
                ::kill(launcher, signal);
                // The marks and the directory mean something only once the launcher has ended, so
                // the wait has to come first in the chain; from C++17 on the operands of << are
                // evaluated left to right. The signal goes to the launcher's pid alone, so
                // "terminated" means that the launcher told the script.
                report << "signal " << signal << ": status=" << WaitForLauncher(launcher)
                       << " gantrel=" << (Exists("/run/gantrel-term") ? "terminated" : "not told")
                       << " setup="
                       << ZynTest::RunProgram({"ls", "-A", "/var/lib/qov/setup/"}).output << "\n";
            }
            return 0;
        },
        Options(package));
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    // A hang-up reaches Gantrel as SIGTERM, which it answers by rolling back.
    EXPECT_EQ("signal 15: status=143 gantrel=terminated setup=\n"
              "signal 2: status=130 gantrel=not told setup=\n"
              "signal 1: status=129 gantrel=terminated setup=\n",
              outcome.report);
}

TEST(SetupLauncher, ASignalDuringUnpackingStopsTarAndRemovesTheRunDirectory)
{
    // A bundle large enough to take a while to unpack.
    ZynTest::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string bundle = MakeStandInBundle(dir.Path(), kRecordingGantrel);
    {
        // The block closes the stream at its end, so the data is written out in full before Pack
        // reads the bundle.
        std::ofstream big(bundle + "/Contents/big.dat", std::ios::binary);
        std::vector<char> chunk(1 << 20);
        // A fixed seed gives the same bytes on each run, and pseudo-random bytes hardly compress,
        // so the archive stays near 64 MiB. The top byte of the state is taken because the low
        // bits of such a generator repeat quickly. Unsigned overflow wraps by definition: the
        // first step gives 1103527590, whose top byte is 65.
        unsigned int seed = 1;
        for (int i = 0; i < 64; ++i)
        {
            for (char& c : chunk)
                c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
            big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    Pack(bundle, dir / "out");
    ::chmod((dir / "out").c_str(), 0755);
    const std::string file = dir / "out/tarvik-agent-setup";
    OverlayMachine::Options options;
    // The same settings as Options() makes, written out here because this bundle is built by hand
    // and there is no StandInPackage to pass.
    options.boundPaths = {dir.Path()};
    options.fixedPaths = {"/var/lib/qov"};
    const auto outcome = OverlayMachine::Run(
        nullptr,
        [&](std::ostream& report) {
            for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            {
                const pid_t launcher = StartLauncher(file);
                // The run directory exists: tar is at work.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                // This works only if the round before left the setup directory empty; a leftover
                // name would end the loop before the new launcher had begun. The pause is a single
                // millisecond so that the signal comes early in the unpacking.
                while (ZynTest::RunProgram({"ls", "-A", "/var/lib/qov/setup/"}).output.empty() &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::kill(launcher, signal);
                // ran=0 is what shows that the signal came before the script was started. The mark
                // is not removed between rounds, so one early start would also show in the rounds
                // after it.
                report << "signal " << signal << ": status=" << WaitForLauncher(launcher)
                       << " ran=" << Exists("/run/gantrel-ran") << " setup="
                       << ZynTest::RunProgram({"ls", "-A", "/var/lib/qov/setup/"}).output << "\n";
            }
            return 0;
        },
        options);
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    EXPECT_EQ("signal 15: status=143 ran=0 setup=\n"
              "signal 2: status=130 ran=0 setup=\n"
              "signal 1: status=129 ran=0 setup=\n",
              outcome.report);
}

// Leaves behind a run directory made by hand, and possibly one from a launcher killed right after
// its start, then expects one normal run to empty the setup directory and still pass on the
// script's 7.
TEST(SetupLauncher, RunDirectoriesOfDeadLaunchersAreSweptAtStart)
{
    StandInPackage package(kRecordingGantrel);
    const auto outcome = OverlayMachine::Run(
        nullptr,
        [&](std::ostream& report) {
            // Made in a step of its own because install -d gives the mode to the last directory of
            // a path only. Created as a mere parent by the next command, setup would be open to
            // others and the launcher would refuse it with status 3.
            ZynTest::RunProgram({"install", "-d", "-m", "0700", "/var/lib/qov/setup"});
            ZynTest::RunProgram({"install", "-d", "-m", "0700",
                                 "/var/lib/qov/setup/run-0123456789ab/Tarvik Backup Agent.app"});
            // With a file deep inside, the old run directory cannot be removed by a plain rmdir;
            // the sweep has to take the whole tree.
            WriteFile("/var/lib/qov/setup/run-0123456789ab/Tarvik Backup Agent.app/left", "x");
            // A launcher that was killed: its run directory is there, unlocked.
            const pid_t killed = StartLauncher(package.file);
            ::kill(killed, SIGKILL);
            // Waiting here makes sure that the killed process is gone, and with it the locks it
            // held, before the next launcher looks at the directories.
            WaitForLauncher(killed);
            const Result result = RunDetached({package.file}, kEnvironment);
            report << "status=" << result.status
                   << " setup=" << ZynTest::RunProgram({"ls", "-A", "/var/lib/qov/setup/"}).output;
            return 0;
        },
        Options(package));
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    EXPECT_EQ("status=7 setup=", outcome.report);
}

// An ordinary user: through sudo with an askpass program and no terminal;
// with neither a terminal nor askpass, one line and status 1, nothing
// unpacked.
TEST(SetupLauncher, AnOrdinaryUserRelaunchesThroughSudo)
{
    StandInPackage package(kRecordingGantrel);
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream&) {
            if (ZynTest::RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                     "/bin/sh", "setuptest"})
                    .exitStatus != 0)
                return 1;
            // The rule names the packed file by its full path, so sudo lets this user run that one
            // program as root without a password.
            WriteFile("/etc/sudoers.d/setuptest",
                      "setuptest ALL=(root) NOPASSWD: " + package.file + "\n", 0440);
            // With NOPASSWD in force sudo has no password to ask for, so the text this prints is
            // not used. The program is there so that SUDO_ASKPASS can name something that exists.
            WriteFile("/run/askpass", "#!/bin/sh\necho unused\n", 0755);
            return ZynTest::RunProgram({"rm", "-rf", "/var/lib/qov/setup"}).exitStatus;
        },
        [&](std::ostream& report) {
            // setpriv switches to the user's ids and groups and then executes the launcher in its
            // place, so no login shell stands between the test and the launcher.
            const std::vector<std::string> asUser{"/usr/bin/setpriv",  "--reuid=setuptest",
                                                  "--regid=setuptest", "--init-groups",
                                                  package.file,        "-silent=Yes"};
            // The refused run has to come first: ran=0 is read from the absence of the mark, which
            // the relaunch below creates.
            Result refused = RunDetached(asUser, kEnvironment);
            report << "no askpass: status=" << refused.status
                   << " said=" << (refused.output.find("run it with sudo") != std::string::npos)
                   << " ran=" << Exists("/run/gantrel-ran") << "\n";
            std::vector<std::string> environment = kEnvironment;
            environment.push_back("SUDO_ASKPASS=/run/askpass");
            const Result relaunched = RunDetached(asUser, environment);
            // When the script left no mark, the launcher's own output is reported in its place, so
            // that a failed comparison shows the reason.
            report << "askpass: status=" << relaunched.status << "\n"
                   << (Exists("/run/gantrel-ran") ? ReadFile("/run/gantrel-ran")
                                                  : relaunched.output);
            return 0;
        },
        Options(package));
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    const std::vector<std::string> lines = ZynTest::Lines(outcome.report);
    // Two status lines and three from the script: its uid, its path and the one argument.
    ASSERT_EQ(5u, lines.size()) << outcome.report;
    EXPECT_EQ("no askpass: status=1 said=1 ran=0", lines[0]);
    EXPECT_EQ("askpass: status=7", lines[1]);
    EXPECT_EQ("0", lines[2]) << "Gantrel runs as root";
    EXPECT_EQ(0u, lines[3].rfind("/var/lib/qov/setup/run-", 0)) << lines[3];
    EXPECT_EQ("[-silent=Yes]", lines[4]);
}

// Records the display the program was given, as root sees it.
const char kDisplayGantrel[] =
    "#!/bin/sh\n"
    "{ id -u; echo \"DISPLAY=$DISPLAY\"; echo \"XAUTHORITY=$XAUTHORITY\"; }"
    " > /run/gantrel-display\n"
    "exit 0\n";

// The person's display reaches the relaunch through sudo: DISPLAY as given
// and the X authority file resolved before elevation (root's HOME is not the
// person's), from ~/.Xauthority when XAUTHORITY is unset, or from a relative
// XAUTHORITY.
TEST(SetupLauncher, TheSudoRelaunchPassesThePersonsDisplayAndAuthorityFile)
{
    StandInPackage package(kDisplayGantrel);
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream&) {
            if (ZynTest::RunProgram({"/usr/sbin/useradd", "--create-home", "--home-dir",
                                     "/home/setupx", "--shell", "/bin/sh", "setupx"})
                    .exitStatus != 0)
                return 1;
            WriteFile("/etc/sudoers.d/setupx", "setupx ALL=(root) NOPASSWD: " + package.file + "\n",
                      0440);
            WriteFile("/run/askpass", "#!/bin/sh\necho unused\n", 0755);
            // The content is a dummy, which is enough because the script records the name of the
            // authority file and no X server is contacted in this test.
            WriteFile("/home/setupx/.Xauthority", "cookie\n", 0600);
            WriteFile("/home/setupx/other-cookie", "cookie\n", 0600);
            // The files were written by root with mode 0600, so without the change of owner the
            // person could not read their own cookies. The colon after the name sets the group to
            // the person's login group too.
            return ZynTest::RunProgram({"chown", "-R", "setupx:", "/home/setupx"}).exitStatus;
        },
        [&](std::ostream& report) {
            // env -C enters the home directory before it starts the launcher, which is what gives
            // a relative XAUTHORITY its meaning: other-cookie has to arrive as
            // /home/setupx/other-cookie.
            const std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=setupx",
                                                  "--regid=setupx",   "--init-groups",
                                                  "/usr/bin/env",     "-C",
                                                  "/home/setupx",     "--",
                                                  package.file,       "-silent=Yes"};
            // The empty string stands for XAUTHORITY being left out of the environment, not for
            // its being set to an empty value.
            for (const std::string& xauthority : {std::string(), std::string("other-cookie")})
            {
                std::vector<std::string> environment = kEnvironment;
                environment.push_back("SUDO_ASKPASS=/run/askpass");
                environment.push_back("HOME=/home/setupx");
                environment.push_back("DISPLAY=:42");
                if (!xauthority.empty())
                    environment.push_back("XAUTHORITY=" + xauthority);
                ::unlink("/run/gantrel-display");
                const Result result = RunDetached(asUser, environment);
                report << "status=" << result.status << "\n"
                       << (Exists("/run/gantrel-display") ? ReadFile("/run/gantrel-display")
                                                          : result.output);
            }
            return 0;
        },
        Options(package));
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    EXPECT_EQ("status=0\n0\nDISPLAY=:42\nXAUTHORITY=/home/setupx/.Xauthority\n"
              "status=0\n0\nDISPLAY=:42\nXAUTHORITY=/home/setupx/other-cookie\n",
              outcome.report);
}

// The names below a directory ("" when there is none).
std::string Entries(const std::string& path)
{
    // Hidden names are listed as well, and each name is followed by a space. A directory that is
    // empty and one that cannot be opened both give "", so setup= with nothing after it covers
    // either.
    std::string names;
    if (DIR* directory = ::opendir(path.c_str()))
    {
        while (const dirent* entry = ::readdir(directory))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names += std::string(entry->d_name) + " ";
        ::closedir(directory);
    }
    return names;
}

// Waits up to seconds for a process started by StartInSession; its status
// (128 + signal), or -1 when it had to be killed with its process group.
int WaitBounded(pid_t pid, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // With WNOHANG waitpid gives 0 while the process is still running. Past the deadline the
    // negative pid addresses the whole process group, which works because the leader of a new
    // session has its own pid as group id; the second, blocking wait then reaps it.
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // Cannot be mistaken for a real ending, since exit statuses and 128 + signal are not
            // negative.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs argv in a session of its own with exactly environment, bounded; its
// status and its output and errors together.
Result RunBounded(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  int seconds = 120)
{
    const std::string file = "/run/launcher-output";
    // Output goes to a file and not to a pipe, so the program cannot stall on a full pipe while
    // nothing reads it. O_TRUNC drops the text of an earlier run, and a person who could not open
    // this 0600 file still writes through the descriptor opened here.
    const int output = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0)
        throw std::runtime_error("cannot make " + file);
    const pid_t pid = StartInSession(argv, environment, output);
    ::close(output);
    Result result;
    // The file is read after the wait even when the result is -1, so the output of a run that was
    // stopped is still there to report.
    result.status = WaitBounded(pid, seconds);
    result.output = ReadFile(file);
    return result;
}

// The real package, run by a person whose X cookie lies in their
// ~/.Xauthority only, on a server that lets in no one without it (root
// included): the launcher's sudo relaunch opens the wizard there, as root
// from the unpacked bundle, and the person's Cancel ends the run with 237.
// Without a server, or with a stale cookie that XAUTHORITY names, the run
// ends with one line and status 1. Nothing is left below the setup
// directory.
TEST(SetupLauncher, ThePersonsWizardOpensThroughSudoWithTheCookieOnlyInTheirHome)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
    const std::string user = "setupcookie";
    const std::string home = "/home/" + user;
    const std::string package = "/run/package/tarvik-agent-setup";
    OverlayMachine::Options options;
    options.boundPaths = {kPackageDir};
    options.fixedPaths = {"/opt", "/etc/opt", "/etc/qov", "/var/lib/qov", "/run/qov"};
    options.ignoredPaths = {kSetupLog};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream& report) {
            if (ZynTest::RunProgram({"/usr/sbin/useradd", "--create-home", "--home-dir", home,
                                     "--shell", "/bin/sh", user})
                    .exitStatus != 0)
            {
                report << "useradd failed\n";
                return 1;
            }
            // The package where the person can run it, and the rule that lets
            // them run it (and nothing else) as root.
            ::mkdir("/run/package", 0755);
            WriteFile(package, ReadFile(kSingle), 0755);
            WriteFile("/etc/sudoers.d/" + user, user + " ALL=(root) NOPASSWD: " + package + "\n",
                      0440);
            WriteFile("/run/askpass", "#!/bin/sh\necho unused\n", 0755);
            // The syntax check's status becomes the status of the preparation, so a malformed rule
            // stops the test there and does not turn up later as a refusal by sudo.
            return ZynTest::RunProgram(
                       {"/usr/sbin/visudo", "-c", "-q", "-f", "/etc/sudoers.d/" + user})
                .exitStatus;
        },
        [&](std::ostream& report) {
            GantrelTest::XServer x(report, "/run/xvfb-authority");
            const bool serving = GantrelTest::WaitUntil(
                [&] {
                    return x.Client({"/usr/bin/xdotool", "getdisplaygeometry"}).exitStatus == 0;
                },
                30);
            if (!serving)
            {
                report << "the X server takes no client\n";
                return 1;
            }
            // The cookie is in the person's home alone.
            x.AddCookie(home + "/.Xauthority");
            // AddCookie ran as root, so the file is handed to the person, as whom the launcher
            // first reads it.
            ZynTest::RunProgram({"chown", user + ":", home + "/.Xauthority"});
            const std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=" + user,
                                                  "--regid=" + user, "--init-groups"};
            const std::vector<std::string> probe{"/usr/bin/xdotool", "getdisplaygeometry"};
            // These two probes are controls. Root being refused shows that the server does not let
            // it in for its uid alone, and the person being let in shows that their cookie is
            // good; together they tie the root wizard's window to the person's cookie.
            report << "root without the cookie: "
                   << (x.ClientWith({"HOME=/root"}, probe).exitStatus == 0 ? "let in" : "refused")
                   << "\n";
            {
                std::vector<std::string> command = asUser;
                command.insert(command.end(), probe.begin(), probe.end());
                report << "the person: "
                       << (x.ClientWith({"HOME=" + home}, command).exitStatus == 0 ? "let in"
                                                                                   : "refused")
                       << "\n";
            }

            std::vector<std::string> launch = asUser;
            launch.push_back(package);
            // XAUTHORITY is left out on purpose: HOME is the one pointer to the cookie, so the
            // launcher has to find ~/.Xauthority for itself.
            const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + home,
                                                       "USER=" + user, "SUDO_ASKPASS=/run/askpass",
                                                       "DISPLAY=" + x.Display()};

            // The wizard, as the person starts it.
            {
                // Opened here and not through RunBounded, which returns only after the program has
                // ended, while this block has to find the window and press a key in the meantime.
                const int output =
                    ::open("/run/launcher-output", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                const pid_t launcher = StartInSession(launch, environment, output);
                ::close(output);
                const std::string window = x.WaitForWindow("Tarvik Backup Agent Installation");
                long gantrel = 0;
                // Stays 0 when there is no window, and atol also gives 0 for text that is not a
                // number, so the checks for a value above 0 below cover both.
                if (!window.empty())
                    gantrel = std::atol(
                        x.Client({"/usr/bin/xdotool", "getwindowpid", window}).output.c_str());
                const std::string exe = gantrel > 0 ? Exe(gantrel) : std::string();
                // The Uid line of /proc status holds the real, effective, saved and file system
                // uids. Cutting off its first four characters keeps the leading tab, which is why
                // the expected text has a tab before each 0.
                std::string uid;
                if (gantrel > 0)
                    for (const std::string& line :
                         ZynTest::Lines(ReadFile("/proc/" + std::to_string(gantrel) + "/status")))
                        if (line.compare(0, 4, "Uid:") == 0)
                            uid = line.substr(4);
                const std::string run = "/var/lib/qov/setup/run-";
                const std::string program = "/" + kBundleName + "/Contents/MacOS/Gantrel";
                // The name of the run directory differs from run to run, so the path is checked by
                // its beginning and its end. The size is compared before the subtraction, because
                // a shorter path would wrap the unsigned difference and make compare throw.
                report << "window: " << (window.empty() ? "none" : "found") << "\n"
                       << "its program unpacked: "
                       << (exe.compare(0, run.size(), run) == 0 && exe.size() > program.size() &&
                           exe.compare(exe.size() - program.size(), program.size(), program) == 0)
                       << "\n"
                       << "its uids:" << uid << "\n";
                if (!window.empty())
                {
                    GantrelTest::Settle();
                    x.Keys(window, {"alt+c"});
                }
                // Without a window no Cancel was sent and the launcher may not end by itself, so
                // it gets 5 seconds; otherwise it has 120 to close down.
                const int status = WaitBounded(launcher, window.empty() ? 5 : 120);
                // A wizard that outlived its killed launcher: its own
                // process group is root's Gantrel alone.
                if (status == -1 && gantrel > 0)
                    ::kill(-static_cast<pid_t>(gantrel), SIGKILL);
                report << "status=" << status << " setup=" << Entries("/var/lib/qov/setup") << "\n";
                // Added only when something went wrong, since further text would break the exact
                // comparison of the report.
                if (window.empty() || status != 237)
                    report << ReadFile("/run/launcher-output");
            }

            // No server on the display, then a stale cookie that XAUTHORITY
            // names.
            x.AddCookie(home + "/stale-authority", GantrelTest::XServer::RandomCookie());
            ZynTest::RunProgram({"chown", user + ":", home + "/stale-authority"});
            // In the first case the good ~/.Xauthority is still in place, so the missing server is
            // the sole reason to fail. In the second the server is there, and the relative name
            // leads to a file whose random cookie it does not know.
            const struct
            {
                const char* name;
                std::vector<std::string> environment;
            } refused[] = {
                {"no server", {"DISPLAY=:93"}},
                {"a stale cookie", {"DISPLAY=" + x.Display(), "XAUTHORITY=stale-authority"}},
            };
            for (const auto& c : refused)
            {
                std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home, "USER=" + user,
                                             "SUDO_ASKPASS=/run/askpass"};
                env.insert(env.end(), c.environment.begin(), c.environment.end());
                std::vector<std::string> command = asUser;
                // env -C comes after setpriv, so the home directory is entered as the person and
                // stale-authority is resolved against it.
                command.insert(command.end(), {"/usr/bin/env", "-C", home, "--", package});
                const Result result = RunBounded(command, env);
                const auto lines = ZynTest::Lines(result.output);
                report << c.name << ": status=" << result.status << " lines=" << lines.size()
                       << " said=" << (result.output.find("cannot be opened") != std::string::npos)
                       << " setup=" << Entries("/var/lib/qov/setup") << "\n";
                // The output is repeated only if it is not the single expected line, so that a
                // failure shows what was said.
                if (lines.size() != 1)
                    report << result.output;
            }
            return 0;
        },
        options);
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus) << outcome.report;
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    EXPECT_EQ("root without the cookie: refused\n"
              "the person: let in\n"
              "window: found\n"
              "its program unpacked: 1\n"
              "its uids:\t0\t0\t0\t0\n"
              "status=237 setup=\n"
              "no server: status=1 lines=1 said=1 setup=\n"
              "a stale cookie: status=1 lines=1 said=1 setup=\n",
              outcome.report);
    // The agent is not installed, and no run directory is left.
    for (const std::string& line : outcome.changed)
        for (const char* root :
             {"/opt/", "/etc/opt/", "/etc/qov/", "/run/qov/", "/var/lib/qov/setup"})
            EXPECT_NE(0u, line.find(root)) << line;
}

} // namespace
