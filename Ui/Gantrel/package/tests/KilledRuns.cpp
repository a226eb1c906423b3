// A setup run killed (SIGKILL) at a copy of an install, an upgrade and a
// removal of the built package, in the overlay machine: the run waits after
// the copy (or the deletion, in a removal) holding its backups, and is killed
// there. The next complete run, from the built bundle, recovers the killed
// run from its journal (and logs it), then ends with status 0 and leaves the
// tree of a clean run: the installed bundle byte for byte the package's, the
// service definition and config.ini's install control as a clean run leaves
// them, no backup and no journal anywhere.
//
// Every copy is swept in the optimised build; the sanitizer builds, where a
// run takes many seconds, take the first, the last and every fourth.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "PackageTest.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/OverlayMachine.h"
#include "zovIzizod/Util/YServiceManager.h"

namespace
{
using namespace PackageTest;
using ZynTest::OverlayMachine;

const std::string kArrived = "/run/killed-run-arrived";
const std::string kHold = "/run/killed-run-hold";
const std::string kJournal = "/var/lib/qov/setup.journal";

enum class Sweep
{
    Install,
    Upgrade,
    Remove
};

struct Position
{
    Sweep sweep;
    // The index of the copy (or deletion) in its section's rules.
    size_t rule;
};

const char* SweepName(Sweep sweep)
{
    return sweep == Sweep::Install ? "Install" : sweep == Sweep::Upgrade ? "Upgrade" : "Remove";
}

void PrintTo(const Position& position, std::ostream* out)
{
    *out << SweepName(position.sweep) << "/" << position.rule;
}

std::string Name(const ::testing::TestParamInfo<Position>& info)
{
    return std::string(SweepName(info.param.sweep)) + "AtRule" + std::to_string(info.param.rule);
}

std::string Tree(const std::string& root)
{
    std::string text;
    for (const auto& entry : TreeEntries(root))
        text += entry.first + ": " + entry.second + "\n";
    return text;
}

std::string InstallControl()
{
    return ZynTest::RunPython("import configparser, sys\n"
                              "c = configparser.ConfigParser()\n"
                              "c.read(sys.argv[1])\n"
                              "s = c['installControl']\n"
                              "print(s['installedVersion'], s.get('buildNumber', '-'))\n",
                              "", {kConfigDir + "/config.ini"});
}

// The service definition a run of the package writes.
std::string Definition()
{
    return Backup::Util::YServiceManager::MakeDefinition("Tarvik Backup Agent", "root",
                                                         kInstalled + "/Contents/MacOS/Tollimer");
}

// What a run leaves that the sweep compares: the installed bundle, the
// service definition and config.ini's install control.
std::string Installed()
{
    return "bundle:\n" + Tree(kInstalled) + "definition: " + ZynTest::DescribeEntry(kDefinition) +
           "\ninstallControl: " + InstallControl();
}

// The built install.ini with a pause after rule `after` of section: a mark
// that the run got there, then a wait for the hold's lock.
std::string IniWithPause(const std::string& section, size_t after)
{
    std::string text;
    bool inside = false;
    size_t index = 0;
    for (const std::string& line : ZynTest::Lines(ReadFile(kBundle + kIniPath)))
    {
        text += line + "\n";
        if (!line.empty() && line[0] == '[')
        {
            inside = line == "[" + section + "]";
            continue;
        }
        if (inside && !line.empty() && line[0] != ';' && index++ == after)
            text += "process=start,/usr/bin/touch " + kArrived + "\nprocess=start,/usr/bin/flock " +
                    kHold + " /bin/true\n";
    }
    return text;
}

// Starts argv detached (a new session, output to /dev/null); its pid.
pid_t StartDetached(const std::vector<std::string>& argv)
{
    return StartInSession(argv, kSystemEnvironment);
}

// The run of gantrel killed once it has passed the pause; what it came to.
std::string KillAtThePause(const std::string& gantrel, const char* mode)
{
    const int hold = ::open(kHold.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (hold < 0 || ::flock(hold, LOCK_EX) != 0)
        return "cannot hold " + kHold;
    const pid_t run = StartDetached({gantrel, "-silent=Yes", mode});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    int status = 0;
    std::string what = "killed";
    while (!Exists(kArrived))
    {
        if (::waitpid(run, &status, WNOHANG) == run)
        {
            ::close(hold);
            return "ended before the pause with " + std::to_string(status);
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            what = "not at the pause in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(run, SIGKILL);
    while (::waitpid(run, &status, 0) < 0 && errno == EINTR)
    {
    }
    ::close(hold);
    ::unlink(kArrived.c_str());
    return what;
}

// The copies of [install] (deletions of [remove]) and the positions the
// sweeps take of them.
std::vector<size_t> Rules(Sweep sweep)
{
    const bool remove = sweep == Sweep::Remove;
    const std::vector<std::string> rules = SectionRules(remove ? "remove" : "install");
    std::vector<size_t> chosen;
    for (size_t i = 0; i < rules.size(); ++i)
        if (rules[i].rfind(remove ? "file=delete," : "file=copy,", 0) == 0)
            chosen.push_back(i);
    return chosen;
}

std::vector<Position> Positions(Sweep sweep)
{
    const std::vector<size_t> rules = Rules(sweep);
    std::vector<Position> positions;
    for (size_t i = 0; i < rules.size(); ++i)
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (i != 0 && i + 1 != rules.size() && i % 4 != 0)
            continue;
#endif
        positions.push_back({sweep, rules[i]});
    }
    return positions;
}

class KilledAtACopy : public ::testing::TestWithParam<Position>
{
};

TEST_P(KilledAtACopy, TheNextRunRecoversAndLeavesTheTreeOfACleanRun)
{
    const Position position = GetParam();
    const bool remove = position.sweep == Sweep::Remove;
    const char* mode = remove ? "-remove=Yes" : "-install=Yes";
    // The package of the complete run (the next build, for an upgrade) and
    // the same with the pause, for the killed run.
    const ChangedBundle next(true);
    const ChangedBundle paused(true);
    if (position.sweep == Sweep::Upgrade)
    {
        next.ChangeLicence();
        paused.ChangeLicence();
    }
    paused.Replace(kIniPath, IniWithPause(remove ? "remove" : "install", position.rule));
    const std::string complete =
        position.sweep == Sweep::Upgrade ? next.Gantrel() : kBundle + "/Contents/MacOS/Gantrel";
    const int port = ZynTest::FreePort();

    OverlayMachine::Options options;
    options.boundPaths = {kPackageDir};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream& report) {
            if (PrepareAgentPort(port) != 0)
                return 1;
            if (position.sweep == Sweep::Install)
                return 0;
            const Result installed =
                RunDetached({kBundle + "/Contents/MacOS/Gantrel", "-silent=Yes", "-install=Yes"},
                            kSystemEnvironment);
            if (installed.status != 0)
            {
                report << "prepare: " << installed.status << " " << installed.output;
                return 1;
            }
            WaitForKeyPair();
            if (position.sweep == Sweep::Upgrade)
                MarkInstalledAsOlderBuild();
            return 0;
        },
        [&](std::ostream& report) {
            report << "killed run: " << KillAtThePause(paused.Gantrel(), mode) << "\n";
            report << "journal left: " << Exists(kJournal) << "\n";
            const Result result = RunDetached({complete, "-silent=Yes", mode}, kSystemEnvironment);
            report << "complete run: " << result.status << "\n";
            if (result.status != 0)
                report << result.output;
            report << "journal after: " << Exists(kJournal) << "\n";
            const std::string log = Exists(kSetupLog) ? ReadFile(kSetupLog) : std::string();
            report << "recovery logged: "
                   << (log.find("Recovered the interrupted run") != std::string::npos) << "\n";
            report << Installed();
            if (!remove)
                report << "definition text: " << (ReadFile(kDefinition) == Definition()) << "\n";
            return 0;
        },
        options);
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus) << outcome.report;

