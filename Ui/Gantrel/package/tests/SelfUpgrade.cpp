// The self-upgrade end to end in the overlay machine: the installed agent,
// paired with the appliance stand-in, receives a changed package through
// "agent_tool_upgrade_start"/"_data"/"_end", starts it detached, is stopped
// by it and comes back from the new files; a package that fails at its last
// rule leaves the old tree and the old agent answering again.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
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
const std::string kPidFile = "/run/qov/com.tarvik.backup.tollimer.pid";
const std::string kIniPath = "/Contents/Resources/ConfigTemplates/install.ini";
const std::string kSetupLog = "/tmp/Tarvik Backup Agent Setup Log.txt";
const std::string kStandIn = std::string(TARVIK_SOURCE_DIR) + "/appliance/standin.py";
const std::vector<std::string> kEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

std::string Digests(const std::string& root)
{
    return ZynTest::RunProgram({"sh", "-c",
                                "cd \"$1\" && find . -type f -print0 | sort -z | "
                                "xargs -0 sha256sum",
                                "digests", root})
        .output;
}

long AgentPid()
{
    const Result status = RunDetached(
        {"/usr/sbin/start-stop-daemon", "--status", "--pidfile", kPidFile}, kEnvironment);
    if (status.status != 0)
        return 0;
    return std::stol("0" + ZynTest::Lines(ReadFile(kPidFile)).at(0));
}

// A changed package beside the built one: another licence, and optionally a
// failing rule at the end of [install].
class ChangedPackage
{
public:
    explicit ChangedPackage(bool failAtTheEnd)
    {
        std::string pattern = kPackageDir + "/upgrade-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        ::chmod(m_dir.c_str(), 0755);
        m_bundle = m_dir + "/" + kBundleName;
        if (ZynTest::RunProgram({"cp", "-a", kBundle, m_bundle}).exitStatus != 0)
            throw std::runtime_error("cp -a failed");
        WriteFile(m_bundle + "/Contents/Resources/resource/license_eng.htm",
                  "<html><body><p>The licence of the next build.</p></body></html>\n");
        if (failAtTheEnd)
        {
            std::string ini = ReadFile(m_bundle + kIniPath);
            const size_t removeSection = ini.find("\n[remove]");
            ini.insert(removeSection, "process=start,/bin/false\n");
            WriteFile(m_bundle + kIniPath, ini);
        }
        Pack(m_bundle, m_dir);
    }
    ~ChangedPackage() { ZynTest::RunProgram({"rm", "-rf", m_dir}); }
    std::string File() const { return m_dir + "/tarvik-agent-setup"; }
    std::string Bundle() const { return m_bundle; }

private:
    std::string m_dir;
    std::string m_bundle;
};

struct Case
{
    const char* name;
    bool fails;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class SelfUpgradeThroughTheApplianceStandIn : public ::testing::TestWithParam<Case>
{
};

TEST_P(SelfUpgradeThroughTheApplianceStandIn, EndsWithAnAgentThatAnswers)
{
    if (!Exists(kPackageDir + "/appliance/appliance.crt"))
        GTEST_SKIP() << "the package trusts another authority than the stand-in's";
    const Case c = GetParam();
    const ChangedPackage package(c.fails);
    const std::string expectedTree = Digests(c.fails ? kBundle : package.Bundle());
    const int port = ZynTest::FreePort();
    const std::string standIn = "/run/appliance";
    const std::vector<std::string> peer{ZynTest::PythonProgram(), kStandIn};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream& report) {
            ZynTest::RunProgram({"mkdir", "-p", kConfigDir});
            WriteFile(kConfigDir + "/config.ini",
                      "[configuration]\nport=" + std::to_string(port) + "\n");
            const Result installed =
                RunDetached({kSingle, "-silent=Yes", "-install=Yes"}, kEnvironment);
            ZynTest::RunProgram({"cp", "-a", kPackageDir + "/appliance", standIn});
            for (int attempt = 0; attempt < 400 && !Exists(kConfigDir + "/noauth_ecdsa.key");
                 ++attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::vector<std::string> pair = peer;
            pair.insert(pair.end(), {"pair", "--port", std::to_string(port), standIn});
            const Result paired = RunDetached(pair, kEnvironment);
            report << "install=" << installed.status << " pair=" << paired.status << "\n";
            return installed.status == 0 && paired.status == 0 ? 0 : 1;
        },
        [&](std::ostream& report) {
            const long before = AgentPid();
            const size_t logBefore = Exists(kSetupLog) ? ReadFile(kSetupLog).size() : 0;
            std::vector<std::string> upgrade = peer;
            upgrade.insert(upgrade.end(),
                           {"upgrade", "--port", std::to_string(port), standIn, package.File()});
            const Result sent = RunDetached(upgrade, kEnvironment);
            report << "sent=" << sent.status << "\n";
            // The setup program stops the agent and starts it again.
            long after = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
            std::string log;
            while (std::chrono::steady_clock::now() < deadline)
            {
                log = Exists(kSetupLog) ? ReadFile(kSetupLog) : std::string();
                log = log.size() > logBefore ? log.substr(logBefore) : std::string();
                after = AgentPid();
                if (after != 0 && after != before &&
                    (log.find("Installer completed without error") != std::string::npos ||
                     log.find("Install failed") != std::string::npos))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            report << "new agent=" << (after != 0 && after != before) << "\n"
                   << "tree as expected=" << (Digests(kInstalled) == expectedTree) << "\n"
                   << "log ends="
                   << (log.find(c.fails ? "Install failed" : "Installer completed without error") !=
                       std::string::npos)
                   << "\n";
            std::vector<std::string> call = peer;
            call.insert(call.end(),
                        {"call", "--port", std::to_string(port), standIn, "agent_version"});
            Result answered;
            for (int attempt = 0; attempt < 100; ++attempt)
            {
                answered = RunDetached(call, kEnvironment);
                if (answered.status == 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            report << "answers=" << (answered.status == 0) << "\n";
            return 0;
        },
        [] {
            OverlayMachine::Options options;
            options.boundPaths = {kPackageDir, TARVIK_SOURCE_DIR};
            return options;
        }());
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus) << outcome.report;
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    EXPECT_EQ("install=0 pair=0\n"
              "sent=0\n"
              "new agent=1\n"
              "tree as expected=1\n"
              "log ends=1\n"
              "answers=1\n",
              outcome.report);
}

INSTANTIATE_TEST_SUITE_P(Packages, SelfUpgradeThroughTheApplianceStandIn,
                         ::testing::Values(Case{"Changed", false},
                                           Case{"FailingAtItsLastRule", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
