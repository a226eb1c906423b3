// The agent's rule types on real trees: parse errors and descriptions, the
// directory, existing-file, glob, profile and symbolic-link tables with their
// roll-back and finalize.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Pellick/Rules/YDirectoryRule.h"
#include "Pellick/Rules/YExistingFileRule.h"
#include "Pellick/Rules/YGlobFileRule.h"
#include "Pellick/Rules/YProcessRule.h"
#include "Pellick/Rules/YProfileRule.h"
#include "Pellick/Rules/YServiceRule.h"
#include "Pellick/Rules/YSymlinkRule.h"
#include "TestPellick.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace PellickTest;

// A rule that fails the run when it executes, placed last.
const char* const kFail = "process=start,/bin/false";

// Both tables go through CreateRule alone. No rule is executed, so the paths in them need not
// exist.
TEST(PellickRules, ParseErrorsAndDescriptions)
{
    YTestPellick installer;
    // The count includes the command but not empty components: "put,/f,s,,k,v,w" has seven fields
    // and is reported as 6. Commands are case-sensitive. existingfile and profile refuse an
    // unknown one while parsing with code 1, whereas a wrong count gives 58. Rule type names are
    // case-sensitive too, so "Service" is an unknown rule.
    const struct
    {
        const char* type;
        const char* text;
        unsigned int code;
        unsigned int mask;
        const char* info;
    } errors[] = {
        {"directory", "create", 58, 15, "Invalid component count1"},
        {"directory", "create,/a,/b", 58, 15, "Invalid component count3"},
        {"existingfile", "move,/a", 58, 15, "Invalid component count2"},
        {"existingfile", "move,/a,/b,/c", 58, 15, "Invalid component count4"},
        {"existingfile", "Move,/a,/b", 1, 15,
         "YExistingFileRule currently  only supports move command not Move"},
        {"existingfile", "MOVE,/a,/b", 1, 15,
         "YExistingFileRule currently  only supports move command not MOVE"},
        {"glob", "delete,*", 58, 15, "Invalid component count2"},
        {"glob", "delete,*,/", 58, 510, "Directory seems invalid: / : /"},
        {"glob", "delete,*,/Library", 58, 510, "Directory seems invalid: /Library : /Library"},
        {"process", "start", 58, 15, "Invalid component count1"},
        {"process", "stop", 58, 15, "Invalid component count1"},
        {"profile", "put,/f,s,k", 58, 15, "Invalid component count4"},
        {"profile", "put,/f,s,,k,v,w", 58, 15, "Invalid component count6"},
        {"profile", "Put,/f,s,k,v", 1, 15, "YProfileRule only supports put command not Put"},
        {"service", "install,svc", 58, 15, "Invalid component count2"},
        {"service", "install,svc,a,b", 58, 15, "Invalid component count4"},
        {"service", "stop,svc,a,b,c", 58, 15, "Invalid component count5"},
        {"service", "start,svc,a", 58, 15, "Invalid component count3"},
        {"symlink", "create,/a", 58, 15, "Invalid component count2"},
        {"Service", "stop,svc", 58, 510, "Unknown rule Service stop,svc"},
        {"Directory", "create,/a", 58, 510, "Unknown rule Directory create,/a"},
    };
    for (const auto& e : errors)
    {
        const auto error = ZynTest::ExpectYError([&] { installer.CreateRule(e.type, e.text); });
        EXPECT_EQ(error.code, e.code) << e.type << " " << e.text;
        EXPECT_EQ(error.mask, e.mask) << e.type << " " << e.text;
        // An empty info in a row would leave the text unchecked; code and mask are compared for
        // every row.
        if (*e.info != '\0')
        {
            EXPECT_EQ(error.info, e.info) << e.type << " " << e.text;
        }
    }

    // Variables are replaced and a trailing slash is dropped before the text is made: "/a/b/"
    // reads "/a/b". The space after "stop," is kept, which gives two spaces in "Stop  Tollimer".
    // For the types shown with "Unknown", an unknown command is no parse error, unlike "Move" or
    // "Put" above.
    const struct
    {
        const char* type;
        const char* text;
        const char* description;
    } descriptions[] = {
        {"directory", "create,/a/b/", "Create /a/b"},
        {"directory", "delete,/a", "Delete /a"},
        {"directory", "deferdelete,/a", "Delete /a"},
        {"directory", "Create,/a", "Unknown"},
        {"existingfile", "move,/Library/A,/Library/B",
         "Existing file: Move /Library/A to /Library/B"},
        {"glob", "deferdelete,*.LOG,/Library/Caches", "Delete /Library/Caches (*.LOG)"},
        {"glob", "remove,*,/Library/Caches", "Unknown"},
        {"process", "start,/bin/true", "Start /bin/true"},
        {"process", "stop, Tollimer", "Stop  Tollimer"},
        {"process", "restart,x", "Unknown"},
        {"process", "start,/bin/echo $execName$,ignored", "Start /bin/echo Tollimer"},
        {"profile", "put,/etc/x/config.ini,installControl,buildNumber,$buildNumber$",
         "/etc/x/config.ini put [installControl] buildNumber = 300021"},
        {"service", "install,$serviceName$,d,root,/bin/true", "Install com.tarvik.backup.tollimer"},
        {"service", "install,s,,d,root,/bin/true", "Install s"},
        {"service", "remove,s", "Remove s"},
        {"service", "start,s", "Start s"},
        {"service", "stop,s", "Stop s"},
        {"service", "restart,s", "Restart s"},
        {"service", "enable,s", "Unknown"},
        {"symlink", "create,/Library/A,/usr/local/bin/a",
         "Create symlink: /usr/local/bin/a -> /Library/A"},
        {"symlink", "Create,/a,/b", "Unknown"},
    };
    for (const auto& d : descriptions)
        EXPECT_EQ(installer.CreateRule(d.type, d.text)->GetDescription(), d.description)
            << d.type << " " << d.text;
}

