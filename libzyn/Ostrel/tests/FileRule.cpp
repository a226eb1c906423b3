// The file rule on real trees: copy, delete, deferdelete, move and
// forcedelete, their roll-back and finalize, backups, modes, user.*
// attributes, cancellation during a copy.

#include <cstdlib>
#include <dirent.h>
#include <sys/mount.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrel/Rules/YFileRule.h"
#include "TestRules.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using OstrelTest::YTestInstaller;

// Sets the mode with chmod because the umask would narrow a mode given at creation. The temporary
// stream is closed at the end of its statement, so the content is written before the mode changes,
// even for a mode without write permission.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Uses lstat, so a link counts as existing even when its target is gone.
bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Gives the permission bits with setuid, setgid and sticky, or 0 when nothing is there. The mode
// of a link is its own, not that of its target.
mode_t Mode(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Every name below dir (recursively), relative, sorted.
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "")
{
    std::vector<std::string> names;
    DIR* handle = ::opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list, not a test failure.
    if (handle == nullptr)
        return names;
    while (dirent* entry = ::readdir(handle))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.push_back(prefix + name);
        // A link to a directory has the type DT_LNK, so it is listed but not entered.
        if (entry->d_type == DT_DIR)
            for (const std::string& below : Tree(dir + "/" + name, prefix + name + "/"))
                names.push_back(below);
    }
    ::closedir(handle);
    // readdir promises no order, so the sort is what makes two trees comparable. It goes by bytes
    // over the whole relative path: "logs/A.LOG" comes before "logs/c.txt".
    std::sort(names.begin(), names.end());
    return names;
}

// What a run left behind: the error raised by joining its thread, which tests as false when there
// was none, and the installer's journal.
struct Outcome
{
    ZynTest::CaughtError error;
    std::vector<std::string> journal;
};

// Loads the rules ("type=text") and runs them once.
Outcome RunRules(const std::vector<std::string>& rules)
{
    YTestInstaller installer;
    for (const std::string& rule : rules)
    {
        // Only the first "=" separates the type from the text, so "file=copy,a,/b" gives "file"
        // and "copy,a,/b", and a later "=" would stay in the text.
        const size_t equals = rule.find('=');
        installer.Add(rule.substr(0, equals), rule.substr(equals + 1));
    }
    installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
    Outcome outcome;
    // The rules run on the installer's thread and their failure surfaces in Join. The journal is
    // read only afterwards, when the run has ended.
    outcome.error = ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); });
    outcome.journal = installer.GetJournal().Entries();
    return outcome;
}

TEST(OstrelFileRule, ComponentCountsAndDescriptions)
{
    YTestInstaller installer;
    // Empty pieces are dropped before the count, so ",,," has 0 components and not 4. The other
    // two lie just outside the accepted range of 3 to 5.
    const std::vector<std::pair<const char*, const char*>> counts = {
        {"copy,a", "2"}, {"copy,a,b,c,d,e", "6"}, {",,,", "0"}};
    for (const auto& count : counts)
    {
        const ZynTest::CaughtError error =
            ZynTest::ExpectYError([&] { Zyn::Install::YFileRule rule(&installer, count.first); });
        EXPECT_EQ(Zyn::ZYNERR_INVALID_PARAM, error.code);
        EXPECT_EQ(15u, error.mask);
        EXPECT_EQ(std::string("Invalid component count") + count.second, error.info);
    }
    // The rows cover the defaults: without a target path the source path takes its place, and
    // without a target file the file name does. They also show that the command word is
    // case-sensitive ("Copy" is unknown), that a trailing slash is dropped and that macros are
    // expanded.
    const std::vector<std::pair<const char*, const char*>> descriptions = {
        {"copy,f,/src/,/dst", "Copy f to /dst"},
        {"copy,f,/src", "Copy f to /src"},
        {"move,f,/src,/dst", "Move f to /dst"},
        {"delete,f,/src,/dst,g", "Delete g"},
        {"deferdelete,f,/src", "Delete f"},
        {"forcedelete,*.log,/src", "Force delete *.log"},
        {"Copy,f,/src,/dst", "Unknown"},
        {"copy,$osSymbol$,$pathRoot$", "Copy mac to /opt/ostrel-test-package"},
    };
    for (const auto& d : descriptions)
        EXPECT_EQ(d.second, Zyn::Install::YFileRule(&installer, d.first).GetDescription())
            << d.first;
}

