// The agent installer: its macros, the path macros and sections of the
// install modes, the rule types it builds, and DoInstall's refusals.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Pellick/Rules/YDirectoryRule.h"
#include "Pellick/Rules/YServiceRule.h"
#include "TestPellick.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace PellickTest;
using Zyn::Install::MODE;

// An installer that records the rules it loads instead of running real ones.
class YRecordingPellick : public YTestPellick
{
public:
    using YTestPellick::YTestPellick;
    // The inherited LoadRule goes first, so a rule that raises is not recorded. The text is stored
    // as the file has it, with its macros unexpanded.
    void LoadRule(const Zyn::YString& type, const Zyn::YString& text) override
    {
        YTestPellick::LoadRule(type, text);
        loaded.push_back(type + "=" + text);
    }
    std::vector<std::string> loaded;
};

// [Install] is written with a capital although the code asks for "install", so the lookup has to
// ignore case. Installing gives two rules, one of its own and one through section=common; removing
// gives one.
const char* const kIni = "[Install]\n"
                         "directory=create,$pathTargetAppRoot$/Contents\n"
                         "section=common\n"
                         "[remove]\n"
                         "directory=delete,$pathTargetAppRoot$/Contents\n"
                         "[common]\n"
                         "directory=create,$pathTargetResource$\n";

// Checks the product macros straight after construction and the path macros after loading, since
// those are defined only by LoadInstallerRules.
TEST(PellickInstaller, MacrosOfTheProductAndThePaths)
{
    ZynTest::TempDir dir;
    WriteFile(dir / "install.ini", kIni);
    YRecordingPellick installer(dir / "package");
    const struct
    {
        const char* text;
        const char* expanded;
    } product[] = {
        {"$product$", "Tarvik Backup Agent"},
        {"$mfg$|$mfgRegistry$|$mfgShort$", "Tarvik Networks, Inc.|Tarvik Networks, Inc.|Tarvik"},
        {"$serviceName$", "com.tarvik.backup.tollimer"},
        {"$verInfoWithoutBuild$ $verInfoWithBuild$ $buildNumber$",
         "6.6.04-rel 6.6.04-300021-rel 300021"},
        {"$productDir$ $execName$ [$libdbgsuffix$]", "Tarvik Backup Agent.app Tollimer []"},
        {"$osSymbol$", "mac"},
    };
    // Several rows expand more than one macro in a single string; the row's text is printed on
    // failure to show which one it was.
    for (const auto& p : product)
        EXPECT_EQ(installer.ExpandMacros(p.text), p.expanded) << p.text;
    EXPECT_EQ(installer.GetDefaultProductPath().AsUnixPath(), "/opt/Tarvik Backup Agent.app");
    // Nothing has run yet, so this is the initial value.
    EXPECT_EQ(installer.GetProgressPercent(), 0u);

    installer.LoadConfig(Zyn::File::YPath(Zyn::YString(dir / "install.ini")));
    installer.LoadInstallerRules(Zyn::Install::MODE_INSTALL);
    const std::string package = dir / "package";
    const struct
    {
        // The $pathTarget...$ rows name places on the installed system; the other four lie in the
        // package directory given to the constructor.
        const char* macro;
        std::string value;
    } paths[] = {
        {"$pathAppRoot$", package},
        {"$pathBinRoot$", package + "/Contents/MacOS"},
        {"$pathConfig$", package + "/Contents/Resources/ConfigTemplates"},
        {"$pathResource$", package + "/Contents/Resources/resource"},
        {"$pathTargetAppRoot$", "/opt/Tarvik Backup Agent.app"},
        {"$pathTargetBinRoot$", "/opt/Tarvik Backup Agent.app/Contents/MacOS"},
        {"$pathTargetConfig$", "/etc/opt/Tarvik Backup Agent/config"},
        {"$pathTargetResource$", "/opt/Tarvik Backup Agent.app/Contents/Resources/resource"},
        {"$pathTargetDatabase$", "/var/lib/qov/database"},
        {"$pathTargetLog$", "/var/log"},
    };
    for (const auto& p : paths)
        EXPECT_EQ(installer.ExpandMacros(p.macro), p.value) << p.macro;
    // The order matters too: the section's own line comes first, then the one from [common].
    EXPECT_EQ(installer.loaded,
              (std::vector<std::string>{"directory=create,$pathTargetAppRoot$/Contents",
                                        "directory=create,$pathTargetResource$"}));
    // The recorded text above still held the macro; the rule built from the same text shows it
    // expanded.
    EXPECT_EQ(installer.CreateRule("directory", "create,$pathTargetResource$")->GetDescription(),
              "Create /opt/Tarvik Backup Agent.app/Contents/Resources/resource");

    // A destination set before loading is used as it is.
    YRecordingPellick elsewhere(dir / "package");
    // Must come before loading: LoadInstallerRules replaces only an empty destination, and the two
    // macros checked below are derived from it.
    elsewhere.SetDestinationPath(Zyn::File::YPath(Zyn::YString("/srv/Agent")));
    elsewhere.LoadConfig(Zyn::File::YPath(Zyn::YString(dir / "install.ini")));
    elsewhere.LoadInstallerRules(Zyn::Install::MODE_REPAIR);
    EXPECT_EQ(elsewhere.ExpandMacros("$pathTargetBinRoot$|$pathTargetResource$"),
              "/srv/Agent/Contents/MacOS|/srv/Agent/Contents/Resources/resource");
}

