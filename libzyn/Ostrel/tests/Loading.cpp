// Loading install.ini: includes, macros, letter case, unknown types, cycles, a
// missing file; the rule base's splitting of a rule text.

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "TestRules.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Exception/ErrorMap.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

namespace
{
using OstrelTest::YTestInstaller;

// One row of the table: the text of a rule file, the section to load from it, and the rules and
// error that must come out. A failing row can still list rules, namely those loaded before the
// walk reached the error.
struct LoadCase
{
    const char* name;
    const char* ini;
    const char* section;
    std::vector<std::string> loaded; // the rules loaded, in order, error or not
    unsigned int code;               // 0: loads without error
    const char* info;                // the error's info text, or a part of it
    // True compares the whole info text, false looks for info anywhere inside it. Rows with code 0
    // use neither.
    bool infoExact;
};

const std::vector<LoadCase>& LoadCases()
{
    // A section is part of a cycle only while it is still open, so including the same one twice in
    // a row is fine. In the three-step row install, one, two and three are open when ONE is
    // reached. Names match whatever their case, so the walk raises there: step=ok,o is already
    // loaded, step=ok,never is not. The macro rows count on $osSymbol$ giving mac, which is why
    // their sections carry that name.
    static const std::vector<LoadCase> cases = {
        {"include in place",
         "[install]\nstep=ok,a\nsection=common\nstep=ok,b\n[common]\nstep=ok,c\nstep=ok,d\n",
         "install",
         {"step=ok,a", "step=ok,c", "step=ok,d", "step=ok,b"},
         0,
         "",
         false},
        {"include twice side by side",
         "[install]\nsection=common\nsection=common\nstep=ok,b\n[common]\nstep=ok,c\n",
         "install",
         {"step=ok,c", "step=ok,c", "step=ok,b"},
         0,
         "",
         false},
        {"nested include twice, not a cycle",
         "[install]\nsection=one\nsection=one\n[one]\nsection=two\n[two]\nstep=ok,t\n",
         "install",
         {"step=ok,t", "step=ok,t"},
         0,
         "",
         false},
        {"macro-expanded include",
         "[install]\nsection=$osSymbol$\nstep=ok,b\n[mac]\nstep=ok,m\n",
         "install",
         {"step=ok,m", "step=ok,b"},
         0,
         "",
         false},
        {"section found whatever its case",
         "[INSTALL]\nsection=CoMmOn\n[common]\nstep=ok,c\n",
         "Install",
         {"step=ok,c"},
         0,
         "",
         false},
        {"only the first of two sections of one name",
         "[install]\nstep=ok,first\n[Install]\nstep=ok,second\n",
         "install",
         {"step=ok,first"},
         0,
         "",
         false},
        {"comments and blank lines",
         "; leading comment\n[install]\n\nstep=ok,a ; trailing comment\n# whole line\n"
         "step=ok,b#c\n",
         "install",
         {"step=ok,a", "step=ok,b"},
         0,
         "",
         false},
        {"missing section", "[install]\nstep=ok,a\n", "remove", {}, 0, "", false},
        {"missing included section",
         "[install]\nsection=nowhere\nstep=ok,a\n",
         "install",
         {"step=ok,a"},
         0,
         "",
         false},
        {"Section with a capital is no include",
         "[install]\nstep=ok,a\nSection=common\nstep=ok,b\n[common]\nstep=ok,c\n",
         "install",
         {"step=ok,a"},
         Zyn::ZYNERR_INVALID_PARAM,
         "Unknown rule Section common",
         true},
        {"File with a capital is no file rule",
         "[install]\nFile=copy,a,b\n",
         "install",
         {},
         Zyn::ZYNERR_INVALID_PARAM,
         "Unknown rule File copy,a,b",
         true},
        {"a bare word is a type with an empty text",
         "[install]\ncopy\n",
         "install",
         {},
         Zyn::ZYNERR_INVALID_PARAM,
         "Unknown rule copy ",
         true},
        {"direct cycle",
         "[install]\nstep=ok,a\nsection=Install\nstep=ok,b\n",
         "install",
         {"step=ok,a"},
         Zyn::ZYNERR_INVALID_PARAM,
         "install -> Install",
         false},
        {"three-step cycle",
         "[install]\nsection=one\n[one]\nstep=ok,o\nsection=two\n[two]\nsection=three\n"
         "[three]\nsection=ONE\nstep=ok,never\n",
         "install",
         {"step=ok,o"},
         Zyn::ZYNERR_INVALID_PARAM,
         "install -> one -> two -> three -> ONE",
         false},
        {"cycle through a macro",
         "[install]\nsection=mac\n[mac]\nsection=$osSymbol$\n",
         "install",
         {},
         Zyn::ZYNERR_INVALID_PARAM,
         "install -> mac -> mac",
         false},
    };
    return cases;
}

TEST(OstrelLoading, InstallIniTable)
{
    ZynTest::TempDir dir;
    unsigned int index = 0;
    for (const LoadCase& c : LoadCases())
    {
        SCOPED_TRACE(c.name);
        // One file per case: the shared profile cache keys on the path.
        const std::string file = dir / ("install" + std::to_string(index++) + ".ini");
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before Load opens it.
        std::ofstream(file) << c.ini;

        YTestInstaller installer;
        // Rows without an error go through here too and come back with code 0, so one comparison
        // below serves both kinds.
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { installer.Load(file, c.section); });
        EXPECT_EQ(c.loaded, installer.Loaded());
        // The rule processor must hold exactly as many rules as the test recorded, also after a
        // load that raised half way.
        EXPECT_EQ(c.loaded.size(), installer.GetRuleProcessor().GetRuleCount());
        EXPECT_EQ(c.code, error.code);
        if (c.code == 0)
            continue;
        if (c.infoExact)
            EXPECT_EQ(c.info, error.info);
        else
            EXPECT_NE(std::string::npos, error.info.find(c.info)) << error.info;
    }
}