TEST(OstrelFileRule, BackupNamesCarryAVersionFourUuid)
{
    const Zyn::File::YPath path(Zyn::YString("/var/lib/some file"));
    // The fixed 4 is the UUID version and [89ab] its variant. The name and "transaction_backup"
    // join without a separator, which the search in the cancel test relies on.
    const std::regex form("/var/lib/some filetransaction_backup"
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string first = Zyn::Install::YFileRule::MakeBackupPath(path).AsUnixPath();
    const std::string second = Zyn::Install::YFileRule::MakeBackupPath(path).AsUnixPath();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    EXPECT_NE(first, second);
}

// Crosses an absent or existing target with a run that succeeds or is rolled back. A rolled-back
// run must leave the tree as it was; a successful one must carry over data, mode and attribute and
// leave no backup.
TEST(OstrelFileRule, CopyTable)
{
    struct Case
    {
        const char* name;
        bool targetExists; // an old file stands at the target
        bool laterFailure; // a later rule fails: the run rolls back
    };
    const std::vector<Case> cases = {
        {"new target, success", false, false},
        {"new target, rolled back", false, true},
        {"existing target, success", true, false},
        {"existing target, rolled back", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ZynTest::TempDir dir;
        ASSERT_EQ(0, ::mkdir((dir / "src").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dir / "dst").c_str(), 0755));
        // 200000 bytes make three full chunks of 65536 and a last one of 3392, so the loop and its
        // short end both run. The i / 251 term keeps the chunks different: without it the pattern
        // would repeat every 256 bytes, and a chunk written twice or in the wrong place would go
        // unnoticed.
        std::string data(200000, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7 + i / 251);
        WriteFile(dir / "src/f.bin", data, 0750);
        ASSERT_EQ(0, ::setxattr((dir / "src/f.bin").c_str(), "user.kind", "agent", 5, 0));
        // The new target lies two missing levels down, so roll-back has to remove both "deeper"
        // and "new", the inner one first.
        const std::string targetDir = c.targetExists ? dir / "dst" : dir / "dst/new/deeper";
        if (c.targetExists)
            WriteFile(dir / "dst/f.bin", "old content", 0600);
        const std::vector<std::string> before = Tree(dir.Path());

        // The "/" binds tighter than "+", so dir / "src," is the source path with the comma that
        // ends its component.
        std::vector<std::string> rules = {"file=copy,f.bin," + dir / "src," + targetDir};
        if (c.laterFailure)
            rules.push_back("step=fail,later");
        const Outcome outcome = RunRules(rules);

        const std::string target = targetDir + "/f.bin";
        if (c.laterFailure)
        {
            EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE, outcome.error.code);
            // Equal trees mean that the copy, its backup and the directories it made are all gone.
            // Tree compares names only, so the old content and mode need their own checks below.
            EXPECT_EQ(before, Tree(dir.Path()));
            if (c.targetExists)
            {
                EXPECT_EQ("old content", ReadFile(target));
                EXPECT_EQ(0600u, Mode(target));
            }
            continue;
        }
        EXPECT_FALSE(outcome.error) << outcome.error.summary;
        EXPECT_EQ(data, ReadFile(target));
        EXPECT_EQ(0750u, Mode(target));
        // The attribute is stored as 5 bytes without a terminator; the zeroed buffer supplies it
        // for the string comparison.
        char value[16] = {};
        EXPECT_EQ(5, ::getxattr(target.c_str(), "user.kind", value, sizeof(value)));
        EXPECT_STREQ("agent", value);
        for (const std::string& name : Tree(dir.Path()))
            EXPECT_EQ(std::string::npos, name.find("transaction_backup")) << name;
    }
}

