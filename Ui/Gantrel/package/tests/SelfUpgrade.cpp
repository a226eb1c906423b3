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

// The script lies in the source tree, which is why the machine's options bind TARVIK_SOURCE_DIR
// beside the package directory.
const std::string kStandIn = std::string(TARVIK_SOURCE_DIR) + "/appliance/standin.py";

// Gives one line per regular file, with paths relative to root and in sorted order, so that trees
// at different places compare equal when their files do. Modes, links and empty directories do not
// count. The word "digests" fills the shell's $0 and root arrives as $1, so root needs no quoting
// of its own.
std::string Digests(const std::string& root)
{
    return ZynTest::RunProgram({"sh", "-c",
                                "cd \"$1\" && find . -type f -print0 | sort -z | "
                                "xargs -0 sha256sum",
                                "digests", root})
        .output;
}

struct Case
{
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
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
    const ChangedBundle bundle(false);
    // Makes the sent tree differ from kBundle; otherwise the digests could not tell an upgraded
    // tree from the old one left in place.
    bundle.ChangeLicence();
    if (c.fails)
    {
        std::string ini = ReadFile(bundle.Bundle() + kIniPath);
        // The rule goes in at the newline directly before the [remove] header, so an empty line
        // must stand there: "last rule\n\n[remove]" becomes "last
        // rule\nprocess=start,/bin/false\n\n[remove]". Without the header, find gives npos and
        // insert throws.
        ini.insert(ini.find("\n[remove]"), "process=start,/bin/false\n");
        bundle.Replace(kIniPath, ini);
    }
    // Packed only after the last change to the bundle, so that the package carries the licence
    // and, in the failing case, the extra rule.
    const std::string package = bundle.Pack();
    // A failing package must be rolled back to the files of kBundle; the other must leave exactly
    // the changed bundle's files.
    const std::string expectedTree = Digests(c.fails ? kBundle : bundle.Bundle());
    const int port = ZynTest::FreePort();
    const std::string standIn = "/run/appliance";
    const std::vector<std::string> peer{ZynTest::PythonProgram(), kStandIn};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream& report) {
            PrepareAgentPort(port);
            const Result installed =
                RunDetached({kSingle, "-silent=Yes", "-install=Yes"}, kSystemEnvironment);
            // The pair, upgrade and call commands are all given this copy. The target must not
            // exist yet, or cp would put the copy inside it, as /run/appliance/appliance.
            ZynTest::RunProgram({"cp", "-a", kPackageDir + "/appliance", standIn});
            const bool listening = WaitForAgentListening(port);
            std::vector<std::string> pair = peer;
            pair.insert(pair.end(), {"pair", "--port", std::to_string(port), standIn});
            const Result paired = RunDetached(pair, kSystemEnvironment);
            report << "install=" << installed.status << " listening=" << listening
                   << " pair=" << paired.status << "\n";
            if (paired.status != 0)
                report << paired.output;
            // Listening does not decide the status here, but a 0 still fails the comparison of the
            // whole report at the end.
            return installed.status == 0 && paired.status == 0 ? 0 : 1;
        },
        [&](std::ostream& report) {
            const long before = AgentPid(1);
            // Only text past this size is searched later, so that messages from the installation
            // in the prepare step are not taken for the upgrade's.
            const size_t logBefore = Exists(kSetupLog) ? ReadFile(kSetupLog).size() : 0;
            std::vector<std::string> upgrade = peer;
            upgrade.insert(upgrade.end(),
                           {"upgrade", "--port", std::to_string(port), standIn, package});
            const Result sent = RunDetached(upgrade, kSystemEnvironment);
            report << "sent=" << sent.status << "\n";
            // The setup program stops the agent and starts it again.
            long after = 0;
            // Running into this limit is no error by itself: the loop just ends, and the zeros
            // reported below fail the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
            std::string log;
            while (std::chrono::steady_clock::now() < deadline)
            {
                log = Exists(kSetupLog) ? ReadFile(kSetupLog) : std::string();
                // With 4000 bytes before and 5200 now, the last 1200 are searched. The size check
                // matters because substr throws when the start lies beyond the end.
                log = log.size() > logBefore ? log.substr(logBefore) : std::string();
                after = AgentPid(1);
                // Both signs are needed: another process id shows the restart, the closing message
                // that the setup program has come to its end. Either message ends the wait, so a
                // wrong outcome is reported at once and not after 180 seconds; which one came is
                // checked below.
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
            // A new process may not take calls yet, so up to 100 attempts are made, with 200 ms
            // after each failed one, about 20 seconds of pauses in all.
            for (int attempt = 0; attempt < 100; ++attempt)
            {
                answered = RunDetached(call, kSystemEnvironment);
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
    // One text serves both cases, because the expected tree and the message looked for were
    // already chosen by c.fails.
    EXPECT_EQ("install=0 listening=1 pair=0\n"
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