// A chain of includes, each section naming the next: depth sections open at
// once, the last holding one rule.
std::string IncludeChain(unsigned int depth)
{
    // For depth 3 this gives install naming s1, s1 naming s2, and s2 with the rule: three sections
    // open at once. The depth must be at least 2, because install names s1 in any case.
    std::string ini = "[install]\nsection=s1\n";
    // The loop stops before section depth - 1, which gets the rule instead of a further include.
    for (unsigned int i = 1; i + 1 < depth; ++i)
        ini += "[s" + std::to_string(i) + "]\nsection=s" + std::to_string(i + 1) + "\n";
    ini += "[s" + std::to_string(depth - 1) + "]\nstep=ok,deep\n";
    return ini;
}

TEST(OstrelLoading, IncludesNestMostSixtyFourDeepAndALongChainIs58NotACrash)
{
    ZynTest::TempDir dir;
    // 64 is the deepest chain that loads and 65 the first that is refused. The chain of 20000 must
    // be refused at the same point, so the walk may not follow it to its end first.
    const struct
    {
        unsigned int depth;
        unsigned int code;
    } cases[] = {{64, 0}, {65, 58}, {20000, 58}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.depth);
        const std::string file = dir / ("chain" + std::to_string(c.depth) + ".ini");
        std::ofstream(file) << IncludeChain(c.depth);
        YTestInstaller installer;
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { installer.Load(file, "install"); });
        EXPECT_EQ(c.code, error.code) << error.info;
        if (c.code == 0)
        {
            EXPECT_EQ(std::vector<std::string>{"step=ok,deep"}, installer.Loaded());
            continue;
        }
        // The only rule sits in the last section, which a refused chain never reaches.
        EXPECT_EQ(0u, installer.GetRuleProcessor().GetRuleCount());
        EXPECT_NE(std::string::npos, error.info.find("deeper than 64")) << error.info;
        EXPECT_NE(std::string::npos, error.info.find("install -> s1 -> s2 -> ")) << error.info;
        // With install as the first open section, s63 is the 64th, so s64 is the one refused. That
        // holds for both failing depths.
        EXPECT_NE(std::string::npos, error.info.find("s63 -> s64")) << error.info;
    }
}

TEST(OstrelLoading, MissingRuleFileIs194)
{
    ZynTest::TempDir dir;
    YTestInstaller installer;
    // Three ways of having no file: a missing name in a directory that exists, a missing
    // directory, and a path that is itself a directory. All must give the same error, naming the
    // path.
    for (const std::string& path : {dir / "install.ini", dir / "sub/install.ini", dir.Path()})
    {
        SCOPED_TRACE(path);
        const ZynTest::CaughtError error =
            ZynTest::ExpectYError([&] { installer.Load(path, "install"); });
        EXPECT_EQ(BKPERR_FILE_NOT_FOUND, error.code);
        EXPECT_EQ(0x200000au, error.mask);
        EXPECT_STREQ("BKPERR_FILE_NOT_FOUND", Zyn::GetErrorMessageName(error.code));
        EXPECT_NE(std::string::npos, error.info.find(path)) << error.info;
    }
    // The same installer took all three failures and must still hold no rule.
    EXPECT_EQ(0u, installer.GetRuleProcessor().GetRuleCount());
}

