// tools/install's install-and-check step against the built package, in the
// overlay machine: the agent runs as a service and the status command the
// README gives says so; a second run repairs; the README's removal command
// removes it.
#include <gtest/gtest.h>

#include "PackageTest.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/OverlayMachine.h"

namespace
{
using namespace PackageTest;
using ZynTest::OverlayMachine;

TEST(ToolsInstall, InstallsRepairsAndTheReadmesCommandRemoves)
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
            const Result first = RunDetached({install, "--package", kSingle}, kSystemEnvironment);
            report << "install: status=" << first.status << " says running="
                   << (first.output.find("the agent runs as process") != std::string::npos)
                   << " service status=" << RunDetached(status, kSystemEnvironment).status << "\n";
            if (first.status != 0)
                report << first.output;
            const Result second = RunDetached({install, "--package", kSingle}, kSystemEnvironment);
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
    EXPECT_EQ("install: status=0 says running=1 service status=0\n"
              "repair: status=0 service status=0\n"
              "remove: status=0 bundle=0 service status=3\n",
              outcome.report);
}

} // namespace
