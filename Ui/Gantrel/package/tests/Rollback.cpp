// Roll-back at every position: the built bundle's install.ini with a failing
// rule ("process=start,/bin/false") after one rule in turn, run by Gantrel
// from the bundle in the overlay machine, for a fresh install, a removal and
// an upgrade over an older installed tree whose agent runs. Each must end
// with status 175 and leave the machine as it was, but for the setup log,
// the start-up's database directory and what a running agent writes itself.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "PackageTest.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/OverlayMachine.h"

namespace
{
using namespace PackageTest;
using ZynTest::OverlayMachine;

enum class Sweep
{
    Install,
    Remove,
    Upgrade
};

struct Position
{
    Sweep sweep;
    size_t after;
};

void PrintTo(const Position& position, std::ostream* out)
{
    *out << static_cast<int>(position.sweep) << "/" << position.after;
}

std::string Name(const ::testing::TestParamInfo<Position>& info)
{
    const char* sweep = info.param.sweep == Sweep::Install  ? "Install"
                        : info.param.sweep == Sweep::Remove ? "Remove"
                                                            : "Upgrade";
    return std::string(sweep) + "AfterRule" + std::to_string(info.param.after);
}

// The program the agent's service runs, once it runs; empty when it does not.
std::string RunningAgent()
{
    const long pid = AgentPid();
    return pid != 0 ? Exe(pid) : std::string();
}

class RollbackAtEveryRule : public ::testing::TestWithParam<Position>
{
};

TEST_P(RollbackAtEveryRule, LeavesTheMachineAsItWas)
{
    const Position position = GetParam();
    const bool remove = position.sweep == Sweep::Remove;
    const ChangedBundle bundle(true);
    bundle.Replace(kIniPath, IniWithFailure(remove ? "remove" : "install", position.after));
    if (position.sweep == Sweep::Upgrade)
        bundle.ChangeLicence();
    const bool agentBefore = position.sweep != Sweep::Install;
    const int port = ZynTest::FreePort();

    OverlayMachine::Options options;
    options.boundPaths = {kPackageDir};
    options.fixedPaths = {"/opt", "/etc/opt", "/etc/qov", "/run/qov", "/var/lib/qov"};
    options.ignoredPaths = {kSetupLog, "/var/lib/qov/database", kPidFile, "/var/log/kvtrace.txt"};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream& report) {
            if (MakeStateDirectory(report) != 0)
                return 1;
            if (!agentBefore)
                return 0;
            if (PrepareAgentPort(port) != 0)
                return 1;
            // The built package installed, its agent running; for an upgrade
            // the installed build is an older one.
            const Result installed =
                RunDetached({kBundle + "/Contents/MacOS/Gantrel", "-silent=Yes", "-install=Yes"},
                            kSystemEnvironment);
            if (installed.status != 0 || RunningAgent().empty())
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
            const Result result = RunDetached(
                {bundle.Gantrel(), "-silent=Yes", remove ? "-remove=Yes" : "-install=Yes"},
                kSystemEnvironment);
            report << "status=" << result.status << "\n";
            if (agentBefore)
                report << "agent=" << RunningAgent() << "\n";
            return 0;
        },
        options);
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus) << outcome.report;
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    EXPECT_EQ("status=175\n" + (agentBefore ? "agent=" + kInstalled + "/Contents/MacOS/Tollimer\n"
                                            : std::string()),
              outcome.report);
    EXPECT_TRUE(outcome.changed.empty()) << ::testing::PrintToString(outcome.changed);
    EXPECT_TRUE(outcome.leftovers.empty()) << ::testing::PrintToString(outcome.leftovers);
}

std::vector<Position> Positions(Sweep sweep)
{
    std::vector<Position> positions;
    const std::vector<std::string> rules =
        SectionRules(sweep == Sweep::Remove ? "remove" : "install");
    if (sweep != Sweep::Upgrade)
    {
        for (size_t i = 0; i < rules.size(); ++i)
            positions.push_back({sweep, i});
        return positions;
    }
    // The upgrade at the first and the last rule of each type (the whole
    // sweep runs under tools/bench).
    std::map<std::string, std::pair<size_t, size_t>> bounds;
    for (size_t i = 0; i < rules.size(); ++i)
    {
        const std::string type = rules[i].substr(0, rules[i].find('='));
        if (bounds.count(type) == 0)
            bounds[type] = {i, i};
        bounds[type].second = i;
    }
    std::set<size_t> chosen;
    for (const auto& bound : bounds)
        chosen.insert({bound.second.first, bound.second.second});
    for (const size_t i : chosen)
        positions.push_back({sweep, i});
    return positions;
}

