// Moves, renames and deletions with a second thread changing the same names
// while the call runs: nothing may be lost, replaced or followed.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Primitives.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
#include "ZynTest/TempDir.h"

namespace
{
using Zyn::YString;
using Zyn::File::YPath;

YPath P(const std::string& text)
{
    return YPath(YString(text));
}

// The return value tells a missing file from an empty one; bytes is left untouched when the file
// cannot be opened.
bool ReadFile(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Creates path with O_EXCL and writes text; false when it could not.
bool CreateExclusive(const std::string& path, const std::string& text)
{
    // O_EXCL makes the creation atomic: of two parties racing for the name only one succeeds, so
    // true means that this call made the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

bool Exists(const std::string& path)
{
    struct stat status;
    // lstat looks at the name itself, so a link counts as existing even if its target is gone.
    return ::lstat(path.c_str(), &status) == 0;
}

// How long each race loops.
const std::chrono::seconds s_raceTime(3);

// Rounds of a cross-device rename of a 400-file tree while a second thread
// writes new files into the source and renames new versions over its files.
// Every version the other thread left last must be at the source or the
// destination, and whatever stays at the source must have been reported.
int CrossDeviceRenameRounds(const std::string& base, const std::string& mountPoint,
                            std::string& failure)
{
    // The deadline is checked only between rounds, so a round that has started is always finished
    // and checked.
    const auto deadline = std::chrono::steady_clock::now() + s_raceTime;
    int reported = 0;
    for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round)
    {
        const std::string source = base + "/src" + std::to_string(round);
        const std::string destination = mountPoint + "/dst" + std::to_string(round);
        // Maps each relative name to the last content known to have been put there.
        std::map<std::string, std::string> expected;
        ::mkdir(source.c_str(), 0755);
        ::mkdir((source + "/sub").c_str(), 0755);
        for (int i = 0; i < 400; ++i)
        {
            // Even numbers go to the top level and odd ones to sub/, 200 files each.
            const std::string name = (i % 2 == 0 ? "" : "sub/") + ("f" + std::to_string(i));
            const std::string text = "original " + name + std::string(3000, 'o');
            ZynTest::WriteFile(source + "/" + name, text);
            expected[name] = text;
        }

        std::atomic<bool> done(false);
        // Only the other thread touches this map until join, and only this thread afterwards, so
        // it needs no lock.
        std::map<std::string, std::string> written;
        std::thread other([&] {
            for (int i = 0; !done.load(); ++i)
            {
                const std::string dir = i % 3 == 0 ? "" : "sub/";
                const std::string text = "version " + std::to_string(i) + std::string(2000, 'v');
                if (i % 2 == 0)
                {
                    const std::string name = dir + "new" + std::to_string(i);
                    // Creation fails once the rename has removed the directory; such a file never
                    // existed and is not recorded.
                    if (CreateExclusive(source + "/" + name, text))
                        written[name] = text;
                    continue;
                }
                // i is odd here, so the file number is odd too. For i = 1 this is sub/f7, which
                // replaces an original; for i = 3 it is f21 at the top level, where no original
                // has that name, so the rename adds a file.
                const std::string name = dir + "f" + std::to_string((i * 7) % 400);
                // The staging file lies on the same file system as the source, so renaming it
                // swaps the complete new version in as one step and the copy never meets a
                // half-written file under the final name.
                const std::string staged = base + "/staged";
                ZynTest::WriteFile(staged, text);
                if (::rename(staged.c_str(), (source + "/" + name).c_str()) == 0)
                    written[name] = text;
                else
                    ::unlink(staged.c_str());
            }
        });
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { Zyn::File::Rename(P(source), P(destination)); });
        // Set only after Rename has returned, so the other thread keeps interfering during the
        // whole call. The join must come before written is read.
        done = true;
        other.join();
        // Later versions override the originals, since the last version is the one that must
        // survive.
        for (const auto& entry : written)
            expected[entry.first] = entry.second;

        if (error.raised)
        {
            ++reported;
            // The one acceptable error says that the source directory could not be emptied, which
            // is what files arriving during the copy lead to. Anything else fails the round.
            if (error.code != Zyn::ZYNERR_DIR_DELETE_NOT_EMPTY)
            {
                failure = "round " + std::to_string(round) + ": " + error.summary;
                return -1;
            }
        }
        else if (Exists(source))
        {
            failure = "round " + std::to_string(round) + ": success with the source left";
            return -1;
        }
        for (const auto& entry : expected)
        {
            std::string atSource;
            std::string atDestination;
            const bool inSource = ReadFile(source + "/" + entry.first, atSource);
            const bool inDestination = ReadFile(destination + "/" + entry.first, atDestination);
            // Either side may hold the last version. An outdated copy at the destination is fine
            // as long as the newer text is still at the source.
            if ((!inSource || atSource != entry.second) &&
                (!inDestination || atDestination != entry.second))
            {
                failure = "round " + std::to_string(round) + ": lost " + entry.first;
                return -1;
            }
        }
        // Both trees are removed so that the rounds do not fill up the tmpfs of limited size.
        ZynTest::TempDir::Remove(source);
        ZynTest::TempDir::Remove(destination);
    }
    return reported;
}

TEST(MoveRacesTest, CrossDeviceRenameKeepsWhatChangesDuringTheCopy)
{
    ZynTest::TempDir dir;
    // The work runs in a child process that does the mounting and reports through its exit status:
    // 3 means the mount failed, 4 that a round failed, with the reason sent as output.
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            if (!ZynTest::MountPrivateTmpfs(dir / "mnt", "256m"))
                return 3;
            std::string failure;
            // The destination is on the tmpfs, and rename(2) cannot cross file systems, so Rename
            // has to copy the tree and delete the source.
            const int reported = CrossDeviceRenameRounds(dir.Path(), dir / "mnt", failure);
            send(failure);
            return reported < 0 ? 4 : 0;
        });
    EXPECT_EQ(result.exitStatus, 0) << result.output;
}