    // The clean run's tree: the package's bundle, the definition and
    // install control a run of it writes.
    std::string expected = "killed run: killed\njournal left: 1\ncomplete run: 0\n"
                           "journal after: 0\nrecovery logged: 1\n";
    if (remove)
    {
        expected += "bundle:\n.: absent\ndefinition: absent\ninstallControl: unknown 300021\n";
        EXPECT_EQ(expected, outcome.report);
    }
    else
    {
        expected += "bundle:\n" + Tree(position.sweep == Sweep::Upgrade ? next.Bundle() : kBundle);
        EXPECT_EQ(expected, outcome.report.substr(0, outcome.report.find("definition: ")));
        EXPECT_NE(std::string::npos, outcome.report.find("definition: file mode=0644 owner=0:0"))
            << outcome.report;
        EXPECT_NE(std::string::npos, outcome.report.find("installControl: 6.6.04-rel 300021\n"
                                                         "definition text: 1\n"))
            << outcome.report;
    }
    EXPECT_TRUE(outcome.leftovers.empty()) << ::testing::PrintToString(outcome.leftovers);
}

INSTANTIATE_TEST_SUITE_P(Install, KilledAtACopy, ::testing::ValuesIn(Positions(Sweep::Install)),
                         Name);
INSTANTIATE_TEST_SUITE_P(Upgrade, KilledAtACopy, ::testing::ValuesIn(Positions(Sweep::Upgrade)),
                         Name);
INSTANTIATE_TEST_SUITE_P(Remove, KilledAtACopy, ::testing::ValuesIn(Positions(Sweep::Remove)),
                         Name);

} // namespace