// Walks the mode numbers from 0 to 6, one beyond each end of the known modes.
TEST(PellickInstaller, EachModeReadsItsSection)
{
    ZynTest::TempDir dir;
    WriteFile(dir / "install.ini", kIni);
    // Modes 1, 3, 4 and 5 read the install section with its two rules and mode 2 the remove
    // section with its one; 0 and 6 load nothing and raise nothing.
    const struct
    {
        unsigned int mode;
        size_t rules;
    } modes[] = {{0, 0}, {1, 2}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {6, 0}};
    for (const auto& m : modes)
    {
        // A fresh installer for every mode, so that rules from the previous round do not add to
        // the count.
        YRecordingPellick installer(dir / "package");
        installer.LoadConfig(Zyn::File::YPath(Zyn::YString(dir / "install.ini")));
        installer.LoadInstallerRules(static_cast<MODE>(m.mode));
        EXPECT_EQ(installer.loaded.size(), m.rules) << m.mode;
        // The processor must hold as many rules as were recorded, which shows that they were
        // really added.
        EXPECT_EQ(installer.GetRuleProcessor().GetRuleCount(), m.rules) << m.mode;
    }
}

// The cases are a section that is absent, one that is empty, one that only includes an empty
// section, and a removal from a file with install rules alone. The third shows that a section=
// line does not count as a rule.
TEST(PellickInstaller, AMissingOrEmptyModeSectionIs194)
{
    ZynTest::TempDir dir;
    const struct
    {
        const char* ini;
        MODE mode;
        const char* section;
    } cases[] = {
        {"[remove]\ndirectory=delete,/opt/x\n", Zyn::Install::MODE_INSTALL, "install"},
        {"[install]\n[remove]\ndirectory=delete,/opt/x\n", Zyn::Install::MODE_UPGRADE, "install"},
        {"[install]\nsection=empty\n[empty]\n", Zyn::Install::MODE_REPAIR, "install"},
        {"[install]\ndirectory=create,/opt/x\n", Zyn::Install::MODE_REMOVE, "remove"},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ini);
        // Every case writes its own file, install0.ini to install3.ini.
        const std::string file = dir / ("install" + std::to_string(index++) + ".ini");
        WriteFile(file, c.ini);
        YRecordingPellick installer(dir / "package");
        installer.LoadConfig(Zyn::File::YPath(Zyn::YString(file)));
        // The qualified name calls the base installer's own DoInstall, whatever a derived class
        // declares under that name.
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { installer.Pellick::YPellickBase::DoInstall(c.mode); });
        EXPECT_EQ(static_cast<unsigned int>(BKPERR_FILE_NOT_FOUND), error.code);
        EXPECT_NE(std::string::npos,
                  error.info.find(std::string("no rules in its [") + c.section + "] section"))
            << error.info;
        // The error comes from loading the rules, which DoInstall does before it asks the engine
        // to start the thread.
        EXPECT_FALSE(installer.GetInstallerThread().IsActive()) << "nothing runs";
    }
}