TEST(MoveRacesTest, CrossDeviceRenameRefusesAMountInsideTheSource)
{
    ZynTest::TempDir dir;
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            if (!ZynTest::MountPrivateTmpfs(dir / "mnt", "16m"))
                return 3;
            ::mkdir((dir / "src").c_str(), 0755);
            ZynTest::WriteFile(dir / "src/top", "top");
            ::mkdir((dir / "src/a").c_str(), 0755);
            ::mkdir((dir / "src/a/inner").c_str(), 0755);
            if (::mount("tmpfs", (dir / "src/a/inner").c_str(), "tmpfs", 0, "size=1m") != 0)
                return 4;
            // Written after the mount, so the file lives on the inner tmpfs; written earlier, it
            // would be hidden beneath it.
            ZynTest::WriteFile(dir / "src/a/inner/kept", "kept");
            const ZynTest::CaughtError error =
                ZynTest::CatchYError([&] { Zyn::File::Rename(P(dir / "src"), P(dir / "mnt/d")); });
            send(error.info);
            // The division binds tighter than the addition, so the path is joined first and then
            // appended to the message. The error has to name the inner mount, not the source that
            // was passed in.
            if (!error.raised || error.code != Zyn::ZYNERR_INVALID_PARAM ||
                error.info != "Cannot remove unix mount point: " + dir / "src/a/inner")
                return 5;
            std::string text;
            // The refusal must leave no trace: both source files keep their content and nothing
            // remains at the destination.
            if (!ReadFile(dir / "src/a/inner/kept", text) || text != "kept" ||
                !ReadFile(dir / "src/top", text) || text != "top" || Exists(dir / "mnt/d"))
                return 6;
            return 0;
        });
    EXPECT_EQ(result.exitStatus, 0) << result.output;
}