TEST(OstrelLoading, FiveThousandRulesInOrder)
{
    ZynTest::TempDir dir;
    const std::string file = dir / "install.ini";
    std::vector<std::string> expected;
    {
        std::ofstream out(file);
        out << "[install]\n";
        for (int i = 0; i < 5000; ++i)
        {
            // The include is written just before r2500, so its rule m has to load between r2499
            // and r2500. That is why the expected list takes m right after r2499.
            if (i == 2500)
                out << "section=middle\n";
            out << "step=ok,r" << i << "\n";
            expected.push_back("step=ok,r" + std::to_string(i));
            if (i == 2499)
                expected.push_back("step=ok,m");
        }
        // The included section stands after all the rules of install; where it is defined has no
        // effect on the order.
        out << "[middle]\nstep=ok,m\n";
    }
    YTestInstaller installer;
    installer.Load(file, "install");
    EXPECT_EQ(expected, installer.Loaded());
    // The 5000 numbered rules and the one from middle.
    EXPECT_EQ(5001u, installer.GetRuleProcessor().GetRuleCount());

    // They also run in that order.
    installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
    installer.GetInstallerThread().Join();
    const std::vector<std::string> journal = installer.GetJournal().Entries();
    // Each rule leaves two entries, 10002 in all. This has to be an ASSERT, as the loop below
    // indexes the journal by that size.
    ASSERT_EQ(2 * expected.size(), journal.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        // Cuts the type and the first component off: "step=ok,r7" becomes "r7", the name the
        // journal uses.
        const std::string name = expected[i].substr(std::string("step=ok,").size());
        ASSERT_EQ("x:" + name, journal[i]);
        // Finalization starts only after the last rule has been executed, so the f entries fill
        // the second half, from index 5001 on, in the same order as the x entries.
        ASSERT_EQ("f:" + name, journal[expected.size() + i]);
    }
}

TEST(OstrelLoading, IterateRulesRefusesNoProfileAndAnEmptyFunction)
{
    ZynTest::TempDir dir;
    const std::string file = dir / "install.ini";
    std::ofstream(file) << "[install]\nstep=ok,a\n";
    YTestInstaller installer;
    EXPECT_EQ(Zyn::ZYNERR_INVALID_PARAM,
              ZynTest::ExpectYError([&] {
                  // The empty braces stand for a profile that was never opened; the function is a
                  // valid one, so the error can only come from the profile.
                  installer.IterateRules({}, "install",
                                         [](const Zyn::YString&, const Zyn::YString&) {});
              }).code);
    EXPECT_EQ(Zyn::ZYNERR_UNEXPECTED_OS_ERROR,
              ZynTest::ExpectYError([&] {
                  // Here the profile is good and the function is empty, which gives a different
                  // code from the missing profile.
                  installer.IterateRules(YTestInstaller::OpenRuleFile(Zyn::File::YPath(file)),
                                         "install", {});
              }).code);
    // A failed walk leaves no section open: the same section loads again.
    installer.Load(file, "install");
    EXPECT_EQ(std::vector<std::string>{"step=ok,a"}, installer.Loaded());
}

TEST(OstrelLoading, EngineMacros)
{
    YTestInstaller installer;
    // An unknown macro such as $nope$ stays in the text as written, while $binExt$ is known and
    // expands to nothing, so the result ends in a dash.
    EXPECT_EQ(std::string(OstrelTest::kPackageRoot) + "/mac-x86_64-$nope$-",
              installer.ExpandMacros("$pathRoot$/$osSymbol$-$osProc$-$nope$-$binExt$"));
    installer.AddMacro("productDir", "Some Product");
    // The journal shows the expanded text, so a rule never works with the raw macro. The space in
    // the value does not split the component.
    installer.Add("step", "ok,$productDir$/$osSymbol$");
    installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
    installer.GetInstallerThread().Join();
    EXPECT_EQ((std::vector<std::string>{"x:Some Product/mac", "f:Some Product/mac"}),
              installer.GetJournal().Entries());
}

TEST(OstrelLoading, RuleTextSplittingAndDefaultDescription)
{
    YTestInstaller installer;
    struct Case
    {
        const char* text;
        std::vector<Zyn::YString> components;
        const char* description;
    };
    // Commas separate and empty pieces are dropped, but blanks are kept: ",,ok , b" gives "ok "
    // and " b". The default description puts a colon after each component, hence "ok : b:" with
    // its blanks.
    const std::vector<Case> cases = {
        {"ok,a,,b,", {"ok", "a", "b"}, "ok:a:b:"},
        {",,ok , b", {"ok ", " b"}, "ok : b:"},
        {"ok,copy,a,b", {"ok", "copy", "a", "b"}, "ok:copy:a:b:"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The rule is built directly instead of through Add, so that its components can be read
        // from the object; the installer never runs it and its state stays new.
        OstrelTest::YStepRule rule(&installer, c.text, installer.GetSharedJournal());
        EXPECT_EQ(c.components, rule.GetComponents());
        EXPECT_EQ(c.description, rule.GetDescription());
        EXPECT_EQ(Zyn::Install::RULE_STATE_NEW, rule.GetState());
    }
    // The step rule needs two components; the empty text gives none.
    EXPECT_EQ(Zyn::ZYNERR_INVALID_PARAM,
              ZynTest::ExpectYError([&] { installer.Add("step", ""); }).code);
}

} // namespace
