// The run journal: a run killed (SIGKILL) at any point of its copies is undone
// by the recovery, byte for byte, and a complete run afterwards leaves the
// tree of a clean run with no backup behind; a run killed while finalizing is
// finished; a torn last entry is left out; a failing step keeps the journal;
// moves and copies kept of files changed in place are undone, and a move
// found at both names is left alone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrel/Core/YJournal.h"
#include "Ostrel/Rules/YFileRule.h"
#include "TestRules.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/TempDir.h"

namespace
{
using OstrelTest::YTestInstaller;

// Set in the environment of the child run that the sweep kills: the test
// directory.
const char* const kChildVariable = "OSTREL_JOURNAL_CHILD_DIR";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every entry below dir with its type and content, in name order.
std::string Listing(const std::string& dir, const std::string& prefix = "")
{
    std::vector<std::string> lines;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr)
        return std::string();
    while (dirent* entry = ::readdir(handle))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat status;
        ::lstat(path.c_str(), &status);
        if (S_ISDIR(status.st_mode))
            lines.push_back(prefix + name + "/\n" + Listing(path, prefix + name + "/"));
        else
            lines.push_back(prefix + name + " " + std::to_string(status.st_mode & 07777) + " " +
                            std::to_string(std::hash<std::string>()(ReadFile(path))) + "\n");
    }
    ::closedir(handle);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines)
        text += line;
    return text;
}

// The package: three sources of 1 MiB each; the target holds two of them
// from before (an upgrade) and lacks a directory that the run makes.
struct Sweep
{
    explicit Sweep(const std::string& base)
        : source(base + "/src")
        , target(base + "/dst")
        , journal(base + "/state/setup.journal")
    {
        ::mkdir(source.c_str(), 0755);
        ::mkdir(target.c_str(), 0755);
        ::mkdir((base + "/state").c_str(), 0755);
        for (const char* name : {"a", "b", "c"})
            WriteFile(source + "/" + name, std::string(1 << 20, name[0]));
        WriteFile(target + "/a", "old a");
        WriteFile(target + "/b", "old b");
    }
    std::vector<std::string> Rules() const
    {
        return {"copy,a," + source + "," + target, "copy,b," + source + "," + target,
                "copy,c," + source + "," + target + "/new/deeper", "delete,b," + target};
    }
    // Runs the rules with the journal on this thread's installer; the run's
    // error code.
    unsigned int Run() const
    {
        YTestInstaller installer;
        installer.SetJournalPath(Zyn::File::YPath(Zyn::YString(journal)));
        for (const std::string& rule : Rules())
            installer.Add("file", rule);
        installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
        return ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); }).code;
    }
    std::string source;
    std::string target;
    std::string journal;
};

// The child the sweep kills: the run, paced so that a kill lands inside it.
TEST(OstrelJournalChild, RunsTheSweepsRulesWhenAsked)
{
    const char* dir = std::getenv(kChildVariable);
    if (dir == nullptr)
        GTEST_SKIP() << "run by the sweep only";
    Zyn::Install::YFileRule::SetCopyChunkDelayForTest(5);
    EXPECT_EQ(0u, Sweep(dir).Run());
}

