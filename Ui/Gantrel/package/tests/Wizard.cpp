// The real package's wizard under Xvfb in the overlay machine: the licence
// page with the package's licence, the location page and the completion page
// of an install driven by xdotool keys; then the installed Gantrel, whose
// wizard offers removal only and removes. Screenshots are kept beside the
// test as package-*.png.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PackageTest.h"
#include "Ui/Gantrel/tests/setup/XServer.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/OverlayMachine.h"

namespace
{
using namespace PackageTest;
using GantrelTest::Settle;
using GantrelTest::WaitUntil;
using GantrelTest::XServer;
using ZynTest::OverlayMachine;

// Starts program without arguments and returns at once. The caller has to pass the process id to
// Wait, which reaps the child; a program that cannot be executed shows there as status 127.
pid_t Start(const std::string& program, const std::vector<std::string>& environment)
{
    // execle wants pointers to writable strings, and envp points into this copy, so env must not
    // change once envp is filled. Both are built before the fork, which leaves the child nothing
    // to allocate.
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // Only input and output are redirected; error messages still go where the test's own go.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execle(program.c_str(), program.c_str(), static_cast<char*>(nullptr), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Returns the exit status, 128 plus the signal number for a program ended by a signal (137 for
// SIGKILL), or -1 when it had to be killed after 120 seconds. The second waitpid reaps the killed
// child, so none is left behind.
int Wait(pid_t pid)
{
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SetupPackageWizard, InstallsAndTheInstalledWizardOffersRemovalOnly)
{
    GANTREL_SKIP_UNDER_THREAD_SANITIZER();
    const int port = ZynTest::FreePort();
    OverlayMachine::Options options;
    options.boundPaths = {kPackageDir};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream&) { return PrepareAgentPort(port); },
        [&](std::ostream& report) {
            XServer x(report);
            // This is the program's whole environment; nothing of the test's own is passed on.
            const std::vector<std::string> environment{
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY=" + x.Display(),
                GantrelTest::AsanOptionsForX(), "HOME=/root"};
            // Its disappearance is later taken as the sign that the removal has done its work.
            const std::string tollimer = kInstalled + "/Contents/MacOS/Tollimer";
            // The server takes clients before the program starts.
            const bool serving = WaitUntil(
                [&] {
                    // The command needs a connection to the display, so its success shows that the
                    // server answers.
                    return x.Client({"/usr/bin/xdotool", "getdisplaygeometry"}).exitStatus == 0;
                },
                30);
            if (!serving)
            {
                report << "the X server takes no client\n";
                return 1;
            }

            // Licence (Space ticks the focused box), location, completion.
            pid_t pid = Start(kBundle + "/Contents/MacOS/Gantrel", environment);
            std::string window = x.WaitForWindow("Tarvik Backup Agent Installation");
            if (window.empty())
            {
                ::kill(pid, SIGKILL);
                // 137 here means that the program was still running without a window; another
                // value is how it ended by itself, such as 127 when it could not be executed. The
                // kill cannot hit a stranger, since the id stays taken until Wait reaps it.
                report << "no window, status " << Wait(pid) << "\n";
                return 1;
            }
            Settle();
            {
                // More than four colours tells a drawn page from a blank one. The shot is taken
                // before the line is begun, so that nothing x writes to the report it was given
                // can land in the middle of that line.
                const bool shown = x.Shot("package-1-licence") > 4;
                report << "licence colours>4=" << shown << "\n";
            }
            x.Keys(window, {"space", "alt+n"});
            Settle();
            {
                const bool shown = x.Shot("package-2-location") > 4;
                report << "location colours>4=" << shown << "\n";
            }
            x.Keys(window, {"alt+n"});
            report << "agent runs=" << WaitUntil([] { return AgentPid(1) != 0; }, 120) << "\n";
            Settle();
            {
                const bool shown = x.Shot("package-3-completion") > 4;
                report << "completion colours>4=" << shown << "\n";
            }
            x.Keys(window, {"alt+e"});
            // Wait must come before pid is used again for the second run, or the first program
            // would never be reaped.
            report << "install status=" << Wait(pid) << "\n";

            // The installed Gantrel: its location page offers removal alone.
            pid = Start(kInstalled + "/Contents/MacOS/Gantrel", environment);
            window = x.WaitForWindow("Tarvik Backup Agent Installation");
            if (window.empty())
            {
                ::kill(pid, SIGKILL);
                report << "no window, status " << Wait(pid) << "\n";
                return 1;
            }
            Settle();
            {
                const bool shown = x.Shot("package-4-removal-only") > 4;
                report << "removal colours>4=" << shown << "\n";
            }
            // The option is clicked where it stands (the window's layout is
            // fixed under Xvfb without a window manager).
            x.Client(
                {"/usr/bin/xdotool", "mousemove", "--window", window, "197", "69", "click", "1"});
            Settle();
            x.Keys(window, {"alt+n"});
            report << "removed=" << WaitUntil([&] { return !Exists(tollimer); }, 120) << "\n";
            Settle();
            x.Shot("package-5-removed");
            x.Keys(window, {"alt+e"});
            report << "remove status=" << Wait(pid) << "\n";
            // Written only when the removal failed, so the expected text stays free of it: the
            // files still there and the last 5000 bytes of the setup log, from byte 7000 on for a
            // log of 12000.
            if (Exists(tollimer))
                report << "left: " << ZynTest::RunProgram({"find", kInstalled}).output
                       << ReadFile(kSetupLog).substr(ReadFile(kSetupLog).size() > 5000
                                                         ? ReadFile(kSetupLog).size() - 5000
                                                         : 0);
            return 0;
        },
        options);
    // Stands before the assertions, because a failing ASSERT leaves the test and the pictures
    // would be lost just when they are wanted.
    GantrelTest::KeepShots(outcome.report);
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.bodyStatus) << outcome.report.substr(0, 2000);
    std::string lines;
    // The "shot " lines are dropped, so that only the results of the steps are compared.
    for (const std::string& line : ZynTest::Lines(outcome.report))
        if (line.rfind("shot ", 0) != 0)
            lines += line + "\n";
    EXPECT_EQ("licence colours>4=1\n"
              "location colours>4=1\n"
              "agent runs=1\n"
              "completion colours>4=1\n"
              "install status=0\n"
              "removal colours>4=1\n"
              "removed=1\n"
              "remove status=0\n",
              lines);
}

} // namespace
