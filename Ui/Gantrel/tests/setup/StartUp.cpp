// The setup program's start-up, run as a separate process from a package of
// its own (root, so the elevated branch): the package check, the log types,
// the path ids, the argument limit, the exit statuses and a wizard run
// without a display.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "SetupTest.h"
#include "Ui/Gantrel/YGantrelMain.h"

namespace
{
using GantrelTest::Exists;
using GantrelTest::Package;

// lstat does not follow links, so a symbolic link to a directory gives false, as a missing path
// does.
bool IsDirectory(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Takes the first flags line in the text, so for a later run the caller has to cut off the earlier
// part of the log. Without the line the result is empty; when no newline follows, the count is
// huge and substr stops at the end of the text.
std::string FlagsLine(const std::string& log)
{
    const auto at = log.find("Startup log flags: ");
    if (at == std::string::npos)
        return std::string();
    return log.substr(at, log.find('\n', at) - at);
}

TEST(GantrelStartUp, ExitStatusFollowsTheCodeAndAFailureNeverExitsZero)
{
    // An exit status keeps the low eight bits. 300 is 256 + 44 and gives 44, but 256 and 512 have
    // a low byte of zero and would look like success, so they become 255.
    const struct
    {
        int code;
        int status;
    } cases[] = {{0, 0}, {175, 175}, {212, 212}, {237, 237}, {256, 255}, {512, 255}, {300, 44}};
    for (const auto& c : cases)
        EXPECT_EQ(c.status, Ui::Gantrel::ExitStatusForResult(c.code)) << "code " << c.code;
}

TEST(GantrelStartUp, OutsideAPackageItSaysSoAndEndsWith212)
{
    Package package;
    const GantrelTest::Result result = package.Run({"-silent=Yes"}, {}, package.LooseProgram());
    EXPECT_EQ(212, result.status) << result.err;
    // The whole standard output is compared, so any further line printed there fails the test.
    EXPECT_EQ("Unable to determine install package root directory\n", result.out);
    EXPECT_FALSE(Exists(package.SetupLog())) << "nothing is set up before the package is known";
}

// One rule whose directory the start-up has made already.
constexpr const char* kHarmlessIni = "[install]\ndirectory=create,/var/lib/qov/database\n";

TEST(GantrelStartUp, AnEmptyProfileEnablesTheThreeFixedTypesAndThePathIdsAreMade)
{
    Package package;
    // A rule that changes nothing: the run succeeds.
    package.SetInstallIni(kHarmlessIni);
    // Path id 4's directory is made when missing.
    ZynTest::TempDir::Remove(package.Contents() + "/Resources/resource");
    // Makes sure the directory is gone; otherwise finding it after the run would prove nothing.
    ASSERT_FALSE(Exists(package.Contents() + "/Resources/resource"));
    GantrelTest::Result result = package.Run({"-silent=Yes"});
    ASSERT_EQ(0, result.status) << result.err;
    const std::string log = package.ReadSetupLog();
    EXPECT_NE(std::string::npos, FlagsLine(log).find("Startup log flags: ZYN_EXC,CRITICAL,INS_EXC"))
        << FlagsLine(log);
    // An empty flags line would pass this too; the check before it rules that out.
    EXPECT_EQ(std::string::npos, FlagsLine(log).find("TASK"));
    EXPECT_TRUE(IsDirectory(package.Root("varlib") + "/qov/database"));
    EXPECT_TRUE(IsDirectory(package.ConfigTemplates()));
    EXPECT_TRUE(IsDirectory(package.Contents() + "/Resources/resource"));

    package.SetConfig("[configuration]\ndebugOutput=TASK,THREAD\n");
    result = package.Run({"-silent=Yes"});
    ASSERT_EQ(0, result.status) << result.err;
    // Cuts off the first run's log, because FlagsLine would otherwise return that run's line. The
    // configured types have to appear in addition to the three fixed ones.
    const std::string flags = FlagsLine(package.ReadSetupLog().substr(log.size()));
    for (const char* name : {"ZYN_EXC", "CRITICAL", "INS_EXC", "TASK", "THREAD"})
        EXPECT_NE(std::string::npos, flags.find(name)) << flags;
}

TEST(GantrelStartUp, SeventyArgumentsReachTheProgramAsSixtyFour)
{
    Package package;
    package.SetInstallIni(kHarmlessIni);
    std::vector<std::string> arguments{"-silent=Yes"};
    // i runs from 2 to 69, which adds 68 arguments to "-silent=Yes". With the program's own name
    // the process is given 70.
    for (int i = 2; i < 70; ++i)
        arguments.push_back("arg" + std::to_string(i));
    ASSERT_EQ(69u, arguments.size());
    const GantrelTest::Result result = package.Run(arguments);
    ASSERT_EQ(0, result.status) << result.err;
    // The comma belongs to the search, so that a number merely starting with 64 does not match.
    EXPECT_NE(std::string::npos, package.ReadSetupLog().find("Arguments: 64,"));
}

TEST(GantrelStartUp, AMissingInstallIniEndsWith194)
{
    Package package;
    // If the file could not be removed, the run would have its rules and the status would say
    // nothing about a missing file.
    ASSERT_EQ(0, ::unlink((package.ConfigTemplates() + "/install.ini").c_str()));
    const GantrelTest::Result result = package.Run({"-silent=Yes"});
    EXPECT_EQ(194, result.status) << result.err;
    EXPECT_FALSE(Exists(package.Root("opt") + "/Tarvik Backup Agent.app"));
}

TEST(GantrelStartUp, AWizardRunWithoutADisplayEndsWithOneLineAndNoAbort)
{
    Package package;
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"-remove=Yes"}})
    {
        // xcb is Qt's platform for an X server. Qt by itself aborts the process when it cannot
        // start its platform, which would show here as a signal; the program has to notice the
        // missing display earlier.
        const GantrelTest::Result result = package.Run(arguments, {"QT_QPA_PLATFORM=xcb"});
        EXPECT_FALSE(result.signalled) << result.err;
        EXPECT_EQ(1, result.status);
        // One newline means one line: Qt's own messages about the platform would add more.
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("no display")) << result.err;
        EXPECT_FALSE(Exists(package.Root("opt") + "/Tarvik Backup Agent.app"));
    }
}
} // namespace