TEST(MoveRacesTest, MoveNeverRemovesWhatAnotherProcessCreatedAtTheDestination)
{
    ZynTest::TempDir dir;
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            if (!ZynTest::MountPrivateTmpfs(dir / "mnt", "256m"))
                return 3;
            const auto deadline = std::chrono::steady_clock::now() + s_raceTime;
            int failed = 0;
            for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round)
            {
                const std::string source = dir / ("src" + std::to_string(round));
                const std::string destination = dir / ("mnt/dst" + std::to_string(round));
                ::mkdir(source.c_str(), 0755);
                // Makes 10 directories of 20 files, so the copy has 200 files to get through and
                // leaves the other thread time to step in.
                for (int d = 0; d < 10; ++d)
                {
                    const std::string sub = source + "/d" + std::to_string(d);
                    ::mkdir(sub.c_str(), 0755);
                    for (int f = 0; f < 20; ++f)
                        ZynTest::WriteFile(sub + "/f" + std::to_string(f), std::string(2000, 'm'));
                }
                std::atomic<bool> done(false);
                // Holds only paths whose creation succeeded in the other thread, so each entry is
                // certainly not Move's own work. It is read after the join.
                std::vector<std::string> theirs;
                // The starting delay is round * 97 % 3000 microseconds: 97 in round 1, 2910 in
                // round 30 and 7 in round 31.
                std::thread other([&] {
                    // Starts at a different moment of the copy each round.
                    std::this_thread::sleep_for(std::chrono::microseconds(round * 97 % 3000));
                    for (int i = 0; !done.load(); ++i)
                    {
                        if (::mkdir(destination.c_str(), 0755) == 0)
                            theirs.push_back(destination);
                        // Uses the names d0 to d9, the same as in the source, so both sides
                        // compete for the same directories, while the files inside have names of
                        // their own.
                        const std::string sub = destination + "/d" + std::to_string(i % 10);
                        if (::mkdir(sub.c_str(), 0755) == 0)
                            theirs.push_back(sub);
                        const std::string file = sub + "/theirs" + std::to_string(i);
                        if (CreateExclusive(file, "theirs"))
                            theirs.push_back(file);
                    }
                });
                YPath moved = P(destination);
                const ZynTest::CaughtError error =
                    ZynTest::CatchYError([&] { Zyn::File::Move(P(source), moved, false, true); });
                done = true;
                other.join();
                // Checked whether Move succeeded or failed: cleaning up after a failed copy may
                // remove only what Move itself created.
                for (const std::string& path : theirs)
                {
                    if (!Exists(path))
                    {
                        send("round " + std::to_string(round) + ": removed " + path + " after " +
                             error.summary);
                        return 4;
                    }
                }
                if (error.raised)
                {
                    ++failed;
                    // The source is whole.
                    for (int d = 0; d < 10; ++d)
                        for (int f = 0; f < 20; ++f)
                            if (!Exists(source + "/d" + std::to_string(d) + "/f" +
                                        std::to_string(f)))
                                return 5;
                }
                ZynTest::TempDir::Remove(source);
                ZynTest::TempDir::Remove(destination);
            }
            // At least one Move must have failed; otherwise the clash never happened and the run
            // proved nothing, which is reported as 6.
            return failed > 0 ? 0 : 6;
        });
    EXPECT_EQ(result.exitStatus, 0) << result.output;
}

