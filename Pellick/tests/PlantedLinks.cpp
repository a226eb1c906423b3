// Links that someone other than root could have placed, on the way to each
// rule type's target, in the overlay machine: every rule fails with 254
// before it changes anything, and nothing is written through the link. A
// link root placed in a directory root alone can change is followed.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestPellick.h"
#include "Ui/Gantrel/bkperr.h"
#include "ZynTest/OverlayMachine.h"

namespace
{
using namespace PellickTest;
using ZynTest::OverlayMachine;

// What the links point at: a directory of root's with one file.
const std::string kVictim = "/opt/victim";
const std::string kPackage = "/opt/planted-package";
// A user who is not root.
constexpr uid_t kUser = 4242;

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Each true when done.
bool MakeDirectory(const std::string& path, mode_t mode, uid_t owner)
{
    ::mkdir(path.c_str(), mode);
    return ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), owner, owner) == 0;
}

bool PlantLink(const std::string& link, uid_t owner)
{
    return ::symlink(kVictim.c_str(), link.c_str()) == 0 &&
           ::lchown(link.c_str(), owner, owner) == 0;
}

// The victim, the package and the planted links:
//  /home/planter/p   a link in a directory of the user's
//  /opt/owned        a link of the user's in a directory of root's
//  /tmp/p            a link of the user's in the sticky shared directory
//  /opt/rootlink     root's link in a directory of root's: followed
int Prepare(std::ostream& report)
{
    bool done = MakeDirectory(kVictim, 0755, 0) && MakeDirectory(kPackage, 0755, 0) &&
                MakeDirectory("/home", 0755, 0) && MakeDirectory("/home/planter", 0755, kUser);
    WriteFile(kVictim + "/keep", "the victim's file\n");
    WriteFile(kPackage + "/source.dat", "package data\n");
    for (const auto& link : std::vector<std::pair<std::string, uid_t>>{{"/home/planter/p", kUser},
                                                                       {"/opt/owned", kUser},
                                                                       {"/tmp/p", kUser},
                                                                       {"/opt/rootlink", 0}})
        done = PlantLink(link.first, link.second) && done;
    if (!done)
        report << "the links could not be planted\n";
    return done ? 0 : 1;
}

// Every rule type with its target through link L (the link's path).
std::vector<std::string> RulesThrough(const std::string& l)
{
    return {
        "directory=create," + l + "/made",
        "directory=create," + l,
        "file=copy,source.dat," + kPackage + "," + l,
        "file=delete,keep," + l,
        "profile=put," + l + "/config.ini,section,key,value",
        "existingfile=move," + l + "/keep," + kVictim + "/moved",
        "existingfile=move," + kVictim + "/keep," + l + "/moved",
        "symlink=create,/etc/passwd," + l + "/made",
        "glob=delete,*," + l,
    };
}

TEST(PellickPlantedLinks, EveryRuleTypeRefusesALinkOthersCouldHavePlaced)
{
    OverlayMachine::Options options;
    options.fixedPaths = {kVictim, "/home/planter", "/tmp/p", "/opt/owned"};
    for (const std::string link : {"/home/planter/p", "/opt/owned", "/tmp/p"})
    {
        SCOPED_TRACE(link);
        const auto outcome = OverlayMachine::Run(
            Prepare,
            [&](std::ostream& report) {
                for (const std::string& rule : RulesThrough(link))
                {
                    YTestPellick installer(kPackage);
                    installer.Add(rule);
                    const ZynTest::CaughtError error = installer.Run();
                    report << rule << " -> " << error.code << "\n";
                }
                return 0;
            },
            options);
        ASSERT_EQ("", outcome.setupError);
        ASSERT_EQ(0, outcome.prepareStatus) << outcome.report;
        std::string expected;
        for (const std::string& rule : RulesThrough(link))
            expected += rule + " -> " + std::to_string(BKPERR_FILE_ACCESS_DENIED) + "\n";
        EXPECT_EQ(expected, outcome.report);
        EXPECT_EQ("", Join(outcome.changed)) << "nothing is written through the link";
        EXPECT_EQ("", Join(outcome.leftovers));
    }
}

TEST(PellickPlantedLinks, RootsOwnLinkInRootsDirectoryIsFollowed)
{
    OverlayMachine::Options options;
    options.fixedPaths = {kVictim};
    const auto outcome = OverlayMachine::Run(
        Prepare,
        [&](std::ostream& report) {
            YTestPellick installer(kPackage);
            installer.Add("directory=create,/opt/rootlink/made");
            installer.Add("file=copy,source.dat," + kPackage + ",/opt/rootlink/made");
            report << installer.Run().code << " " << ReadFile(kVictim + "/made/source.dat");
            return 0;
        },
        options);
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus) << outcome.report;
    EXPECT_EQ("0 package data\n", outcome.report);
}

TEST(PellickPlantedLinks, AnInstallLocationBeneathAUsersDirectoryIsRefused)
{
    OverlayMachine::Options options;
    options.fixedPaths = {"/home/planter"};
    const auto outcome = OverlayMachine::Run(
        Prepare,
        [&](std::ostream& report) {
            const std::string ini = "/run/planted-install.ini";
            WriteFile(ini, "[install]\ndirectory=create,$pathTargetAppRoot$\n");
            YTestPellick installer(kPackage);
            installer.LoadConfig(Zyn::File::YPath(Zyn::YString(ini)));
            installer.SetDestinationPath(
                Zyn::File::YPath(Zyn::YString("/home/planter/Tarvik Backup Agent.app")));
            const ZynTest::CaughtError error = ZynTest::CatchYError(
                [&] { installer.Pellick::YPellickBase::DoInstall(Zyn::Install::MODE_INSTALL); });
            report << error.code << " " << (error.info.find("/home/planter") != std::string::npos)
                   << "\n";
            return 0;
        },
        options);
    ASSERT_EQ("", outcome.setupError);
    ASSERT_EQ(0, outcome.prepareStatus) << outcome.report;
    EXPECT_EQ(std::to_string(BKPERR_FILE_ACCESS_DENIED) + " 1\n", outcome.report);
    EXPECT_EQ("", Join(outcome.changed));
}

} // namespace
