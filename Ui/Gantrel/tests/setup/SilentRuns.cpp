// Silent runs of the setup program as a separate process without a display:
// install and remove, the command-line options, a failing rule rolled back
// with the machine left as it was.
#include <gtest/gtest.h>

#include "SetupTest.h"
#include "ZynTest/RunProgram.h"

namespace
{
using GantrelTest::Exists;
using GantrelTest::Package;

std::string AppRoot(const Package& package)
{
    return package.Root("opt") + "/Tarvik Backup Agent.app";
}

std::string InstalledConfig(const Package& package)
{
    return package.Root("etcopt") + "/Tarvik Backup Agent/config/config.ini";
}

bool IsInstalled(const Package& package)
{
    return Exists(AppRoot(package) + "/Contents/MacOS/Tollimer") &&
           Exists(AppRoot(package) + "/Contents/Resources/resource/agent.dat") &&
           Exists(InstalledConfig(package));
}

bool IsRemoved(const Package& package)
{
    return !Exists(AppRoot(package) + "/Contents/MacOS/Tollimer") &&
           !Exists(AppRoot(package) + "/Contents/Resources/resource/agent.dat") &&
           !Exists(InstalledConfig(package));
}

TEST(GantrelSilent, SilentInstallAndRemoveWithoutADisplay)
{
    Package package;
    GantrelTest::Result result = package.Run({"-silent=Yes", "-install=Yes"});
    ASSERT_EQ(0, result.status) << result.err;
    ASSERT_TRUE(IsInstalled(package));
    EXPECT_EQ("agent program\n", ZynTest::ReadFile(AppRoot(package) + "/Contents/MacOS/Tollimer"));
    const std::string read = ZynTest::RunPython(
        "import configparser, sys\n"
        "c = configparser.ConfigParser()\n"
        "c.read(sys.argv[1])\n"
        "print(c['installControl']['installedVersion'], c['installControl']['buildNumber'])\n",
        "", {InstalledConfig(package)});
    EXPECT_EQ("6.6.04 300021\n", read);
    const std::string log = package.ReadSetupLog();
    EXPECT_NE(std::string::npos, log.find("Silently performing install/upgrade."));
    EXPECT_EQ(std::string::npos, log.find("GetProgressPercent")) << "a silent run does not poll";

    result = package.Run({"-silent=Yes", "-remove=Yes"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_TRUE(IsRemoved(package));
    EXPECT_NE(std::string::npos, package.ReadSetupLog().find("Silently performing uninstall."));
}

TEST(GantrelSilent, TheOptionsChooseTheModeWhateverTheirCase)
{
    Package package;
    const struct
    {
        std::vector<std::string> arguments;
        bool installed;
        const char* line;
    } cases[] = {
        {{"-silent=Yes"},
         true,
         "Silent was set, but unsure about install/upgrade/remove. Performing install action."},
        {{"-SILENT=YES", "-REMOVE=YES"}, false, "Silently performing uninstall."},
        {{"-silent=Yes", "-remove=Yes", "-install=Yes"},
         true,
         "Silently performing install/upgrade."},
        {{"-silent=yes", "-remove=yes"}, false, "Silently performing uninstall."},
        {{"-silent=Yes", "-upgrade=Yes"}, true, "Silently performing install/upgrade."},
    };
    std::string::size_type seen = 0;
    for (const auto& c : cases)
    {
        const GantrelTest::Result result = package.Run(c.arguments);
        ASSERT_EQ(0, result.status) << c.arguments[0] << " " << result.err;
        EXPECT_EQ(c.installed, IsInstalled(package)) << c.line;
        EXPECT_EQ(!c.installed, IsRemoved(package)) << c.line;
        const std::string log = package.ReadSetupLog().substr(seen);
        EXPECT_NE(std::string::npos, log.find(c.line)) << c.line;
        seen += log.size();
    }
    // "-silent" needs its "=Yes", and "--silent=Yes" is no option: these are
    // wizard runs, which need a display.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"-silent", "-install=Yes"}, {"--silent=Yes"}, {"-silent=No"}, {"-remove=Yes"}})
    {
        const GantrelTest::Result result = package.Run(arguments);
        EXPECT_NE(0, result.status) << arguments[0];
        EXPECT_NE(std::string::npos, result.err.find("no display")) << arguments[0];
    }
}

TEST(GantrelSilent, AThirdRuleFailingRollsBackAndEndsWithItsCode)
{
    Package package;
    // Something of an earlier installation that the copy renames aside and
    // the roll-back puts back.
    GantrelTest::MakeDirectories(AppRoot(package) + "/Contents/MacOS");
    ZynTest::WriteFile(AppRoot(package) + "/Contents/MacOS/Tollimer", "older agent\n");
    package.SetInstallIni("[install]\n"
                          "file=copy,Tollimer,$pathBinRoot$,$pathTargetBinRoot$\n"
                          "file=copy,agent.dat,$pathResource$,$pathTargetResource$\n"
                          "file=copy,missing.dat,$pathResource$,$pathTargetResource$\n"
                          "file=copy,config.ini,$pathResource$,$pathTargetConfig$\n");
    const std::string opt = GantrelTest::Listing(package.Root("opt"));
    const std::string etcopt = GantrelTest::Listing(package.Root("etcopt"));

    const GantrelTest::Result result = package.Run({"-silent=Yes", "-install=Yes"});
    EXPECT_NE(0, result.status);
    EXPECT_FALSE(result.signalled);
    EXPECT_EQ(opt, GantrelTest::Listing(package.Root("opt")));
    EXPECT_EQ(etcopt, GantrelTest::Listing(package.Root("etcopt")));
    // The status is the failing rule's code, as the log reports it.
    const std::string log = package.ReadSetupLog();
    const auto failed = log.find("Install failed");
    ASSERT_NE(std::string::npos, failed) << log;
    const auto code = log.find("Mapped: ", failed);
    ASSERT_NE(std::string::npos, code) << log.substr(failed, 400);
    const unsigned long value = std::stoul(log.substr(code + 8));
    EXPECT_NE(0u, value);
    EXPECT_EQ(static_cast<int>(value & 0xFF ? value & 0xFF : 255), result.status)
        << log.substr(failed, 400);
}
} // namespace
