// Silent runs of the setup program as a separate process without a display,
// in the overlay machine with the agent installer's rules and the test
// daemon as the agent: install and remove, the command-line options, a
// failing rule rolled back with the machine left as it was.
#include <gtest/gtest.h>

#include "SetupTest.h"
#include "ZynTest/RunProgram.h"

namespace
{
using GantrelTest::Exists;
using GantrelTest::kBundle;
using GantrelTest::kConfigDir;
using GantrelTest::Package;

// These four paths together with the service are the traces of an installed agent: its program,
// its data, its configuration and its service definition. IsInstalled and IsRemoved test the same
// four, so a path added to one belongs in the other too.
const std::string kTollimer = kBundle + "/Contents/MacOS/Tollimer";
const std::string kAgentData = kBundle + "/Contents/Resources/resource/agent.dat";
const std::string kConfig = kConfigDir + "/config.ini";
const std::string kDefinition = "/etc/qov/services/" + GantrelTest::kService + ".service";

// In the machine.
bool IsInstalled()
{
    // The files alone do not count as installed; the service must also be running the agent at
    // this moment.
    return Exists(kTollimer) && Exists(kAgentData) && Exists(kConfig) && Exists(kDefinition) &&
           GantrelTest::ServiceRunsTheAgent();
}

// Not the negation of IsInstalled: a half-done run, say with the configuration left but the
// program gone, makes both functions return false. Tests that care about the difference therefore
// check both.
bool IsRemoved()
{
    return !Exists(kTollimer) && !Exists(kAgentData) && !Exists(kConfig) && !Exists(kDefinition) &&
           !GantrelTest::ServiceRunsTheAgent();
}

// An empty list gives "", which is what the leftover checks compare with; otherwise the failed
// comparison prints the entries one to a line.
std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(GantrelSilent, SilentInstallAndRemoveWithoutADisplay)
{
    Package package;
    package.UseTheMachine();
    // An ASSERT_ that fails inside the body leaves the lambda only, so the check on the leftovers
    // after the call still runs.
    const auto outcome = GantrelTest::RunInMachine(
        [&] {
            GantrelTest::Result result = package.Run({"-silent=Yes", "-install=Yes"});
            ASSERT_EQ(0, result.status) << result.err;
            EXPECT_TRUE(IsInstalled());
            // Python's configparser reads the file independently of the product's own profile
            // code. It compares option names without regard to case, so this checks the section
            // and the values but not the spelling of the keys' capitals. print puts one blank
            // between the values and a newline after them.
            const std::string read =
                ZynTest::RunPython("import configparser, sys\n"
                                   "c = configparser.ConfigParser()\n"
                                   "c.read(sys.argv[1])\n"
                                   "print(c['installControl']['installedVersion'], "
                                   "c['installControl']['buildNumber'])\n",
                                   "", {kConfig});
            EXPECT_EQ("6.6.04 300021\n", read);
            const std::string log = package.ReadSetupLog();
            EXPECT_NE(std::string::npos, log.find("Silently performing install/upgrade."));
            EXPECT_EQ(std::string::npos, log.find("GetProgressPercent"))
                << "a silent run does not poll";

            // The removal runs in the same machine as the installation above and needs what that
            // run left there.
            result = package.Run({"-silent=Yes", "-remove=Yes"});
            ASSERT_EQ(0, result.status) << result.err;
            EXPECT_TRUE(IsRemoved());
            EXPECT_NE(std::string::npos,
                      package.ReadSetupLog().find("Silently performing uninstall."));
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
    EXPECT_EQ("", Join(outcome.leftovers));
}

// The rows share one machine, so each run starts from the state that the row before it left. They
// alternate between installing and removing, which means that every expected state is one the run
// had to bring about itself.
TEST(GantrelSilent, TheOptionsChooseTheModeWhateverTheirCase)
{
    Package package;
    package.UseTheMachine();
    GantrelTest::RunInMachine(
        [&] {
            // In the third row both -remove and -install are given, and the installation wins. The
            // last row has to leave the agent installed, because the wizard runs after the loop
            // check that it is still there.
            const struct
            {
                std::vector<std::string> arguments;
                bool installed;
                const char* line;
            } cases[] = {
                {{"-silent=Yes"},
                 true,
                 "Silent was set, but unsure about install/upgrade/remove. Performing install "
                 "action."},
                {{"-SILENT=YES", "-REMOVE=YES"}, false, "Silently performing uninstall."},
                {{"-silent=Yes", "-remove=Yes", "-install=Yes"},
                 true,
                 "Silently performing install/upgrade."},
                {{"-silent=yes", "-remove=yes"}, false, "Silently performing uninstall."},
                {{"-silent=Yes", "-upgrade=Yes"}, true, "Silently performing install/upgrade."},
            };
            // The log grows from run to run, and this is the length already read. Without it the
            // "Silently performing uninstall." of the second row would satisfy the fourth row as
            // well.
            std::string::size_type seen = 0;
            for (const auto& c : cases)
            {
                const GantrelTest::Result result = package.Run(c.arguments);
                // An ASSERT_, since a failed run would leave the wrong starting state for the rows
                // after it.
                ASSERT_EQ(0, result.status) << c.arguments[0] << " " << result.err;
                // With the next check this demands a complete state: a partial installation fails
                // here or there, whichever way the row goes.
                EXPECT_EQ(c.installed, IsInstalled()) << c.line;
                EXPECT_EQ(!c.installed, IsRemoved()) << c.line;
                const std::string log = package.ReadSetupLog().substr(seen);
                EXPECT_NE(std::string::npos, log.find(c.line)) << c.line;
                // log holds only the part after seen, so adding its size gives the whole length
                // read so far. If the first run wrote 500 bytes and the second 300, the third
                // search starts at 800.
                seen += log.size();
            }
            // "-silent" needs its "=Yes", and "--silent=Yes" is no option:
            // these are wizard runs, which need a display.
            for (const auto& arguments :
                 std::vector<std::vector<std::string>>{{"-silent", "-install=Yes"},
                                                       {"--silent=Yes"},
                                                       {"-silent=No"},
                                                       {"-remove=Yes"}})
            {
                const GantrelTest::Result result = package.Run(arguments);
                // A failing status without a signal means that the program ended by itself and did
                // not crash on the missing display.
                EXPECT_NE(0, result.status) << arguments[0];
                EXPECT_FALSE(result.signalled) << arguments[0];
                EXPECT_NE(std::string::npos, result.err.find("no display")) << arguments[0];
                // For the "-remove=Yes" row this is the main point: without "-silent=Yes" the
                // option removes nothing here.
                EXPECT_TRUE(IsInstalled()) << arguments[0];
            }
        },
        nullptr, GantrelTest::MachineOptions(package.Bound()));
}

// The older agent and its configuration are laid down by the second lambda, before the run. The
// two rules after the failing one, the agent.dat copy and the profile entry, stand there to be
// left undone.
TEST(GantrelSilent, AThirdRuleFailingRollsBackAndEndsWithItsCode)
{
    Package package;
    package.UseTheMachine();
    // The copy renames the earlier agent aside and the roll-back puts it
    // back; the service's definition goes again; the third rule fails with
    // 175 (a program that ended with a failure).
    package.SetInstallIni(
        "[install]\n"
        "file=copy,$execName$,$pathBinRoot$,$pathTargetBinRoot$\n"
        "service=install,$serviceName$,$product$,root,$pathTargetBinRoot$/$execName$\n"
        "process=start,/bin/false\n"
        "file=copy,agent.dat,$pathResource$,$pathTargetResource$\n"
        "profile=put,$pathTargetConfig$/config.ini,installControl,buildNumber,$buildNumber$\n");
    const auto outcome = GantrelTest::RunInMachine(
        [&] {
            const GantrelTest::Result result = package.Run({"-silent=Yes", "-install=Yes"});
            EXPECT_EQ(175, result.status) << result.err;
            EXPECT_FALSE(result.signalled);
            const std::string log = package.ReadSetupLog();
            // The position is kept so that "Mapped: 175" has to come after this text. The ASSERT_
            // guards the substr below, which would throw for npos.
            const auto failed = log.find("Install failed");
            ASSERT_NE(std::string::npos, failed) << log;
            EXPECT_NE(std::string::npos, log.find("Mapped: 175", failed))
                << log.substr(failed, 400);
        },
        [] {
            GantrelTest::MakeDirectories(kBundle + "/Contents/MacOS");
            ZynTest::WriteFile(kTollimer, "older agent\n");
            GantrelTest::MakeDirectories(kConfigDir);
            // The database directory, which every start-up makes (path id 9).
            GantrelTest::MakeDirectories("/var/lib/qov/database");
            ZynTest::WriteFile(kConfig,
                               "[installControl]\ninstalledVersion=6.6.03\nbuildNumber=300020\n");
        },
        GantrelTest::MachineOptions(package.Bound()));
    // Compares the agent's places after the run with what the second lambda laid down, so the
    // older program's content and the build number 300020 have to be back.
    EXPECT_EQ("", GantrelTest::AgentChanges(outcome));
    EXPECT_EQ("", Join(outcome.leftovers));
    // The description of an entry starts with its kind. This makes sure that the older agent is
    // really a file at the end.
    EXPECT_EQ("file", GantrelTest::After(outcome, kTollimer).substr(0, 4));
}
} // namespace
