// Roll-back at every position: the built bundle's install.ini with a failing
// rule ("process=start,/bin/false") after one rule in turn, run by Gantrel
// from the bundle in the overlay machine, for a fresh install, a removal and
// an upgrade over an older installed tree whose agent runs. Each must end
// with status 175 and leave the machine as it was, but for the setup log,
// the start-up's database directory and what a running agent writes itself.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "PackageTest.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/OverlayMachine.h"

namespace
{
using namespace PackageTest;
using ZynTest::OverlayMachine;

const std::string kInstalled = "/opt/Tarvik Backup Agent.app";
const std::string kConfigDir = "/etc/opt/Tarvik Backup Agent/config";
const std::string kService = "com.tarvik.backup.tollimer";
const std::string kPidFile = "/run/qov/" + kService + ".pid";
const std::string kIniPath = "/Contents/Resources/ConfigTemplates/install.ini";
const std::string kFailing = "process=start,/bin/false";
const std::vector<std::string> kEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// The rule lines of a section of the built install.ini.
std::vector<std::string> SectionRules(const std::string& section)
{
    std::vector<std::string> rules;
    bool inside = false;
    for (const std::string& line : ZynTest::Lines(ReadFile(kBundle + kIniPath)))
    {
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[')
            inside = line == "[" + section + "]";
        else if (inside)
            rules.push_back(line);
    }
    return rules;
}

// install.ini with the failing rule after rule `after` of section.
std::string IniWithFailure(const std::string& section, size_t after)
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
            text += kFailing + "\n";
    }
    return text;
}

// A bundle beside the built one (in the build tree, bound into the machine):
// the built files linked, install.ini with the failure, and for an upgrade a
// licence of other content.
class SweepBundle
{
public:
    SweepBundle(const std::string& ini, bool changedFiles)
    {
        std::string pattern = kPackageDir + "/sweep-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        ::chmod(m_dir.c_str(), 0755);
        m_bundle = m_dir + "/" + kBundleName;
        if (ZynTest::RunProgram({"cp", "-al", kBundle, m_bundle}).exitStatus != 0)
            throw std::runtime_error("cp -al failed");
        ::unlink((m_bundle + kIniPath).c_str());
        WriteFile(m_bundle + kIniPath, ini);
        if (changedFiles)
        {
            const std::string licence = m_bundle + "/Contents/Resources/resource/license_eng.htm";
            ::unlink(licence.c_str());
            WriteFile(licence, "<html><body><p>A newer licence.</p></body></html>\n");
        }
    }
    ~SweepBundle() { ZynTest::RunProgram({"rm", "-rf", m_dir}); }
    std::string Gantrel() const { return m_bundle + "/Contents/MacOS/Gantrel"; }

private:
    std::string m_dir;
    std::string m_bundle;
};

std::string Exe(long pid)
{
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The program the agent's service runs, once it runs; empty when it does not.
std::string RunningAgent()
{
    for (int attempt = 0; attempt < 600; ++attempt)
    {
        const Result status = RunDetached(
            {"/usr/sbin/start-stop-daemon", "--status", "--pidfile", kPidFile}, kEnvironment);
        if (status.status == 0)
            return Exe(std::stol("0" + ZynTest::Lines(ReadFile(kPidFile)).at(0)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::string();
}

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

class RollbackAtEveryRule : public ::testing::TestWithParam<Position>
{
};

TEST_P(RollbackAtEveryRule, LeavesTheMachineAsItWas)
{
    const Position position = GetParam();
    const bool remove = position.sweep == Sweep::Remove;
    const SweepBundle bundle(IniWithFailure(remove ? "remove" : "install", position.after),
                             position.sweep == Sweep::Upgrade);
    const bool agentBefore = position.sweep != Sweep::Install;
    const int port = ZynTest::FreePort();

    OverlayMachine::Options options;
    options.boundPaths = {kPackageDir};
    options.fixedPaths = {"/opt", "/etc/opt", "/etc/qov", "/run/qov", "/var/lib/qov"};
    options.ignoredPaths = {"/tmp/Tarvik Backup Agent Setup Log.txt", "/var/lib/qov/database",
                            kPidFile, "/var/log/kvtrace.txt"};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream& report) {
            if (!agentBefore)
                return 0;
            // A port of its own: agents of other machines share the network.
            if (ZynTest::RunProgram({"mkdir", "-p", kConfigDir}).exitStatus != 0)
                return 1;
            WriteFile(kConfigDir + "/config.ini",
                      "[configuration]\nport=" + std::to_string(port) + "\n");
            // The built package installed, its agent running; for an upgrade
            // the installed build is an older one.
            const Result installed = RunDetached(
                {kBundle + "/Contents/MacOS/Gantrel", "-silent=Yes", "-install=Yes"}, kEnvironment);
            if (installed.status != 0 || RunningAgent().empty())
            {
                report << "prepare: " << installed.status << " " << installed.output;
                return 1;
            }
            // The agent writes its key pair at its first start.
            for (int attempt = 0; attempt < 400 && !Exists(kConfigDir + "/noauth_ecdsa.key");
                 ++attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (position.sweep == Sweep::Upgrade)
                ZynTest::RunPython("import re, sys\n"
                                   "p = sys.argv[1]\n"
                                   "t = open(p).read()\n"
                                   "open(p, 'w').write(re.sub(r'(?m)^(buildNumber\\s*=\\s*)300021',"
                                   " r'\\g<1>300020', t))\n",
                                   "", {kConfigDir + "/config.ini"});
            return 0;
        },
        [&](std::ostream& report) {
            const Result result = RunDetached(
                {bundle.Gantrel(), "-silent=Yes", remove ? "-remove=Yes" : "-install=Yes"},
                kEnvironment);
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

} // namespace