// Starts this program's child test on dir; its pid.
pid_t StartChild(const std::string& dir)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setenv(kChildVariable, dir.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl("/proc/self/exe", "journal-child",
                "--gtest_filter=OstrelJournalChild.RunsTheSweepsRulesWhenAsked",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

size_t Entries(const std::string& journal)
{
    const std::string text = ReadFile(journal);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(OstrelJournal, AKillAtEveryStepIsUndoneAndACompleteRunThenLeavesACleanTree)
{
    ZynTest::ScopedRecordingLogger log({510});
    // The tree a clean run leaves.
    ZynTest::TempDir clean;
    const Sweep reference(clean.Path());
    ASSERT_EQ(0u, reference.Run());
    const std::string cleanTree = Listing(reference.target);
    EXPECT_EQ(std::string::npos, cleanTree.find("transaction_backup"));
    EXPECT_FALSE(::access(reference.journal.c_str(), F_OK) == 0) << "a whole run drops it";

    for (size_t killAt = 1;; ++killAt)
    {
        SCOPED_TRACE(killAt);
        ZynTest::TempDir dir;
        const Sweep sweep(dir.Path());
        const std::string before = Listing(sweep.target);
        const pid_t child = StartChild(dir.Path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        bool ended = false;
        while (Entries(sweep.journal) < killAt)
        {
            if (::waitpid(child, &status, WNOHANG) == child)
            {
                ended = true;
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ended)
        {
            // The run ended before this many entries: every step was swept.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_GT(killAt, 4u);
            break;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        if (::access(sweep.journal.c_str(), F_OK) != 0)
        {
            // The kill came after the run's last step.
            EXPECT_EQ(cleanTree, Listing(sweep.target));
            EXPECT_GT(killAt, 4u);
            break;
        }
        const std::string finalizing = ReadFile(sweep.journal);

        EXPECT_TRUE(Zyn::Install::YJournal::Recover(Zyn::File::YPath(Zyn::YString(sweep.journal))));
        EXPECT_FALSE(::access(sweep.journal.c_str(), F_OK) == 0);
        const std::string recovered = Listing(sweep.target);
        EXPECT_EQ(std::string::npos, recovered.find("transaction_backup")) << recovered;
        // Undone to the tree of before, or finished to the clean one.
        if (finalizing.find("\nF\n") != std::string::npos)
            EXPECT_EQ(cleanTree, recovered);
        else
            EXPECT_EQ(before, recovered);

        // A complete run afterwards.
        EXPECT_EQ(0u, sweep.Run());
        EXPECT_EQ(cleanTree, Listing(sweep.target));
    }
    EXPECT_FALSE(log->LinesContaining("Recovering an interrupted run").empty());
}

TEST(OstrelJournal, ATornLastEntryIsLeftOutAndAFailingStepKeepsTheJournal)
{
    ZynTest::ScopedRecordingLogger log({510});
    ZynTest::TempDir dir;
    const std::string journal = dir / "setup.journal";
    WriteFile(dir / "made", "made by the run");
    WriteFile(dir / "kept", "not in the journal");
    const std::string made = dir / "made";
    WriteFile(journal, "M " + std::to_string(made.size()) + ":" + made + "\nA 40:" + dir.Path());
    ::chmod(journal.c_str(), 0600);
    EXPECT_TRUE(Zyn::Install::YJournal::Recover(Zyn::File::YPath(Zyn::YString(journal))));
    EXPECT_FALSE(::access(made.c_str(), F_OK) == 0);
    EXPECT_EQ("not in the journal", ReadFile(dir / "kept"));
    EXPECT_FALSE(::access(journal.c_str(), F_OK) == 0);
    EXPECT_FALSE(Zyn::Install::YJournal::Recover(Zyn::File::YPath(Zyn::YString(journal))))
        << "no journal, nothing to do";

    // A backup that cannot be put back (a directory with entries stands at
    // its name): a CRITICAL line, an error, and the journal stays.
    ::mkdir((dir / "busy").c_str(), 0755);
    WriteFile(dir / "busy/entry", "x");
    WriteFile(dir / "busy.bak", "backup");
    const std::string busy = dir / "busy";
    const std::string bak = dir / "busy.bak";
    WriteFile(journal, "A " + std::to_string(busy.size()) + ":" + busy + " " +
                           std::to_string(bak.size()) + ":" + bak + "\n");
    const ZynTest::CaughtError error = ZynTest::ExpectYError(
        [&] { Zyn::Install::YJournal::Recover(Zyn::File::YPath(Zyn::YString(journal))); });
    EXPECT_EQ(254u, error.code);
    EXPECT_NE(std::string::npos, error.info.find("stays for the next run")) << error.info;
    EXPECT_TRUE(::access(journal.c_str(), F_OK) == 0);
    EXPECT_FALSE(log->LinesContaining("Recovery failed: put " + bak).empty());
}

} // namespace

namespace
{
// A journal written through the class, then dropped as a killed run drops it
// (the object goes without Complete).
std::string Inode(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? std::to_string(status.st_ino) : "absent";
}

TEST(OstrelJournal, MovesAndKeptCopiesAreUndoneBeforeFinalizingAndCopiesDeletedAfter)
{
    ZynTest::ScopedRecordingLogger log({510});
    using Zyn::File::YPath;
    const auto path = [](const std::string& text) { return YPath(Zyn::YString(text)); };
    for (const bool finalizing : {false, true})
    {
        SCOPED_TRACE(finalizing ? "finalizing" : "undoing");
        ZynTest::TempDir dir;
        const std::string journal = dir / "setup.journal";
        // A file edited in place (its copy kept), one deleted after its copy
        // was kept, a tree moved away, a move that never happened.
        WriteFile(dir / "edited", "before");
        ::chmod((dir / "edited").c_str(), 0640);
        ::chown((dir / "edited").c_str(), 1234, 5678);
        WriteFile(dir / "deleted", "definition");
        ::mkdir((dir / "tree").c_str(), 0755);
        WriteFile(dir / "tree/inside", "inside");
        const std::string editedInode = Inode(dir / "edited");
        {
            Zyn::Install::YJournal run(path(journal));
            run.KeepCopy(path(dir / "edited"), path(dir / "edited.copy"));
            EXPECT_EQ("before", ReadFile(dir / "edited.copy"));
            struct stat status;
            ASSERT_EQ(0, ::lstat((dir / "edited.copy").c_str(), &status));
            EXPECT_EQ(0640u, status.st_mode & 07777);
            EXPECT_EQ(1234u, status.st_uid);
            EXPECT_EQ(5678u, status.st_gid);
            WriteFile(dir / "edited", "after, and longer than before");

            run.KeepCopy(path(dir / "deleted"), path(dir / "deleted.copy"));
            ::unlink((dir / "deleted").c_str());

            run.RecordMoved(path(dir / "tree"), path(dir / "moved"));
            ::rename((dir / "tree").c_str(), (dir / "moved").c_str());
            run.RecordMoved(path(dir / "never"), path(dir / "nowhere"));
            if (finalizing)
                run.RecordFinalizing();
        }
        EXPECT_TRUE(Zyn::Install::YJournal::Recover(path(journal)));
        EXPECT_FALSE(::access(journal.c_str(), F_OK) == 0);
        EXPECT_FALSE(::access((dir / "edited.copy").c_str(), F_OK) == 0);
        EXPECT_FALSE(::access((dir / "deleted.copy").c_str(), F_OK) == 0);
        if (finalizing)
        {
            EXPECT_EQ("after, and longer than before", ReadFile(dir / "edited"));
            EXPECT_FALSE(::access((dir / "deleted").c_str(), F_OK) == 0);
            EXPECT_EQ("inside", ReadFile(dir / "moved/inside"));
            continue;
        }
        // Written back in place: the same file, its bytes of before.
        EXPECT_EQ("before", ReadFile(dir / "edited"));
        EXPECT_EQ(editedInode, Inode(dir / "edited"));
        EXPECT_EQ("definition", ReadFile(dir / "deleted"));
        EXPECT_EQ("inside", ReadFile(dir / "tree/inside"));
        EXPECT_FALSE(::access((dir / "moved").c_str(), F_OK) == 0);
    }
    EXPECT_FALSE(log->LinesContaining("Recovery: moved ").empty());
    EXPECT_FALSE(log->LinesContaining("Recovery: wrote the copy ").empty());
}

TEST(OstrelJournal, ACopyIsKeptOfARegularFileOnlyAndACutShortOneIsRemoved)
{
    ZynTest::ScopedRecordingLogger log({510});
    using Zyn::File::YPath;
    const auto path = [](const std::string& text) { return YPath(Zyn::YString(text)); };
    ZynTest::TempDir dir;
    const std::string journal = dir / "setup.journal";
    WriteFile(dir / "target", "target");
    ::symlink((dir / "target").c_str(), (dir / "link").c_str());
    ::mkdir((dir / "directory").c_str(), 0755);
    {
        Zyn::Install::YJournal run(path(journal));
        // Never through a link, never of a directory: nothing is made.
        EXPECT_NE(0u, ZynTest::ExpectYError([&] {
                          run.KeepCopy(path(dir / "link"), path(dir / "link.copy"));
                      }).code);
        EXPECT_EQ(58u, ZynTest::ExpectYError([&] {
                           run.KeepCopy(path(dir / "directory"), path(dir / "directory.copy"));
                       }).code);
        EXPECT_FALSE(::access((dir / "link.copy").c_str(), F_OK) == 0);
        EXPECT_FALSE(::access((dir / "directory.copy").c_str(), F_OK) == 0);
        // A name already taken is never written or claimed.
        WriteFile(dir / "taken", "someone else's");
        EXPECT_EQ(33u, ZynTest::ExpectYError([&] {
                           run.KeepCopy(path(dir / "target"), path(dir / "taken"));
                       }).code);
        EXPECT_EQ("someone else's", ReadFile(dir / "taken"));
    }
    // Nothing of those attempts is in the journal.
    EXPECT_TRUE(Zyn::Install::YJournal::Recover(Zyn::File::YPath(Zyn::YString(journal))));
    EXPECT_EQ("someone else's", ReadFile(dir / "taken"));
    EXPECT_TRUE(::access((dir / "link").c_str(), F_OK) == 0);

    // Killed while writing the copy: "made" is in the journal, "kept" is
    // not. The partial copy goes; the file is left as it is.
    const std::string copy = dir / "target.copy";
    WriteFile(copy, "tar");
    WriteFile(journal, "M " + std::to_string(copy.size()) + ":" + copy + "\n");
    ::chmod(journal.c_str(), 0600);
    EXPECT_TRUE(Zyn::Install::YJournal::Recover(path(journal)));
    EXPECT_FALSE(::access(copy.c_str(), F_OK) == 0);
    EXPECT_EQ("target", ReadFile(dir / "target"));
    EXPECT_FALSE(log->LinesContaining("Recovery: removed " + copy).empty());
}

TEST(OstrelJournal, AMoveFoundAtBothNamesIsLeftAloneAndKeepsTheJournal)
{
    ZynTest::ScopedRecordingLogger log({510});
    ZynTest::TempDir dir;
    const std::string journal = dir / "setup.journal";
    // A move across file systems cut short: neither side is known whole.
    WriteFile(dir / "source", "source");
    WriteFile(dir / "destination", "part");
    const std::string source = dir / "source";
    const std::string destination = dir / "destination";
    WriteFile(journal, "V " + std::to_string(source.size()) + ":" + source + " " +
                           std::to_string(destination.size()) + ":" + destination + "\n");
    ::chmod(journal.c_str(), 0600);
    const ZynTest::CaughtError error = ZynTest::ExpectYError(
        [&] { Zyn::Install::YJournal::Recover(Zyn::File::YPath(Zyn::YString(journal))); });
    EXPECT_EQ(254u, error.code);
    EXPECT_EQ("source", ReadFile(source));
    EXPECT_EQ("part", ReadFile(destination));
    EXPECT_TRUE(::access(journal.c_str(), F_OK) == 0);
    EXPECT_FALSE(log->LinesContaining("Recovery failed: moved " + destination).empty());
}
} // namespace