TEST(OstrelFileRule, CopyCases)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(0, ::mkdir((dir / "src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir / "dst").c_str(), 0755));
    // 0604 is a mode that file creation would hardly give by itself, so finding it on the copy
    // shows that the mode was carried over.
    WriteFile(dir / "src/empty", "", 0604);
    WriteFile(dir / "src/f", "new", 0644);
    WriteFile(dir / "dst/f", "same name, kept", 0644);
    WriteFile(dir / "dst/g", "renamed target, replaced", 0644);
    WriteFile(dir / "elsewhere", "must not be written", 0644);
    ASSERT_EQ(0, ::symlink((dir / "elsewhere").c_str(), (dir / "dst/link").c_str()));

    // An empty file, a five-component copy and a copy onto a link, which is
    // moved aside and never written through.
    Outcome outcome = RunRules({"file=copy,empty," + dir / "src," + dir / "dst",
                                "file=copy,f," + dir / "src," + dir / "dst,g",
                                "file=copy,f," + dir / "src," + dir / "dst,link"});
    EXPECT_FALSE(outcome.error) << outcome.error.summary;
    EXPECT_EQ("", ReadFile(dir / "dst/empty"));
    EXPECT_EQ(0604u, Mode(dir / "dst/empty"));
    EXPECT_EQ("new", ReadFile(dir / "dst/g"));
    // With five components the target is dst/g, so the file in dst that shares the source's name
    // must stay untouched.
    EXPECT_EQ("same name, kept", ReadFile(dir / "dst/f"));
    // ReadFile follows links, so this line alone would also pass if the copy had written through
    // the link. The unchanged "elsewhere" on the next line rules that out.
    EXPECT_EQ("new", ReadFile(dir / "dst/link"));
    EXPECT_EQ("must not be written", ReadFile(dir / "elsewhere"));
    EXPECT_EQ((std::vector<std::string>{"dst", "dst/empty", "dst/f", "dst/g", "dst/link",
                                        "elsewhere", "src", "src/empty", "src/f"}),
              Tree(dir.Path()));

    // A missing source fails the rule, which puts its backup back itself;
    // the rule before it is rolled back.
    const std::vector<std::string> before = Tree(dir.Path());
    // The copy raises inside Execute and so never reaches the executed state; Rollback skips its
    // hook. The returned dst/g is therefore the rule's own clean-up, and the returned dst/f is the
    // roll-back of the delete.
    outcome = RunRules(
        {"file=delete,f," + dir / "dst", "file=copy,missing," + dir / "src," + dir / "dst,g"});
    EXPECT_EQ(Zyn::ZYNERR_FILE_NOT_FOUND, outcome.error.code) << outcome.error.summary;
    EXPECT_EQ(before, Tree(dir.Path()));
    EXPECT_EQ("new", ReadFile(dir / "dst/g"));
    EXPECT_EQ("same name, kept", ReadFile(dir / "dst/f"));

    // A directory at the target path's place fails the copy.
    WriteFile(dir / "plain", "x");
    // "plain" is a regular file, so no directory "sub" can be made below it.
    outcome = RunRules({"file=copy,f," + dir / "src," + dir / "plain/sub"});
    EXPECT_EQ(Zyn::ZYNERR_FILE_EXISTS, outcome.error.code) << outcome.error.summary;

    // A directory at the target file's place is 33 before anything moves:
    // it is neither set aside under a backup name nor changed.
    ASSERT_EQ(0, ::mkdir((dir / "dst/adir").c_str(), 0755));
    WriteFile(dir / "dst/adir/inside", "kept");
    const std::vector<std::string> withDirectory = Tree(dir.Path());
    outcome = RunRules(
        {"file=delete,g," + dir / "dst", "file=copy,f," + dir / "src," + dir / "dst,adir"});
    EXPECT_EQ(Zyn::ZYNERR_FILE_EXISTS, outcome.error.code) << outcome.error.summary;
    // The code is the same as for "plain/sub" above, so the text is what shows that the check for
    // a directory at the target refused the copy.
    EXPECT_NE(std::string::npos, outcome.error.info.find("A directory stands at the copy's target"))
        << outcome.error.info;
    // The delete of g ran before the refusal, so this comparison covers its roll-back as well as
    // the untouched directory.
    EXPECT_EQ(withDirectory, Tree(dir.Path()));
    EXPECT_EQ("kept", ReadFile(dir / "dst/adir/inside"));
}

// The delete moves f aside, so the copy finds no file at its target and keeps no backup of its
// own. Roll-back has to go from the last rule to the first: the copy of g is removed, then "first"
// returns. In the other order the copy's roll-back would remove the file just restored.
TEST(OstrelFileRule, DeleteThenCopyOntoTheSameFileRollsBackToTheFirst)
{
    ZynTest::TempDir dir;
    WriteFile(dir / "f", "first", 0640);
    WriteFile(dir / "g", "second", 0644);
    const std::vector<std::string> before = Tree(dir.Path());
    Outcome outcome =
        RunRules({"file=deferdelete,f," + dir.Path(),
                  "file=copy,g," + dir.Path() + "," + dir.Path() + ",f", "step=fail,later"});
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE, outcome.error.code);
    EXPECT_EQ(before, Tree(dir.Path()));
    EXPECT_EQ("first", ReadFile(dir / "f"));
    EXPECT_EQ(0640u, Mode(dir / "f"));

    // Without the failure: f is g's copy and no backup is left.
    outcome = RunRules(
        {"file=delete,f," + dir.Path(), "file=copy,g," + dir.Path() + "," + dir.Path() + ",f"});
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ("second", ReadFile(dir / "f"));
    EXPECT_EQ((std::vector<std::string>{"f", "g"}), Tree(dir.Path()));

    // Delete of a missing file does nothing.
    outcome = RunRules({"file=delete,missing," + dir.Path(), "step=fail,later"});
    // The rule before the failing step had renamed nothing, so its roll-back must not invent or
    // disturb a file.
    EXPECT_EQ((std::vector<std::string>{"f", "g"}), Tree(dir.Path()));
    outcome = RunRules({"file=delete,g," + dir.Path()});
    EXPECT_EQ(std::vector<std::string>{"f"}, Tree(dir.Path()));
}

// The failing last step starts a roll-back, yet the first move stays done, including the directory
// "new" made for it. The second move meets an existing file and the third has no source; both do
// nothing and let the run go on to the failing step.
TEST(OstrelFileRule, MoveIsFinal)
{
    ZynTest::TempDir dir;
    WriteFile(dir / "a", "moved");
    WriteFile(dir / "b", "source of a refused move");
    ASSERT_EQ(0, ::mkdir((dir / "to").c_str(), 0755));
    WriteFile(dir / "to/b", "already there");
    const Outcome outcome =
        RunRules({"file=move,a," + dir.Path() + "," + dir / "to/new",
                  "file=move,b," + dir.Path() + "," + dir / "to",
                  "file=move,nothing," + dir.Path() + "," + dir / "to", "step=fail,later"});
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE, outcome.error.code);
    EXPECT_EQ("moved", ReadFile(dir / "to/new/a"));
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ("source of a refused move", ReadFile(dir / "b"));
    EXPECT_EQ("already there", ReadFile(dir / "to/b"));
}

