// The built package installed, repaired and removed in the overlay machine,
// with the agent running as a service of the pid-file backend (no systemd
// runs in the machine).
#include <dirent.h>
#include <signal.h>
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

// Gives the entries below root as a map from path to a description. The tests compare such maps
// whole, so an entry added, missing or described differently makes two trees unequal.
std::map<std::string, std::string> Tree(const std::string& root)
{
    return TreeEntries(root);
}

// The text is what Python's print wrote, for example "6.6.04-rel 300021" with its newline, so the
// report lines that end with this call add no newline of their own. configparser passes over a
// file it cannot read, and the lookup of the section then raises.
std::string InstallControl()
{
    return ZynTest::RunPython("import configparser, sys\n"
                              "c = configparser.ConfigParser()\n"
                              "c.read(sys.argv[1])\n"
                              "s = c['installControl']\n"
                              "print(s['installedVersion'], s['buildNumber'])\n",
                              "", {kConfigDir + "/config.ini"});
}

// A TLS handshake with the agent as an appliance of the package's authority
// would make it, on the agent's curve.
bool AcceptsTls(int port)
{
    // The agent may not be listening yet when setup returns, so a failed handshake is tried again:
    // 100 attempts with 100 ms between them, about ten seconds plus the time the handshakes take.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        // With -groups only secp521r1 is offered for the key exchange, so an agent that does not
        // take that curve fails here.
        const Result result = RunDetached(
            {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
             "-cert", kAppliance + "/appliance.crt", "-key", kAppliance + "/appliance.key",
             "-groups", "secp521r1", "-brief"},
            kSystemEnvironment);
        // With -brief openssl prints this line once the handshake is complete; the text decides,
        // not the exit status.
        if (result.output.find("CONNECTION ESTABLISHED") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

OverlayMachine::Options MachineOptions()
{
    OverlayMachine::Options options;
    options.boundPaths = {kPackageDir};
    return options;
}

TEST(SetupPackageInstall, FreshInstallStartsTheAgent)
{
    // The handshake below needs this certificate and its key. The removal test makes no handshake
    // and so runs without them.
    if (!Exists(kAppliance + "/appliance.crt"))
        GTEST_SKIP() << "the package trusts another authority than the stand-in's";
    const int port = ZynTest::FreePort();
    // The body asserts nothing itself: it writes its findings as text, with bools as 0 or 1, and
    // the whole report is compared after the machine has ended.
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream&) { return PrepareAgentPort(port); },
        [&](std::ostream& report) {
            const Result installed =
                RunDetached({kSingle, "-silent=Yes", "-install=Yes"}, kSystemEnvironment);
            report << "install: status=" << installed.status << "\n";
            // Only a failed install adds its output and the setup log, so the mismatch shows the
            // reason while a good run keeps the exact expected text.
            if (installed.status != 0)
                report << installed.output
                       << ZynTest::RunProgram({"cat", "/tmp/Tarvik Backup Agent Setup Log.txt"})
                              .output;
            report << "same tree=" << (Tree(kInstalled) == Tree(kBundle)) << "\n";
            report << "installControl=" << InstallControl();
            // This checks the unit file without a running systemd, which the machine does not
            // have.
            const ZynTest::ProgramResult verify =
                ZynTest::RunProgram({"systemd-analyze", "verify", kDefinition});
            report << "definition verifies=" << (verify.exitStatus == 0) << "\n";
            const long pid = AgentPid();
            report << "agent=" << Exe(pid) << "\n";
            report << "log=" << Exists("/var/log/kvtrace.txt") << "\n";
            report << "tls=" << AcceptsTls(port) << "\n";
            // The launcher removes its run directory and then the setup directory, if it made that
            // one and it is empty. A 0 here shows that both are gone.
            report << "launcher left=" << Exists("/var/lib/qov/setup") << "\n";

            // The same file again repairs.
            const auto before = Tree(kInstalled);
            const Result repaired =
                RunDetached({kSingle, "-silent=Yes", "-install=Yes"}, kSystemEnvironment);
            report << "repair: status=" << repaired.status
                   << " same tree=" << (Tree(kInstalled) == before) << " agent=" << Exe(AgentPid())
                   << "\n";

            // The installed Gantrel cannot install over itself.
            const Result own =
                RunDetached({kInstalled + "/Contents/MacOS/Gantrel", "-silent=Yes", "-install=Yes"},
                            kSystemEnvironment);
            // Any status but 0 counts as the refusal. The tree and the agent are looked at
            // afterwards, to show that the refused run changed neither.
            report << "installed gantrel: failed=" << (own.status != 0)
                   << " same tree=" << (Tree(kInstalled) == before) << " agent=" << Exe(AgentPid())
                   << "\n";
            return 0;
        },
        MachineOptions());
    // Asserted in the order of the stages, so a machine that never came up is reported as that and
    // not as a wrong report.
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    const std::string tollimer = kInstalled + "/Contents/MacOS/Tollimer";
    EXPECT_EQ("install: status=0\n"
              "same tree=1\n"
              "installControl=6.6.04-rel 300021\n"
              "definition verifies=1\n"
              "agent=" +
                  tollimer +
                  "\n"
                  "log=1\n"
                  "tls=1\n"
                  "launcher left=0\n"
                  "repair: status=0 same tree=1 agent=" +
                  tollimer +
                  "\n"
                  "installed gantrel: failed=1 same tree=1 agent=" +
                  tollimer + "\n",
              outcome.report);
}

