// tools/install's install-and-check step against the built package, in the
// overlay machine: without an authority it refuses and installs nothing; an
// authority the package does not carry is refused too; with the test
// authority it says whom the agent trusts and where that key lies, the agent
// runs as a service and the status command the README gives says so; a
// second run repairs; the README's removal command removes it.
#include <gtest/gtest.h>

#include "PackageTest.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/OverlayMachine.h"

namespace
{
using namespace PackageTest;
using ZynTest::OverlayMachine;

TEST(ToolsInstall, RefusesWithoutAnAuthorityWarnsOfTheTestOneInstallsRepairsAndRemoves)
{
    const std::string install = std::string(TARVIK_SOURCE_DIR) + "/tools/install";
    const int port = ZynTest::FreePort();
    OverlayMachine::Options options;
    options.boundPaths = {kPackageDir, TARVIK_SOURCE_DIR};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream&) { return PrepareAgentPort(port); },
        [&](std::ostream& report) {
            const std::vector<std::string> status{"/usr/sbin/start-stop-daemon", "--status",
                                                  "--pidfile", kPidFile};
            const Result refused = RunDetached({install, "--package", kSingle}, kSystemEnvironment);
            report << "no authority: status=" << refused.status << " says why="
                   << (refused.output.find("name the authority the agent is to trust") !=
                       std::string::npos)
                   << " bundle=" << Exists(kInstalled) << "\n";

            // A certificate of an authority the package does not carry.
            const std::string other = "/run/other-ca.crt";
            const Result made = RunDetached({"/usr/bin/openssl", "req", "-x509", "-newkey",
                                             "rsa:2048", "-nodes", "-keyout", "/run/other-ca.key",
                                             "-out", other, "-subj", "/CN=other", "-days", "2"},
                                            kSystemEnvironment);
            const Result mismatch = RunDetached(
                {install, "--authority", other, "--package", kSingle}, kSystemEnvironment);
            report << "other authority: made=" << made.status << " status=" << mismatch.status
                   << " says why="
                   << (mismatch.output.find("does not carry the authority") != std::string::npos)
                   << " bundle=" << Exists(kInstalled) << "\n";

            const Result first = RunDetached({install, "--test-authority", "--package", kSingle},
                                             kSystemEnvironment);
            const std::string key = kPackageDir + "/appliance/ca.key";
            report << "install: status=" << first.status << " says running="
                   << (first.output.find("the agent runs as process") != std::string::npos)
                   << " warns="
                   << (first.output.find("WARNING: the installed agent trusts the "
                                         "appliance stand-in's test authority") !=
                       std::string::npos)
                   << " names the key=" << (first.output.find(key) != std::string::npos)
                   << " service status=" << RunDetached(status, kSystemEnvironment).status << "\n";
            if (first.status != 0)
                report << first.output;
            const Result second = RunDetached({install, "--test-authority", "--package", kSingle},
                                              kSystemEnvironment);
            report << "repair: status=" << second.status
                   << " service status=" << RunDetached(status, kSystemEnvironment).status << "\n";
            const Result removed =
                RunDetached({kInstalled + "/Contents/MacOS/Gantrel", "-silent=Yes", "-remove=Yes"},
                            kSystemEnvironment);
            report << "remove: status=" << removed.status << " bundle=" << Exists(kInstalled)
                   << " service status=" << RunDetached(status, kSystemEnvironment).status << "\n";
            return 0;
        },
        options);
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report;
    // start-stop-daemon --status: 0 running, 3 not running (no process).
    EXPECT_EQ("no authority: status=2 says why=1 bundle=0\n"
              "other authority: made=0 status=1 says why=1 bundle=0\n"
              "install: status=0 says running=1 warns=1 names the key=1 service status=0\n"
              "repair: status=0 service status=0\n"
              "remove: status=0 bundle=0 service status=3\n",
              outcome.report);
}

} // namespace