// The blocks share one tree and depend on their order: the second can delete "gone" because the
// roll-back in the first has made it again.
TEST(PellickRules, DirectoryTable)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "gone").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "full").c_str(), 0700), 0);
    WriteFile(dir / "full/f", "x");
    WriteFile(dir / "file", "x");

    {
        // A failed run: "create" removes only what it made, an empty
        // directory that was there stays; "delete" of a directory a later
        // rule removed makes it again.
        YTestPellick installer;
        installer.Add("directory=create," + dir / "kept/a/b/c");
        // After the roll-back "kept" is empty, so removing it would succeed if it were tried. That
        // it stays shows that the rule tells a directory it found from one it made.
        installer.Add("directory=create," + dir / "kept");
        installer.Add("directory=delete," + dir / "gone");
        // The delete rule leaves the directory alone while rules execute, so rmdir takes it away
        // in the middle of the run, and the roll-back has something to restore.
        installer.Add(std::string("process=start,/bin/rmdir ") + dir / "gone");
        installer.Add(kFail);
        EXPECT_EQ(installer.Run().code, Zyn::ZYNERR_PROCESS_FAILURE);
        EXPECT_TRUE(IsDirectory(dir / "kept"));
        EXPECT_FALSE(Exists(dir / "kept/a"));
        EXPECT_TRUE(IsDirectory(dir / "gone"));
    }
    {
        // A successful run: "create" stays; "delete" removes an empty
        // directory at finalize and leaves one with entries.
        YTestPellick installer;
        installer.Add("directory=create," + dir / "new/x");
        // "deferdelete" and "delete" are both carried out at finalize. A directory that still has
        // entries, or is not there at all, is no error, so the run succeeds with all three delete
        // rules.
        installer.Add("directory=deferdelete," + dir / "gone");
        installer.Add("directory=delete," + dir / "full");
        installer.Add("directory=delete," + dir / "missing");
        EXPECT_FALSE(installer.Run());
        EXPECT_TRUE(IsDirectory(dir / "new/x"));
        EXPECT_FALSE(Exists(dir / "gone"));
        EXPECT_TRUE(Exists(dir / "full/f"));
        EXPECT_FALSE(Exists(dir / "missing"));
    }
    {
        // A file in the way fails with 33 and leaves nothing made.
        YTestPellick installer;
        // This rule succeeds and makes three levels. The next one fails because "file" is a
        // regular file, and the roll-back must then remove all three, down to "made".
        installer.Add("directory=create," + dir / "made/file/x");
        installer.Add("directory=create," + dir / "file/x");
        EXPECT_EQ(installer.Run().code, Zyn::ZYNERR_FILE_EXISTS);
        EXPECT_FALSE(Exists(dir / "made"));
        EXPECT_EQ(ReadFile(dir / "file"), "x");
    }
    {
        // A link to a directory is no directory: "delete" of it at load time
        // records nothing there, and a roll-back makes nothing.
        ASSERT_EQ(::symlink("kept", (dir / "tokept").c_str()), 0);
        YTestPellick installer;
        // Compare "gone" in the first block: that was a real directory when the rule was loaded,
        // so it came back. Here the rule saw a link, so after rm has removed it nothing may appear
        // at that path.
        installer.Add("directory=delete," + dir / "tokept");
        installer.Add(std::string("process=start,/bin/rm ") + dir / "tokept");
        installer.Add(kFail);
        EXPECT_TRUE(installer.Run());
        EXPECT_FALSE(Exists(dir / "tokept"));
    }
}