// No process runs a program of the installed bundle.
bool AgentGone()
{
    // Up to 200 passes with 50 ms between them give the processes about ten seconds to end.
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        bool found = false;
        DIR* proc = ::opendir("/proc");
        while (const dirent* entry = ::readdir(proc))
        {
            // atol gives 0 for names that are not numbers, such as "self" or "meminfo", so only
            // process directories pass the test below.
            const long pid = std::atol(entry->d_name);
            // rfind from position 0 can match only at the start, which makes it a prefix test: any
            // program inside the bundle counts, not just the agent.
            if (pid > 0 && Exe(pid).rfind(kInstalled, 0) == 0)
                found = true;
        }
        ::closedir(proc);
        if (!found)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Installs, removes with the installed Gantrel and installs again on what was left, comparing the
// key files with the first install's each time.
TEST(SetupPackageInstall, RemovalKeepsConfigurationAndData)
{
    const int port = ZynTest::FreePort();
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream&) { return PrepareAgentPort(port); },
        [&](std::ostream& report) {
            const Result installed =
                RunDetached({kSingle, "-silent=Yes", "-install=Yes"}, kSystemEnvironment);
            report << "install: status=" << installed.status << " agent=" << (AgentPid() != 0)
                   << "\n";
            // What the agent wrote beside config.ini: its key files, once
            // it has made them.
            std::map<std::string, std::string> keys;
            // Ends at the first look that finds a key file, or after about ten seconds. The
            // directory's own entry and config.ini are taken out first; either would end the wait
            // at once, and config.ini is rewritten by the removal.
            for (int attempt = 0; attempt < 200 && keys.empty(); ++attempt)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                keys = Tree(kConfigDir);
                keys.erase(".");
                keys.erase("config.ini");
            }
            report << "key files=" << !keys.empty() << "\n";

            const Result removed =
                RunDetached({kInstalled + "/Contents/MacOS/Gantrel", "-silent=Yes", "-remove=Yes"},
                            kSystemEnvironment);
            auto keysAfter = Tree(kConfigDir);
            keysAfter.erase(".");
            keysAfter.erase("config.ini");
            // AgentGone waits for the processes to end, so an agent slow to stop still counts as
            // gone.
            report << "remove: status=" << removed.status << " bundle=" << Exists(kInstalled)
                   << " definition=" << Exists(kDefinition) << " agent gone=" << AgentGone() << "\n"
                   << "installControl=" << InstallControl() << "kept: keys=" << (keysAfter == keys)
                   << " database=" << Exists("/var/lib/qov/database")
                   << " log=" << Exists("/var/log/kvtrace.txt") << "\n";

            const Result again =
                RunDetached({kSingle, "-silent=Yes", "-install=Yes"}, kSystemEnvironment);
            auto keysAgain = Tree(kConfigDir);
            keysAgain.erase(".");
            keysAgain.erase("config.ini");
            const std::string config = ReadFile(kConfigDir + "/config.ini");
            // Equal keys show that the second install took up the old key files instead of making
            // new ones, and the port shows that config.ini kept its setting.
            report << "install again: status=" << again.status << " agent=" << (AgentPid() != 0)
                   << " keys=" << (keysAgain == keys) << " port kept="
                   << (config.find("port=" + std::to_string(port)) != std::string::npos) << "\n"
                   << "installControl=" << InstallControl();
            return 0;
        },
        MachineOptions());
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    // After the removal the version reads "unknown" while the build number stays; the second
    // install sets the version again.
    EXPECT_EQ("install: status=0 agent=1\n"
              "key files=1\n"
              "remove: status=0 bundle=0 definition=0 agent gone=1\n"
              "installControl=unknown 300021\n"
              "kept: keys=1 database=1 log=1\n"
              "install again: status=0 agent=1 keys=1 port kept=1\n"
              "installControl=6.6.04-rel 300021\n",
              outcome.report);
}

} // namespace