TEST(OstrelFileRule, ForceDeleteTable)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(0, ::mkdir((dir / "logs").c_str(), 0755));
    // A.LOG differs from the pattern only in case and has to survive, since the glob is
    // case-sensitive.
    for (const char* name : {"a.log", "b.log", "c.txt", "A.LOG"})
        WriteFile(dir / "logs/" + name, name);
    // A directory whose name matches is kept, and the matching file inside it too, because the
    // rule looks only at the direct entries of the target path.
    ASSERT_EQ(0, ::mkdir((dir / "logs/sub.log").c_str(), 0755));
    WriteFile(dir / "logs/sub.log/inner.log", "below");
    // The link matches by its own name and is itself removed; c.txt, to which it points, stays.
    ASSERT_EQ(0, ::symlink((dir / "logs/c.txt").c_str(), (dir / "logs/link.log").c_str()));
    ASSERT_EQ(0, ::mkdir((dir / "empty").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir / "full").c_str(), 0755));
    WriteFile(dir / "full/kept", "kept");

    const Outcome outcome =
        RunRules({"file=forcedelete,*.log," + dir / "logs", "file=forcedelete,empty," + dir.Path(),
                  "file=forcedelete,full," + dir.Path(), "step=fail,later"});
    // Gone at once, and still gone after the roll-back.
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE, outcome.error.code);
    // "empty" is gone as an empty directory. "full" is neither emptied nor removed, and this
    // raises no error of its own.
    EXPECT_EQ((std::vector<std::string>{"full", "full/kept", "logs", "logs/A.LOG", "logs/c.txt",
                                        "logs/sub.log", "logs/sub.log/inner.log"}),
              Tree(dir.Path()));
}

