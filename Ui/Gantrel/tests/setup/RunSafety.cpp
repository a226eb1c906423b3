// What keeps a setup run (root's process) safe from its caller and from other
// runs: Qt's own options and variables load no code, a silent run touches no
// display and no shared runtime directory, a display that cannot be opened
// ends the run with one line, and two runs at once are kept apart.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "SetupTest.h"
#include "XServer.h"

namespace
{
using GantrelTest::Exists;
using GantrelTest::MakeDirectories;
using GantrelTest::Package;

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

void CopyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << in.rdbuf();
    ::chmod(to.c_str(), 0755);
}

// The marker plug-in in the package's directory: DIR/platforms/libmarker.so
// (for QT_PLUGIN_PATH=DIR) and the platforms directory itself (for
// -platformpluginpath and QT_QPA_PLATFORM_PLUGIN_PATH). Returns DIR.
std::string PlaceMarker(const Package& package)
{
    const std::string directory = package.Dir() + "/plugins";
    MakeDirectories(directory + "/platforms");
    CopyFile(ZYN_MARKER_PLUGIN, directory + "/platforms/libmarker.so");
    return directory;
}

// Qt's own options and the variables that name plug-ins, all pointing at the
// marker.
std::vector<std::string> MarkerArguments(const std::string& plugins)
{
    return {
        "-platformpluginpath", plugins + "/platforms", "-platform", "marker", "-plugin", "marker"};
}
std::vector<std::string> MarkerEnvironment(const std::string& plugins)
{
    return {"QT_PLUGIN_PATH=" + plugins, "QT_QPA_PLATFORM_PLUGIN_PATH=" + plugins + "/platforms",
            "QT_QPA_PLATFORMTHEME=marker", "QT_QPA_GENERIC_PLUGINS=marker"};
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GantrelRunSafety, QtsOwnOptionsAndVariablesLoadNoCodeIntoASilentRun)
{
    Package package;
    const std::string plugins = PlaceMarker(package);
    const std::string mark = package.Root("tmp") + "/gantrel-marker-loaded-0";

    // The control: a plain Qt program loads the marker when asked. It runs
    // from the package's directory, which stays in its view wherever the
    // build tree lies (a checkout under /tmp is hidden from it).
    const std::string qtProbe = package.Dir() + "/qt-probe";
    CopyFile(ZYN_QT_PROBE, qtProbe);
    const GantrelTest::Result probe = package.Run(MarkerArguments(plugins), {}, qtProbe);
    ASSERT_TRUE(Exists(mark)) << "the marker plug-in does not load: " << probe.err;
    ::unlink(mark.c_str());

    for (const bool viaVariables : {false, true})
    {
        SCOPED_TRACE(viaVariables ? "variables" : "options");
        const std::vector<std::string> arguments =
            Concat({"-silent=Yes", "-install=Yes"},
                   viaVariables ? std::vector<std::string>() : MarkerArguments(plugins));
        std::vector<std::string> environment =
            viaVariables ? MarkerEnvironment(plugins) : std::vector<std::string>();
        if (viaVariables)
            environment.push_back("QT_QPA_PLATFORM=marker");
        const GantrelTest::Result result = package.Run(arguments, environment);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_FALSE(Exists(mark)) << "the marker was loaded into root's run";
        EXPECT_TRUE(
            Exists(package.Root("opt") + "/Tarvik Backup Agent.app/Contents/MacOS/Tollimer"));
        // No shared runtime directory, no word of one, and the private one
        // is gone again.
        EXPECT_FALSE(Exists(package.Root("tmp") + "/runtime-root"));
        EXPECT_EQ(std::string::npos, result.err.find("QStandardPaths")) << result.err;
        const GantrelTest::Result listing =
            package.Run({"-c", "ls -a /tmp | grep -c gantrel-runtime || true"}, {}, "/bin/sh");
        EXPECT_EQ("0\n", listing.out);
    }
}

TEST(GantrelRunSafety, AWizardRunWhoseDisplayCannotBeOpenedEndsWithOneLineAndStatusOne)
{
    Package package;
    const std::string plugins = PlaceMarker(package);
    // No X server listens on this display in the program's namespace (its
    // /tmp, which holds the X sockets' directory, is the test's).
    const GantrelTest::Result result = package.Run(MarkerArguments(plugins), {"DISPLAY=:217"});
    EXPECT_FALSE(result.signalled) << result.err;
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("cannot be opened")) << result.err;
    EXPECT_FALSE(Exists(package.Root("tmp") + "/gantrel-marker-loaded-0"));
    EXPECT_FALSE(Exists(package.Root("opt") + "/Tarvik Backup Agent.app"));
}