INSTANTIATE_TEST_SUITE_P(Install, RollbackAtEveryRule,
                         ::testing::ValuesIn(Positions(Sweep::Install)), Name);
INSTANTIATE_TEST_SUITE_P(Remove, RollbackAtEveryRule, ::testing::ValuesIn(Positions(Sweep::Remove)),
                         Name);
INSTANTIATE_TEST_SUITE_P(Upgrade, RollbackAtEveryRule,
                         ::testing::ValuesIn(Positions(Sweep::Upgrade)), Name);

// Out of room at a copy of a fresh install (the first, one in the middle and
// the last; tools/bench runs every copy), at the service definition and at
// config.ini: the machine's upper layer is limited to what the writes before
// it take and half of its own pages (PackageTest.h's RoomPositions). The
// setup log lies on a file system of its own here, so that its growth does
// not move the point where room runs out; RunningOutOfRoomWithTheSetupLog
// shares it.
std::string RoomName(const ::testing::TestParamInfo<RoomPosition>& info)
{
    std::string name = "At";
    for (const char c : info.param.name)
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
    return name;
}

std::vector<RoomPosition> ChosenRoomPositions()
{
    const std::vector<RoomPosition> all = RoomPositions();
    std::vector<RoomPosition> chosen;
    const size_t copies = CopyCount(all);
    for (size_t i = 0; i < all.size(); ++i)
        if (i >= copies || i == 0 || i == copies / 2 || i + 1 == copies)
            chosen.push_back(all[i]);
    return chosen;
}

class RunningOutOfRoom : public ::testing::TestWithParam<RoomPosition>
{
};

TEST_P(RunningOutOfRoom, LeavesTheMachineAsItWas)
{
    const auto outcome = RunOutOfRoom(GetParam());
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus) << outcome.report;
    EXPECT_EQ(kOutOfRoom, outcome.report);
    EXPECT_TRUE(outcome.changed.empty()) << ::testing::PrintToString(outcome.changed);
    EXPECT_TRUE(outcome.leftovers.empty()) << ::testing::PrintToString(outcome.leftovers);
}

INSTANTIATE_TEST_SUITE_P(FreshInstall, RunningOutOfRoom, ::testing::ValuesIn(ChosenRoomPositions()),
                         RoomName);

// The setup log on the limited layer too (it grows to about six pages): room
// for every copy and no or a few pages more, so that room runs out at a copy,
// the service definition or config.ini, wherever the log's growth leaves it.
class RunningOutOfRoomWithTheSetupLog : public ::testing::TestWithParam<int>
{
};

TEST_P(RunningOutOfRoomWithTheSetupLog, LeavesTheMachineAsItWas)
{
    const unsigned long long all = RoomPositions()[CopyCount(RoomPositions())].before;
    const auto outcome = OverlayMachine::Run(
        MakeStateDirectory,
        [&](std::ostream& report) {
            TakeAPage(report);
            const Result result =
                RunDetached({kBundle + "/Contents/MacOS/Gantrel", "-silent=Yes", "-install=Yes"},
                            kSystemEnvironment);
            report << "status=" << result.status << "\n";
            const std::string log = Exists(kSetupLog) ? ReadFile(kSetupLog) : std::string();
            const size_t failed = log.find("Failed to execute rule '");
            if (failed != std::string::npos)
                report << log.substr(failed, log.find('\n', failed) - failed) << "\n";
            return 0;
        },
        FreshInstallOptions(kPage + all + static_cast<unsigned long long>(GetParam()) * kPage));
    ASSERT_EQ("", outcome.setupError);
    EXPECT_EQ(kOutOfRoom, outcome.report.substr(0, outcome.report.find('\n') + 1))
        << outcome.report;
    EXPECT_NE(std::string::npos, outcome.report.find("No space left")) << outcome.report;
    EXPECT_TRUE(outcome.changed.empty()) << ::testing::PrintToString(outcome.changed);
    EXPECT_TRUE(outcome.leftovers.empty()) << ::testing::PrintToString(outcome.leftovers);
}

INSTANTIATE_TEST_SUITE_P(FreshInstall, RunningOutOfRoomWithTheSetupLog, ::testing::Values(0, 3));

} // namespace
