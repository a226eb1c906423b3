// The setup log's fixed name in the world-writable /tmp: whatever another
// user put there (a link, a hard link, a file of theirs, a FIFO) is set
// aside, untouched, and the log is created anew; the run goes on.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "SetupTest.h"
#include "Ui/Gantrel/SetupLog.h"
#include "ZynTest/RunProgram.h"

namespace
{
using GantrelTest::Package;

// The entries of directory whose names start with prefix.
std::vector<std::string> Entries(const std::string& directory, const std::string& prefix)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be opened gives an empty list, the same as one with no match. rfind
    // with position 0 can match only at the start of the name, which makes it a prefix test.
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr)
        if (std::string(entry->d_name).rfind(prefix, 0) == 0)
            names.push_back(entry->d_name);
    if (dir)
        ::closedir(dir);
    return names;
}

// Cases share one sequence: plant, run the program, check the new log, then pass the path of the
// entry set aside to the closure that plant returned. That path is known only after the run, so
// plant cannot do this check itself.
TEST(GantrelSetupLog, SetupLogSetsAsideWhatIsNotOurs)
{
    const struct
    {
        const char* name;
        // Puts something at the log's name; returns a check that it was
        // left as it was, given its new path.
        std::function<std::function<void(const std::string&)>(const Package&)> plant;
    } cases[] = {
        {"a symbolic link to a file elsewhere",
         [](const Package& package) {
             // The target lies outside the directory that becomes the program's /tmp but stays
             // reachable for it, so a write through the link would change the checksum.
             const std::string target = package.Dir() + "/precious.txt";
             ZynTest::WriteFile(target, "precious\n");
             const std::string before = ZynTest::RunProgram({"/usr/bin/sha256sum", target}).output;
             EXPECT_EQ(0, ::symlink(target.c_str(), package.SetupLog().c_str()));
             // Captured by value, since plant has returned by the time the check runs.
             return std::function<void(const std::string&)>(
                 [target, before](const std::string& aside) {
                     struct stat status;
                     // lstat looks at the link itself; stat would follow it and report a regular
                     // file.
                     ASSERT_EQ(0, ::lstat(aside.c_str(), &status));
                     EXPECT_TRUE(S_ISLNK(status.st_mode));
                     EXPECT_EQ(before, ZynTest::RunProgram({"/usr/bin/sha256sum", target}).output);
                 });
         }},
        {"a hard link to a root-owned file",
         [](const Package& package) {
             // In the same directory as the log, because a hard link cannot cross file systems.
             const std::string target = package.Root("tmp") + "/root-owned";
             ZynTest::WriteFile(target, "root data\n");
             EXPECT_EQ(0, ::link(target.c_str(), package.SetupLog().c_str()));
             return std::function<void(const std::string&)>([target](const std::string& aside) {
                 struct stat a;
                 struct stat b;
                 ASSERT_EQ(0, ::lstat(aside.c_str(), &a));
                 ASSERT_EQ(0, ::lstat(target.c_str(), &b));
                 // An equal inode number shows the entry was moved, not copied.
                 EXPECT_EQ(a.st_ino, b.st_ino);
                 EXPECT_EQ("root data\n", ZynTest::ReadFile(target));
             });
         }},
        {"another user's file",
         [](const Package& package) {
             ZynTest::WriteFile(package.SetupLog(), "theirs\n");
             // Giving a file to another user needs root's rights, so the test must run as root.
             EXPECT_EQ(0, ::chown(package.SetupLog().c_str(), 65534, 65534));
             return std::function<void(const std::string&)>([](const std::string& aside) {
                 struct stat status;
                 ASSERT_EQ(0, ::lstat(aside.c_str(), &status));
                 EXPECT_EQ(65534u, status.st_uid);
                 EXPECT_EQ("theirs\n", ZynTest::ReadFile(aside));
             });
         }},
        {"a FIFO",
         [](const Package& package) {
             // A plain open of a FIFO for writing blocks until a reader comes. A run stuck there
             // would be killed at Wait's time-out and return 128 + 9 = 137, failing the status
             // check.
             EXPECT_EQ(0, ::mkfifo(package.SetupLog().c_str(), 0666));
             return std::function<void(const std::string&)>([](const std::string& aside) {
                 struct stat status;
                 ASSERT_EQ(0, ::lstat(aside.c_str(), &status));
                 EXPECT_TRUE(S_ISFIFO(status.st_mode));
             });
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new package for each case, so the count of one below cannot include an earlier case's
        // entry.
        Package package;
        package.SetInstallIni("[install]\ndirectory=create,/var/lib/qov/database\n");
        const auto check = c.plant(package);
        const GantrelTest::Result result = package.Run({"-silent=Yes"});
        ASSERT_EQ(0, result.status) << result.err;

        struct stat status;
        ASSERT_EQ(0, ::lstat(package.SetupLog().c_str(), &status));
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(0u, status.st_uid);
        EXPECT_EQ(0600u, status.st_mode & 07777);
        // A planted hard link would still count two names here.
        EXPECT_EQ(1u, status.st_nlink);
        EXPECT_NE(std::string::npos, package.ReadSetupLog().find("Startup log flags"));

        const auto aside = Entries(package.Root("tmp"), "Tarvik Backup Agent Setup Log.txt.aside-");
        // Must stop the test on an empty list, as aside[0] is read next.
        ASSERT_EQ(1u, aside.size());
        check(package.Root("tmp") + "/" + aside[0]);
    }
}

TEST(GantrelSetupLog, OurOwnLogIsKeptAndAppendedTo)
{
    Package package;
    package.SetInstallIni("[install]\ndirectory=create,/var/lib/qov/database\n");
    ASSERT_EQ(0, package.Run({"-silent=Yes"}).status);
    const std::string first = package.ReadSetupLog();
    ASSERT_EQ(0, package.Run({"-silent=Yes"}).status);
    // Also fails when the log has become shorter than the first run left it.
    EXPECT_EQ(0, package.ReadSetupLog().compare(0, first.size(), first));
    EXPECT_GT(package.ReadSetupLog().size(), first.size());
    EXPECT_TRUE(Entries(package.Root("tmp"), "Tarvik Backup Agent Setup Log.txt.aside-").empty());
}
} // namespace