TEST(MoveRacesTest, RenameNeverReplacesAFileCreatedMeanwhile)
{
    ZynTest::TempDir dir;
    // The two counters keep the threads in step: published is the round this thread has opened,
    // finished the last one the other thread has completed. The value 1 << 30 lies above any round
    // reached here and means stop.
    std::atomic<int> published(-1);
    std::atomic<int> finished(-1);
    std::vector<char> theirs;
    std::thread other([&] {
        for (int i = 0;; ++i)
        {
            int seen = -1;
            while ((seen = published.load()) < i)
                std::this_thread::yield();
            if (seen == 1 << 30)
                return;
            // Records for each round whether this thread won the name. The vector is read only
            // after the join.
            theirs.push_back(
                CreateExclusive(dir / ("dst" + std::to_string(i)), "theirs" + std::to_string(i))
                    ? 1
                    : 0);
            finished = i;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + s_raceTime;
    int rounds = 0;
    std::vector<bool> refused;
    // Runs for the full time but at least 100 rounds, so a slow machine still gets a fair number
    // of attempts.
    for (; std::chrono::steady_clock::now() < deadline || rounds < 100; ++rounds)
    {
        const std::string source = dir / ("src" + std::to_string(rounds));
        ZynTest::WriteFile(source, "mine" + std::to_string(rounds));
        // The source is written before the round is published, so only the rename itself races
        // with the creation.
        published = rounds;
        const ZynTest::CaughtError error = ZynTest::CatchYError(
            [&] { Zyn::File::Rename(P(source), P(dir / ("dst" + std::to_string(rounds)))); });
        refused.push_back(error.raised);
        if (error.raised)
        {
            EXPECT_EQ(error.code, Zyn::ZYNERR_FILE_EXISTS) << error.summary;
        }
        // Waits until the other side has made its attempt, so that its delayed creation cannot
        // overlap the next round.
        while (finished.load() < rounds)
            std::this_thread::yield();
    }
    published = 1 << 30;
    other.join();

    for (int i = 0; i < rounds; ++i)
    {
        const std::string n = std::to_string(i);
        std::string atDestination;
        std::string atSource;
        ASSERT_TRUE(ReadFile(dir / ("dst" + n), atDestination)) << i;
        // Exactly one side may win each name. If the creation won, Rename must have been refused
        // with its source intact; otherwise the destination holds this thread's text and the
        // source is gone.
        if (theirs[i] != 0)
        {
            // Their file stays theirs; mine stays where it was.
            EXPECT_EQ(atDestination, "theirs" + n);
            EXPECT_TRUE(refused[i]) << i;
            EXPECT_TRUE(ReadFile(dir / ("src" + n), atSource) && atSource == "mine" + n) << i;
        }
        else
        {
            EXPECT_EQ(atDestination, "mine" + n);
            EXPECT_FALSE(Exists(dir / ("src" + n))) << i;
        }
    }
}

TEST(MoveRacesTest, DeleteDirectoryNeverChangesWhatALinkSwappedInLeadsTo)
{
    ZynTest::TempDir dir;
    ZynTest::TempDir outside;
    const std::string target = outside / "private";
    ZynTest::WriteFile(target, "private");
    // Mode 0400 serves as the marker: a permission change that follows the swapped-in link would
    // alter it.
    ASSERT_EQ(::chmod(target.c_str(), 0400), 0);
    const std::string name = dir / "t";
    // Each round the other thread swaps the directory for a link to the
    // file at a different moment of the call.
    std::atomic<int> published(-1);
    std::atomic<int> finished(-1);
    std::thread other([&] {
        for (int round = 0;; ++round)
        {
            int seen = -1;
            while ((seen = published.load()) < round)
                std::this_thread::yield();
            if (seen == 1 << 30)
                return;
            // A busy wait of round * 37 % 3000 steps, such as 37 in round 1 and 34 in round 82,
            // shifts the swap in finer steps than a sleep could. volatile keeps the compiler from
            // dropping the empty loop.
            for (volatile int spin = (round * 37) % 3000; spin > 0; --spin)
            {
            }
            // The link is made only if this rmdir removed the directory; if DeleteDirectory got
            // there first, rmdir fails and nothing is swapped in.
            if (::rmdir(name.c_str()) == 0)
                ::symlink(target.c_str(), name.c_str());
            finished = round;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + s_raceTime;
    int removed = 0;
    unsigned int mode = 0400;
    for (int round = 0; std::chrono::steady_clock::now() < deadline && mode == 0400; ++round)
    {
        ::unlink(name.c_str());
        ::mkdir(name.c_str(), 0500);
        // Before each round a link left by the last one is unlinked and the directory made anew.
        // Its mode 0500 lacks write permission, which tempts a deletion to change the mode by
        // name, just where a link could be followed.
        published = round;
        // An error is allowed, since the name may have become a link or vanished; only successful
        // calls are counted.
        if (!ZynTest::CatchYError([&] { Zyn::File::DeleteDirectory(P(name), false); }).raised)
            ++removed;
        while (finished.load() < round)
            std::this_thread::yield();
        struct stat status;
        // A target that is gone yields 0, so its deletion ends the loop and fails the check just
        // as a changed mode does.
        mode = ::stat(target.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
    published = 1 << 30;
    other.join();
    EXPECT_EQ(mode, 0400u) << "after " << removed << " removals";
    // Without a single successful removal, the unchanged mode would say nothing about
    // DeleteDirectory.
    EXPECT_GT(removed, 0);
}
} // namespace