TEST(PellickRules, ExistingFileTable)
{
    ZynTest::TempDir dir;
    WriteFile(dir / "a", "old agent");
    ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
    WriteFile(dir / "tree/f", "in tree");
    WriteFile(dir / "b-there", "b");
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);

    {
        // Moved items come back on a failure, also over what the run has
        // put at the source since.
        YTestPellick installer;
        installer.Add("existingfile=move," + dir / "a" + "," + dir / "a.moved");
        installer.Add("existingfile=move," + dir / "tree" + "," + dir / "tree.moved");
        // The link points at nothing, so the rule must look at the link itself. A check that
        // followed it would take the source for missing and skip the move.
        installer.Add("existingfile=move," + dir / "dangling" + "," + dir / "dangling.moved");
        installer.Add("existingfile=move," + dir / "missing" + "," + dir / "x");
        // The first rule has already moved "a" to a.moved, so this destination is taken and
        // b-there stays where it is. The cp rules below rely on that, as they read b-there.
        installer.Add("existingfile=move," + dir / "b-there" + "," + dir / "a.moved");
        installer.Add(std::string("process=start,/bin/cp ") + dir / "b-there " + dir / "a");
        // "tree" has been moved away by now, so this makes a new tree with sub in it, and the next
        // cp puts a file there. To bring the old tree back, the roll-back has to replace a
        // directory that is not empty.
        installer.Add("directory=create," + dir / "tree/sub");
        installer.Add(std::string("process=start,/bin/cp ") + dir / "b-there " +
                      dir / "tree/sub/f");
        installer.Add(kFail);
        EXPECT_EQ(installer.Run().code, Zyn::ZYNERR_PROCESS_FAILURE);
        EXPECT_EQ(ReadFile(dir / "a"), "old agent");
        EXPECT_EQ(ReadFile(dir / "tree/f"), "in tree");
        EXPECT_FALSE(Exists(dir / "tree/sub"));
        // LinkTarget reads the link itself, so this shows that the link came back as a link with
        // its old text.
        EXPECT_EQ(LinkTarget(dir / "dangling"), "nowhere");
        EXPECT_FALSE(Exists(dir / "a.moved"));
        EXPECT_FALSE(Exists(dir / "tree.moved"));
        EXPECT_FALSE(Exists(dir / "x"));
        EXPECT_EQ(ReadFile(dir / "b-there"), "b");
    }
    {
        // A successful run leaves them moved; an existing destination keeps
        // the source where it is.
        YTestPellick installer;
        // The roll-back above has put everything at its old place, so "a" can be moved again and
        // a.moved is free.
        installer.Add("existingfile=move," + dir / "a" + "," + dir / "a.moved");
        // b-there exists, so the move is skipped without an error: the source stays and the
        // destination keeps its content.
        installer.Add("existingfile=move," + dir / "dangling" + "," + dir / "b-there");
        EXPECT_FALSE(installer.Run());
        EXPECT_FALSE(Exists(dir / "a"));
        EXPECT_EQ(ReadFile(dir / "a.moved"), "old agent");
        EXPECT_EQ(LinkTarget(dir / "dangling"), "nowhere");
        EXPECT_EQ(ReadFile(dir / "b-there"), "b");
    }
}