TEST(OstrelFileRule, CancelDuringACopyPutsTheBackupBack)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(0, ::mkdir((dir / "src").c_str(), 0755));
    // 200 chunks of 64 KiB at 10 ms each take at least 2 seconds, which leaves the copy well under
    // way when Cancel comes about 100 ms after it was seen to begin.
    WriteFile(dir / "src/big", std::string(64 * 1024 * 200, 'n'));
    WriteFile(dir / "big", "old", 0600);
    WriteFile(dir / "other", "deleted by the first rule");
    const std::vector<std::string> before = Tree(dir.Path());

    // The delay is static and applies to every file rule in the process. It is set before the run
    // starts and put back to zero once Cancel has returned, so that later tests copy at full
    // speed.
    Zyn::Install::YFileRule::SetCopyChunkDelayForTest(10);
    YTestInstaller installer;
    installer.Add("file", "delete,other," + dir.Path());
    installer.Add("file", "copy,big," + dir / "src," + dir.Path());
    installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
    // Wait until the copy has begun: the old file is renamed aside.
    const auto copying = [&] {
        for (const std::string& name : Tree(dir.Path()))
            if (name.find("bigtransaction_backup") == 0)
                return true;
        return false;
    };
    // Polls for at least 5 seconds in steps of 1 ms before giving up.
    for (int i = 0; i < 5000 && !copying(); ++i)
        ::usleep(1000);
    ASSERT_TRUE(copying());
    ::usleep(100000);
    // Shows that the run was still going, so that the checks below are about a cancelled copy and
    // not a finished one.
    EXPECT_FALSE(installer.IsComplete());
    installer.Cancel();
    Zyn::Install::YFileRule::SetCopyChunkDelayForTest(0);

    // Cancel returns only when the run has ended, roll-back included, so the tree can be compared
    // at once. The next line shows that a cancelled run raises no error from Join.
    EXPECT_TRUE(installer.IsComplete());
    EXPECT_FALSE(ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); }));
    EXPECT_EQ(before, Tree(dir.Path()));
    EXPECT_EQ("old", ReadFile(dir / "big"));
    EXPECT_EQ("deleted by the first rule", ReadFile(dir / "other"));
}

// A ramfs keeps no user.* attributes: the copy fails with 34, its partial
// target goes and the backup comes back. The mount happens in a private
// mount namespace: the test runs itself again under unshare.
TEST(OstrelFileRule, CopyOntoAVolumeWithoutUserAttributesIs34)
{
    const char* const kChild = "OSTREL_RAMFS_CHILD";
    // The variable tells the two runs apart: the parent finds it unset, sets it for the child to
    // inherit and starts the child; the child goes straight to the test proper.
    if (std::getenv(kChild) == nullptr)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a ramfs needs root";
        char self[4096] = {};
        // readlink adds no terminator, so one byte of the zeroed buffer is held back for it.
        ASSERT_LT(0, ::readlink("/proc/self/exe", self, sizeof(self) - 1));
        ASSERT_EQ(0, ::setenv(kChild, "1", 1));
        const ZynTest::ProgramResult result = ZynTest::RunProgram(
            {"unshare", "--mount", "--propagation", "private", self,
             "--gtest_filter=OstrelFileRule.CopyOntoAVolumeWithoutUserAttributesIs34"});
        ::unsetenv(kChild);
        EXPECT_EQ(0, result.exitStatus) << result.output;
        // An exit status of 0 would also come from a child that skipped the test or whose filter
        // matched none, so the output must report one passed test.
        EXPECT_NE(std::string::npos, result.output.find("[  PASSED  ] 1 test")) << result.output;
        return;
    }

    ZynTest::TempDir dir;
    ASSERT_EQ(0, ::mkdir((dir / "src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir / "ram").c_str(), 0755));
    WriteFile(dir / "src/f", std::string(300000, 'a'), 0644);
    ASSERT_EQ(0, ::setxattr((dir / "src/f").c_str(), "user.kind", "agent", 5, 0));
    ASSERT_EQ(0, ::mount("none", (dir / "ram").c_str(), "ramfs", 0, nullptr)) << errno;
    WriteFile(dir / "ram/f", "old", 0600);
    // Taken after the mount, since the ramfs hides whatever the directory held before.
    const std::vector<std::string> before = Tree(dir / "ram");

    const Outcome outcome = RunRules({"file=copy,f," + dir / "src," + dir / "ram"});
    EXPECT_EQ(Zyn::ZYNERR_FILE_EXTENDED_ATTRIBUTES_NOT_SUPPORTED, outcome.error.code)
        << outcome.error.summary;
    EXPECT_EQ(before, Tree(dir / "ram"));
    EXPECT_EQ("old", ReadFile(dir / "ram/f"));
    EXPECT_EQ(0600u, Mode(dir / "ram/f"));
    // A mount point cannot be removed, so the volume goes before dir does.
    ASSERT_EQ(0, ::umount((dir / "ram").c_str()));
}

} // namespace