// Covers the three ways a type word can go: built by the agent's class, built by the engine, or
// refused by the engine.
TEST(PellickInstaller, RuleTypesAndTheEnginesFallBack)
{
    YTestPellick installer;
    // The shared_ptr is a temporary, so the raw pointer is compared within the same expression and
    // not kept.
    EXPECT_NE(dynamic_cast<Pellick::YServiceRule*>(installer.CreateRule("service", "stop,s").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Pellick::YDirectoryRule*>(
                  installer.CreateRule("directory", "create,/a").get()),
              nullptr);
    // "file" is not among the agent's types, so this rule comes from the engine.
    EXPECT_EQ(installer.CreateRule("file", "copy,f,/a,/b")->GetDescription(), "Copy f to /b");
    // The same text with "service" in lower case was accepted above; only the case of the type
    // word differs.
    const auto unknown = ZynTest::ExpectYError([&] { installer.CreateRule("SERVICE", "stop,s"); });
    EXPECT_EQ(unknown.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(unknown.info, "Unknown rule SERVICE stop,s");
}

TEST(PellickInstaller, DoInstallRefusesWithoutARuleFileAndDuringARun)
{
    ZynTest::TempDir dir;
    // No rule file: refused before anything is loaded or stored.
    {
        YRecordingPellick installer(dir / "package");
        // The failed load leaves the configuration null, which is what the next call trips over.
        const auto missing = ZynTest::ExpectYError(
            [&] { installer.LoadConfig(Zyn::File::YPath(Zyn::YString(dir / "install.ini"))); });
        EXPECT_EQ(missing.code, static_cast<unsigned int>(BKPERR_FILE_NOT_FOUND));
        const auto refused =
            ZynTest::ExpectYError([&] { installer.DoInstall(Zyn::Install::MODE_INSTALL); });
        EXPECT_EQ(refused.code, Zyn::ZYNERR_INVALID_PARAM);
        // Mode 0 and a rule count of 0 show that the refusal came before any rule was loaded and
        // before the engine took over the mode.
        EXPECT_EQ(installer.GetMode(), 0u);
        EXPECT_TRUE(installer.IsComplete());
        EXPECT_EQ(installer.GetRuleProcessor().GetRuleCount(), 0u);
    }
    // During a run: refused, the running rules untouched, no rule added.
    WriteFile(dir / "install.ini", "[install]\nprocess=start,/bin/sleep 1\nprofile=put," +
                                       dir / "out.ini" + ",s,k,v\n[remove]\ndirectory=delete," +
                                       dir / "x" + "\n");
    YRecordingPellick installer(dir / "package");
    installer.LoadConfig(Zyn::File::YPath(Zyn::YString(dir / "install.ini")));
    // The checks up to Join need the install still running; the one-second sleep in the first rule
    // leaves time for them.
    installer.DoInstall(Zyn::Install::MODE_INSTALL);
    EXPECT_FALSE(installer.IsComplete());
    const auto running =
        ZynTest::ExpectYError([&] { installer.DoInstall(Zyn::Install::MODE_REMOVE); });
    EXPECT_EQ(running.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(installer.GetMode(), Zyn::Install::MODE_INSTALL);
    // Two install rules and no third: loading [remove] would have added its directory rule.
    EXPECT_EQ(installer.GetRuleProcessor().GetRuleCount(), 2u);
    // Waits for the thread to end, so the final state and the written file can be checked without
    // a race.
    installer.GetInstallerThread().Join();
    EXPECT_TRUE(installer.IsComplete());
    EXPECT_EQ(installer.GetProgressPercent(), 100u);
    // The profile rule comes after the sleep, so its output shows that the first run went on to
    // its end despite the refused call.
    EXPECT_EQ(ReadFile(dir / "out.ini"), "[s]\nk=v\n");
}

} // namespace