TEST(PellickRules, GlobTable)
{
    ZynTest::TempDir dir;
    const std::string d = dir / "Caches/X";
    ASSERT_EQ(::mkdir((dir / "Caches").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // The pattern below is *.LOG. The names show that it matches in either case, that it takes
    // hidden files, and that it leaves other extensions alone.
    for (const char* name : {"a.log", "B.LOG", ".hidden.log", "keep.txt", "z.log"})
        WriteFile(d + "/" + name, name);
    // The name matches but belongs to a directory, which the rule neither removes nor enters:
    // inner.log would match as well and must survive.
    ASSERT_EQ(::mkdir((d + "/dir.log").c_str(), 0755), 0);
    WriteFile(d + "/dir.log/inner.log", "inner");
    WriteFile(dir / "target.txt", "target");
    ASSERT_EQ(::symlink((dir / "target.txt").c_str(), (d + "/link.log").c_str()), 0);
    // An entry that cannot be deleted (immutable) does not stop the walk.
    WriteFile(d + "/stuck.log", "stuck");
    // chattr +i needs privileges and a file system that supports it. Where it fails, immutable is
    // false and the test goes on without checking stuck.log.
    const bool immutable = ZynTest::RunProgram({"chattr", "+i", d + "/stuck.log"}).exitStatus == 0;

    YTestPellick installer;
    installer.Add("glob=deferdelete,*.LOG," + d);
    // A directory that does not exist is no error for this rule.
    installer.Add("glob=delete,*," + dir / "Caches/none");
    // "remove" is an unknown command and does nothing. With the pattern * it would otherwise take
    // keep.txt too.
    installer.Add("glob=remove,*," + d);
    const auto error = installer.Run();
    // The flag has to come off before the checks and before the end of the test, or the temporary
    // directory could not be emptied.
    if (immutable)
        ZynTest::RunProgram({"chattr", "-i", d + "/stuck.log"});
    EXPECT_FALSE(error) << error.summary;
    for (const char* gone : {"a.log", "B.LOG", ".hidden.log", "z.log", "link.log"})
        EXPECT_FALSE(Exists(d + "/" + gone)) << gone;
    EXPECT_EQ(ReadFile(d + "/keep.txt"), "keep.txt");
    EXPECT_EQ(ReadFile(d + "/dir.log/inner.log"), "inner");
    EXPECT_EQ(ReadFile(dir / "target.txt"), "target");
    if (immutable)
    {
        EXPECT_EQ(ReadFile(d + "/stuck.log"), "stuck");
    }
}

TEST(PellickRules, ProfileTable)
{
    ZynTest::TempDir dir;
    const std::string ini = dir / "config.ini";
    // The second key and the second section are there to show that a put leaves the rest of the
    // file alone.
    WriteFile(ini, "[installControl]\ninstalledVersion=6.5\nother=kept\n[more]\nx=1\n");
    const std::string before = ReadFile(ini);
    const auto read = [&](const std::string& file, const std::string& section,
                          const std::string& key) {
        return ZynTest::RunProgram({"python3", "-c",
                                    "import configparser,sys\n"
                                    "c=configparser.ConfigParser(strict=False,interpolation=None)\n"
                                    "c.optionxform=str\n"
                                    "c.read(sys.argv[1])\n"
                                    "print(c.get(sys.argv[2],sys.argv[3],fallback='<none>'))\n",
                                    file, section, key})
            .output;
    };
    {
        // Executed and rolled back: nothing written, no file made.
        YTestPellick installer;
        installer.Add("profile=put," + ini +
                      ",installControl,installedVersion,$verInfoWithoutBuild$");
        installer.Add("profile=put," + dir / "new.ini" + ",s,k,v");
        installer.Add(kFail);
        EXPECT_TRUE(installer.Run());
        // The whole text is compared, so a rewrite that kept the values but changed the layout
        // would fail as well.
        EXPECT_EQ(ReadFile(ini), before);
        EXPECT_FALSE(Exists(dir / "new.ini"));
    }
    {
        // A file that cannot be written (its directory is missing) fails the
        // installation: the files written before are put back.
        YTestPellick installer;
        installer.Add("profile=put," + ini +
                      ",installControl,installedVersion,$verInfoWithoutBuild$");
        installer.Add("profile=put," + dir / "new.ini" + ",s,k,v");
        // The directory is missing and the rule must not make it, so this write fails after the
        // two before it. The roll-back then restores the old text of the ini file and removes
        // new.ini, which did not exist before.
        installer.Add("profile=put," + dir / "nodir/new.ini" + ",s,k,v");
        EXPECT_TRUE(installer.Run());
        EXPECT_EQ(ReadFile(ini), before);
        EXPECT_FALSE(Exists(dir / "new.ini"));
        EXPECT_FALSE(Exists(dir / "nodir"));
    }
    {
        YTestPellick installer;
        installer.Add("profile=put," + ini +
                      ",installControl,installedVersion,$verInfoWithoutBuild$");
        // A second put to the same file has to build on the result of the first: both new values
        // are expected at the end, next to the untouched key.
        installer.Add("profile=put," + ini + ",installControl,buildNumber,$buildNumber$");
        installer.Add("profile=put," + dir / "new.ini" + ",s,k,v");
        EXPECT_FALSE(installer.Run());
        EXPECT_EQ(read(ini, "installControl", "installedVersion"), "6.6.04-rel\n");
        EXPECT_EQ(read(ini, "installControl", "buildNumber"), "300021\n");
        EXPECT_EQ(read(ini, "installControl", "other"), "kept\n");
        EXPECT_EQ(read(ini, "more", "x"), "1\n");
        EXPECT_EQ(read(dir / "new.ini", "s", "k"), "v\n");
    }
}

TEST(PellickRules, SymlinkTable)
{
    ZynTest::TempDir dir;
    WriteFile(dir / "file", "a file");
    // The target is relative and does not exist yet; the next line makes it in the same directory.
    // Its content later shows whether anything was written through the link.
    ASSERT_EQ(::symlink("old-target", (dir / "link").c_str()), 0);
    WriteFile(dir / "old-target", "old target");
    ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
    WriteFile(dir / "dir/inside", "inside");
    const std::regex backup(".*transaction_backup.*");
    // Lists the entries directly in the temporary directory whose names contain
    // transaction_backup. An empty list after a run means that each item set aside was put back or
    // removed.
    const auto backups = [&] {
        std::vector<std::string> found;
        DIR* handle = ::opendir(dir.Path().c_str());
        while (dirent* entry = ::readdir(handle))
            if (std::regex_match(entry->d_name, backup))
                found.push_back(entry->d_name);
        ::closedir(handle);
        return found;
    };
    {
        // Rolled back: each link gone, what stood there back.
        YTestPellick installer;
        // The three rules meet a regular file, a link and an empty place. The targets under /opt
        // are link text only and need not exist.
        installer.Add("symlink=create,/opt/A," + dir / "file");
        installer.Add("symlink=create,/opt/B," + dir / "link");
        installer.Add("symlink=create,/opt/gone/C," + dir / "fresh");
        installer.Add(kFail);
        EXPECT_TRUE(installer.Run());
        EXPECT_EQ(ReadFile(dir / "file"), "a file");
        EXPECT_EQ(LinkTarget(dir / "link"), "old-target");
        EXPECT_FALSE(Exists(dir / "fresh"));
        EXPECT_TRUE(backups().empty());
    }
    {
        // A directory at the link path fails the rule untouched, and the run
        // rolls back.
        YTestPellick installer;
        installer.Add("symlink=create,/opt/A," + dir / "file");
        // The rule before this one has already replaced "file" by a link. When this one fails on
        // the directory, that link must go and the file must come back.
        installer.Add("symlink=create,/opt/D," + dir / "dir");
        EXPECT_EQ(installer.Run().code, Zyn::ZYNERR_FILE_EXISTS);
        EXPECT_EQ(ReadFile(dir / "dir/inside"), "inside");
        EXPECT_EQ(ReadFile(dir / "file"), "a file");
        EXPECT_TRUE(backups().empty());
    }
    {
        // Succeeded: the links stand, old targets untouched, no backup left.
        YTestPellick installer;
        installer.Add("symlink=create,/opt/A," + dir / "file");
        installer.Add("symlink=create,/opt/B," + dir / "link");
        installer.Add("symlink=create,/opt/gone/C," + dir / "fresh");
        // "Create" with a capital is an unknown command: the rule is described as "Unknown", makes
        // no link and does not fail the run.
        installer.Add("symlink=Create,/opt/E," + dir / "unknown");
        EXPECT_FALSE(installer.Run());
        EXPECT_EQ(LinkTarget(dir / "file"), "/opt/A");
        EXPECT_EQ(LinkTarget(dir / "link"), "/opt/B");
        EXPECT_EQ(LinkTarget(dir / "fresh"), "/opt/gone/C");
        EXPECT_FALSE(Exists(dir / "unknown"));
        // The old link was replaced as a link. The file it pointed to was neither changed nor
        // removed.
        EXPECT_EQ(ReadFile(dir / "old-target"), "old target");
        EXPECT_TRUE(backups().empty());
    }
}

} // namespace