// The setup lock's holder, as the lock file says.
std::string LockHolder()
{
    std::ifstream in("/var/lib/qov/setup.lock");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GantrelRunSafety, TwoRunsAtOnceTheSecondEndsAtOnceTheFirstCompletesTheLogKeepsBoth)
{
    Package package;
    package.UseTheMachine();
    // The first run waits, holding the setup lock, until the test lets go of
    // /run/hold.
    package.SetInstallIni(
        std::string("[install]\nprocess=start,/usr/bin/flock /run/hold /bin/true\n") +
        (GantrelTest::kAgentInstallIni + std::strlen("[install]\n")));
    const auto outcome = GantrelTest::RunInMachine(
        [&] {
            for (const std::vector<std::string>& second :
                 {std::vector<std::string>{"-silent=Yes", "-remove=Yes"},
                  std::vector<std::string>{"-silent=Yes", "-install=Yes"}})
            {
                SCOPED_TRACE(second[1]);
                const int hold = ::open("/run/hold", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                ASSERT_GE(hold, 0);
                ASSERT_EQ(0, ::flock(hold, LOCK_EX));
                const pid_t first = package.Start({"-silent=Yes", "-install=Yes"}, {});
                const std::string firstPid = std::to_string(first) + "\n";
                ASSERT_TRUE(GantrelTest::WaitUntil([&] { return LockHolder() == firstPid; }))
                    << LockHolder();

                const GantrelTest::Result refused = package.Run(second);
                EXPECT_EQ(525 & 0xFF, refused.status) << refused.err;
                EXPECT_NE(std::string::npos, refused.err.find("Another setup run (process " +
                                                              std::to_string(first) + ")"))
                    << refused.err;

                ::close(hold);
                const GantrelTest::Result done = package.Wait(first);
                EXPECT_EQ(0, done.status) << done.err;
                EXPECT_TRUE(GantrelTest::ServiceRunsTheAgent());
                EXPECT_FALSE(Exists("/var/lib/qov/setup.lock"))
                    << "the lock file goes with its run";

                // Every line of the log is whole and carries its run's pid;
                // both runs' lines are there.
                const std::string log = package.ReadSetupLog();
                std::istringstream lines(log);
                std::string line;
                const std::regex whole(R"(^\S.* \[pid (\d+)\] .*$)");
                std::set<std::string> pids;
                while (std::getline(lines, line))
                {
                    std::smatch match;
                    if (!std::regex_match(line, match, whole))
                    {
                        ADD_FAILURE() << "a line that is not whole: " << line;
                        break;
                    }
                    pids.insert(match[1]);
                }
                EXPECT_TRUE(pids.count(std::to_string(first))) << log;
                EXPECT_GE(pids.size(), 2u) << log;
                EXPECT_NE(std::string::npos, log.find("Another setup run")) << log;
                ::unlink(package.SetupLog().c_str());
            }
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
    EXPECT_EQ("", Join(outcome.leftovers));
}

TEST(GantrelRunSafety, ARunKilledAfterItsCopiesIsUndoneByTheNextWhichThenCompletes)
{
    Package package;
    package.UseTheMachine();
    // The run waits after its copies, holding their backups, until the test
    // lets go of /run/hold.
    std::string ini = GantrelTest::kAgentInstallIni;
    ini.insert(ini.find("directory=create,$pathTargetConfig$"),
               "process=start,/usr/bin/flock /run/hold /bin/true\n");
    package.SetInstallIni(ini);
    const auto outcome = GantrelTest::RunInMachine(
        [&] {
            const std::string tollimer = GantrelTest::kBundle + "/Contents/MacOS/Tollimer";
            // A first, complete install.
            ASSERT_EQ(0, package.Run({"-silent=Yes", "-install=Yes"}).status);
            const std::string installed = GantrelTest::Listing(GantrelTest::kBundle);

            // A repair killed while it holds its backups.
            const int hold = ::open("/run/hold", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(hold, 0);
            ASSERT_EQ(0, ::flock(hold, LOCK_EX));
            const pid_t killed = package.Start({"-silent=Yes", "-install=Yes"}, {});
            // Both copies have set their file aside: the run is at or past
            // its second copy.
            ASSERT_TRUE(GantrelTest::WaitUntil([&] {
                const std::string listing = GantrelTest::Listing(GantrelTest::kBundle);
                return listing.find("Tollimertransaction_backup") != std::string::npos &&
                       listing.find("agent.dattransaction_backup") != std::string::npos;
            }));
            ::kill(killed, SIGKILL);
            package.Wait(killed);
            ::close(hold);
            EXPECT_NE(std::string::npos,
                      GantrelTest::Listing(GantrelTest::kBundle).find("transaction_backup"))
                << "the killed run left its backups";
            EXPECT_TRUE(Exists("/var/lib/qov/setup.journal"));

            const GantrelTest::Result result = package.Run({"-silent=Yes", "-install=Yes"});
            EXPECT_EQ(0, result.status) << result.err;
            const std::string after = GantrelTest::Listing(GantrelTest::kBundle);
            EXPECT_EQ(std::string::npos, after.find("transaction_backup")) << after;
            EXPECT_EQ(installed, after);
            EXPECT_FALSE(Exists("/var/lib/qov/setup.journal"));
            EXPECT_NE(std::string::npos,
                      package.ReadSetupLog().find("Recovering an interrupted run"));
            EXPECT_TRUE(GantrelTest::ServiceRunsTheAgent());

            // A removal afterwards leaves no bundle behind.
            EXPECT_EQ(0, package.Run({"-silent=Yes", "-remove=Yes"}).status);
            EXPECT_FALSE(Exists(tollimer));
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
    EXPECT_EQ("", Join(outcome.leftovers));
}

} // namespace
