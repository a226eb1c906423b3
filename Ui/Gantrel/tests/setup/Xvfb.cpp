// A real window under Xvfb, in the overlay machine: a fresh installation and
// then a removal driven only by xdotool keys, a screenshot of every page
// (ImageMagick import) kept beside the test and checked not blank, and the
// window's title. The elevation refusal's message box is photographed too; a
// server that asks for a cookie refuses a run without it in one line.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "SetupTest.h"
#include "XServer.h"
#include "ZynTest/RunProgram.h"

namespace
{
using GantrelTest::Exists;
using GantrelTest::KeepShots;
using GantrelTest::Package;
using GantrelTest::Settle;
using GantrelTest::WaitUntil;
using GantrelTest::XServer;

TEST(GantrelXvfb, WizardUnderXvfbInstallsAndRemoves)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
    Package package;
    package.UseTheMachine();
    const auto outcome = GantrelTest::RunInMachineWithReport(
        [&](std::ostream& report) {
            XServer x(report);
            const std::string tollimer = GantrelTest::kBundle + "/Contents/MacOS/Tollimer";
            // An environment entry given here comes before the test's own.
            const std::vector<std::string> environment{"DISPLAY=" + x.Display(),
                                                       GantrelTest::AsanOptionsForX()};

            // A fresh installation: licence (Space ticks the focused box),
            // location, progress, completion, Exit.
            pid_t pid = package.Start({}, environment);
            std::string window = x.WaitForWindow("Tarvik Backup Agent Installation");
            if (window.empty())
            {
                ::kill(pid, SIGKILL);
                FAIL() << "no window: " << package.Wait(pid).err;
            }
            EXPECT_EQ("Tarvik Backup Agent Installation 6.6.04-300021-rel\n",
                      x.Client({"/usr/bin/xdotool", "getwindowname", window}).output);
            Settle();
            EXPECT_GT(x.Shot("xvfb-1-licence"), 4u);
            x.Keys(window, {"space", "alt+n"});
            Settle();
            EXPECT_GT(x.Shot("xvfb-2-location"), 4u);
            x.Keys(window, {"alt+n"});
            ASSERT_TRUE(WaitUntil([] { return GantrelTest::ServiceRunsTheAgent(); }));
            Settle();
            EXPECT_GT(x.Shot("xvfb-3-completion"), 4u);
            x.Keys(window, {"alt+e"});
            GantrelTest::Result result = package.Wait(pid);
            EXPECT_EQ(0, result.status) << result.err;
            EXPECT_TRUE(Exists(tollimer));

            // The removal, asked for on the command line: location,
            // completion.
            pid = package.Start({"-remove=Yes"}, environment);
            window = x.WaitForWindow("Tarvik Backup Agent Installation");
            ASSERT_FALSE(window.empty());
            Settle();
            EXPECT_GT(x.Shot("xvfb-4-removal"), 4u);
            x.Keys(window, {"alt+n"});
            ASSERT_TRUE(WaitUntil([&] { return !Exists(tollimer); }));
            Settle();
            EXPECT_GT(x.Shot("xvfb-5-removed"), 4u);
            x.Keys(window, {"alt+e"});
            result = package.Wait(pid);
            EXPECT_EQ(0, result.status) << result.err;
            EXPECT_FALSE(GantrelTest::ServiceRunsTheAgent());
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
    KeepShots(outcome.report);
}
} // namespace

namespace
{
TEST(GantrelXvfb, ARefusedElevationIsShownInAMessageBox)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
    Package package;
    package.UseTheMachine();
    ::chmod(package.Dir().c_str(), 0755);
    const auto outcome = GantrelTest::RunInMachineWithReport(
        [&](std::ostream& report) {
            XServer x(report);
            GantrelTest::ThrowAwayUser user("gantrelbox", "");
            std::vector<std::string> arguments = user.As();
            arguments.push_back(package.Program());
            const pid_t pid = package.Start(
                arguments,
                {"DISPLAY=" + x.Display(), GantrelTest::AsanOptionsForX(), "HOME=/nonexistent"},
                "/usr/bin/setpriv");
            const std::string box = x.WaitForWindow("Tarvik Backup Agent Setup");
            if (box.empty())
            {
                ::kill(pid, SIGKILL);
                FAIL() << "no message box: " << package.Wait(pid).err;
            }
            Settle();
            EXPECT_GT(x.Shot("xvfb-6-refused"), 4u);
            x.Keys(box, {"Return"});
            const GantrelTest::Result result = package.Wait(pid);
            EXPECT_EQ(static_cast<int>(static_cast<unsigned int>(-60005) & 0xFF), result.status)
                << result.err;
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
    KeepShots(outcome.report);
}
} // namespace

namespace
{
// Qt's own options on the wizard's command line, as root, under a real X
// server: the wizard opens on the display (the options reach no one), the
// marker plug-in they name is never loaded, and the person's Cancel on the
// licence page ends the process with the cancel status.
TEST(GantrelXvfb, QtsOptionsLoadNoCodeIntoTheWizardAndACancelEndsWith237)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
    Package package;
    package.UseTheMachine();
    const std::string plugins = package.Dir() + "/plugins";
    GantrelTest::MakeDirectories(plugins + "/platforms");
    {
        std::ifstream in(ZYN_MARKER_PLUGIN, std::ios::binary);
        std::ofstream(plugins + "/platforms/libmarker.so", std::ios::binary) << in.rdbuf();
    }
    const auto outcome = GantrelTest::RunInMachineWithReport(
        [&](std::ostream& report) {
            XServer x(report);
            const pid_t pid = package.Start(
                {"-platformpluginpath", plugins + "/platforms", "-platform", "marker"},
                {"DISPLAY=" + x.Display(), GantrelTest::AsanOptionsForX(),
                 "QT_PLUGIN_PATH=" + plugins, "QT_QPA_PLATFORMTHEME=marker"});
            const std::string window = x.WaitForWindow("Tarvik Backup Agent Installation");
            if (window.empty())
            {
                ::kill(pid, SIGKILL);
                FAIL() << "no window: " << package.Wait(pid).err;
            }
            Settle();
            x.Keys(window, {"alt+c"});
            const GantrelTest::Result result = package.Wait(pid);
            EXPECT_EQ(237, result.status) << result.err;
            EXPECT_FALSE(Exists("/tmp/gantrel-marker-loaded-0"));
            EXPECT_FALSE(Exists(GantrelTest::kBundle));
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
    KeepShots(outcome.report);
}
} // namespace

namespace
{
// A server that asks for a cookie: a wizard run without it, or with a stale
// one, ends with one line that holds the server's own reason, and status 1;
// with the cookie the wizard opens, and the person's Cancel ends it with 237.
TEST(GantrelXvfb, ARefusedDisplayIsOneLineWithTheServersReasonAndTheCookieOpensTheWizard)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
    Package package;
    package.UseTheMachine();
    const auto outcome = GantrelTest::RunInMachineWithReport(
        [&](std::ostream& report) {
            XServer x(report, "/run/xvfb-authority");
            ASSERT_EQ(0, x.Client({"/usr/bin/xdotool", "getdisplaygeometry"}).exitStatus);
            EXPECT_NE(0, x.ClientWith({}, {"/usr/bin/xdotool", "getdisplaygeometry"}).exitStatus)
                << "a client without the cookie is let in";
            x.AddCookie("/run/stale-authority", XServer::RandomCookie());
            x.AddCookie("/run/good-authority");
            const struct
            {
                const char* name;
                const char* authority;
                const char* reason;
            } refused[] = {
                {"no cookie", "/nonexistent", "Authorization required"},
                {"a stale cookie", "/run/stale-authority", "Invalid MIT-MAGIC-COOKIE-1 key"},
            };
            for (const auto& c : refused)
            {
                SCOPED_TRACE(c.name);
                const GantrelTest::Result result = package.Run(
                    {}, {"DISPLAY=" + x.Display(), std::string("XAUTHORITY=") + c.authority,
                         GantrelTest::AsanOptionsForX()});
                EXPECT_EQ(1, result.status) << result.err;
                EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
                EXPECT_EQ(0u, result.err.find("Tarvik Backup Agent Setup: no display for the "
                                              "setup wizard (the display DISPLAY names cannot be "
                                              "opened: "))
                    << result.err;
                EXPECT_NE(std::string::npos, result.err.find(c.reason)) << result.err;
                EXPECT_EQ("", result.out);
                EXPECT_FALSE(Exists(GantrelTest::kBundle));
            }

            const pid_t pid =
                package.Start({}, {"DISPLAY=" + x.Display(), "XAUTHORITY=/run/good-authority",
                                   GantrelTest::AsanOptionsForX()});
            const std::string window = x.WaitForWindow("Tarvik Backup Agent Installation");
            if (window.empty())
            {
                ::kill(pid, SIGKILL);
                FAIL() << "no window: " << package.Wait(pid).err;
            }
            Settle();
            x.Keys(window, {"alt+c"});
            const GantrelTest::Result result = package.Wait(pid);
            EXPECT_EQ(237, result.status) << result.err;
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
    KeepShots(outcome.report);
}
} // namespace
