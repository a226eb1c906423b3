/*
 * Runs YFileChangeNotifier on real directories and checks which events its callback receives. The
 * callback of a Recorder runs on the notifier's thread and appends each event to a list under a
 * mutex; the test thread makes a change and then waits for a matching entry past a given index.
 * Holding the callback stalls the notifier's thread, which lets tests overflow the kernel's queue.
 * A recorder that is to get events must outlive the notifier, so it is declared first. Tests that
 * change mounts or limits run in a child process and report the failed step as an exit code.
 */
#include "Zyn/File/YFileChangeNotifier.h"

#include <dirent.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;
using Zyn::File::YFileChangeNotifier;
using Zyn::File::YPath;

YPath P(const std::string& text)
{
    return YPath(YString(text));
}

// The arguments of one callback, with the path turned into text so that tests can compare it with
// the names they built.
struct Event
{
    std::string path;
    bool recursive;
    bool third;
    unsigned long long id;
};

// Collects the callbacks of watches; a test waits for the events it expects.
class Recorder
{
public:
    // The callback keeps a plain pointer to this recorder, so the recorder must not be destroyed
    // while a notifier can still call it.
    Zyn::File::FileChangeCallback Callback()
    {
        return [this](const YPath& path, bool recursive, bool third, unsigned long long id) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_events.push_back(Event{path.AsUnixPath(), recursive, third, id});
            m_changed.notify_all();
            // The event is stored before this wait, so a test can see it while the callback is
            // held. The wait gives up the mutex, which keeps WaitFor, Events and Count usable
            // meanwhile. Without a hold it returns at once.
            m_changed.wait(lock, [this] { return !m_hold; });
        };
    }

    // Waits (at most 20 s, never expected) until an event for path arrives
    // after the first `from` events; returns its index or -1.
    int WaitFor(const std::string& path, bool recursive, std::size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        int index = -1;
        // The predicate is checked before the first wait, so an event that has already arrived
        // counts too. It searches from `from` on each wake-up: with from = 1, a match at index 0
        // is passed over. On a timeout the index stays -1.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            for (std::size_t i = from; i < m_events.size(); ++i)
                if (m_events[i].path == path && m_events[i].recursive == recursive)
                {
                    index = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return index;
    }

    // Returns a copy, so a test can walk the events without the lock while the notifier's thread
    // goes on appending.
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    // While held, a callback waits after recording its event.
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = hold;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    // Shared by tests waiting for events and by held callbacks waiting for release. That is why
    // both sides use notify_all: notify_one could wake the wrong waiter.
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    bool m_hold = false;
};

void Write(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT leaves only this function. The calling test goes on, already marked as
    // failed.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// Threads of the process and its open inotify instances.
std::size_t CountEntries(const std::string& directory,
                         const std::function<bool(const std::string&)>& keep)
{
    std::size_t count = 0;
    // A directory that cannot be opened counts as 0: the loop condition then yields a null entry
    // at once.
    DIR* dir = ::opendir(directory.c_str());
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr)
        if (entry->d_name[0] != '.' && keep(directory + "/" + entry->d_name))
            ++count;
    if (dir != nullptr)
        ::closedir(dir);
    return count;
}

std::size_t Threads()
{
    // ThreadSanitizer starts a thread of its own with the program's first
    // thread: one made and joined here first keeps counts comparable.
    static const bool once = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)once;
    return CountEntries("/proc/self/task", [](const std::string&) { return true; });
}

// Counts descriptors by the target of their links in /proc/self/fd. readlink adds no terminator,
// so the buffer starts zeroed and its last byte is kept free. The descriptor that the listing
// itself opens is seen as well, but its target does not match.
std::size_t InotifyDescriptors()
{
    return CountEntries("/proc/self/fd", [](const std::string& link) {
        char target[256] = {};
        return ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
               std::string(target) == "anon_inode:inotify";
    });
}

TEST(FileChangeNotifierTest, ChangesTwoLevelsDeepArriveAsTheirDirectories)
{
    ZynTest::TempDir dir;
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/a").c_str(), 0755);
    ::mkdir((root + "/a/b").c_str(), 0755);
    Write(root + "/a/b/old", "x");

    Recorder recorder;
    YFileChangeNotifier notifier;
    ASSERT_TRUE(notifier.WatchPath(P(root), recorder.Callback(), 0));
    Recorder other;
    // A second watch on the same path is refused with false, and the second callback must stay
    // silent until the end of the test.
    EXPECT_FALSE(notifier.WatchPath(P(root), other.Callback(), 0));

    struct Step
    {
        std::function<void()> change;
        std::vector<std::string> directories;
    };
    // The order matters, because each step builds on the tree left by the one before and the
    // checks below use the positions: 0 and 1 change existing directories, 2 makes c, 3 writes
    // inside it, 4 moves it out and 5, the last, writes to the moved tree.
    const std::vector<Step> steps = {
        {[&] {
             Write(root + "/a/b/new", "created");
             Write(root + "/a/b/old", "written");
         },
         {root + "/a/b"}},
        {[&] {
             ::rename((root + "/a/b/new").c_str(), (root + "/a/moved").c_str());
             ::unlink((root + "/a/moved").c_str());
         },
         {root + "/a/b", root + "/a"}},
        // A directory made after the watch started is watched too.
        {[&] {
             ::mkdir((root + "/c").c_str(), 0755);
             ::mkdir((root + "/c/d").c_str(), 0755);
         },
         {root}},
        {[&] { Write(root + "/c/d/file", "deep"); }, {root + "/c/d"}},
        // A tree moved out is no longer watched.
        {[&] { ::rename((root + "/c").c_str(), (dir / "outside").c_str()); }, {root}},
        {[&] {
             // The write to the moved tree comes first, so a wrong event for it has its chance to
             // arrive before the one for root/a that ends the wait.
             Write(dir / "outside/d/ignored", "x");
             Write(root + "/a/after", "x");
         },
         {root + "/a"}},
    };
    std::size_t seen = 0;
    unsigned long long lastId = 0;
    for (std::size_t s = 0; s < steps.size(); ++s)
    {
        steps[s].change();
        for (const std::string& directory : steps[s].directories)
        {
            // Searching from `seen` keeps an event of an earlier step from satisfying this one,
            // which matters because root and root/a are expected more than once.
            const int index = recorder.WaitFor(directory, false, seen);
            ASSERT_GE(index, 0) << "step " << s << " " << directory;
        }
        const std::vector<Event> events = recorder.Events();
        for (std::size_t i = seen; i < events.size(); ++i)
        {
            EXPECT_FALSE(events[i].third);
            // Only a directory that appeared comes with its whole tree (its
            // event may be counted with the next step).
            if (s < 2 || events[i].path.compare(0, root.size() + 2, root + "/c") != 0)
            {
                // From step 2 on, paths that begin with root + "/c" are exempt. The comparison
                // takes root.size() + 2 characters, the 2 being the length of "/c".
                EXPECT_FALSE(events[i].recursive) << events[i].path;
            }
            EXPECT_NE(events[i].path.find(root), std::string::npos) << events[i].path;
            if (s + 1 == steps.size())
            {
                // An inotify watch belongs to the directory, not to its name. One left on the
                // moved tree would still fire and be reported under the old path.
                EXPECT_NE(events[i].path, root + "/c/d") << "moved out";
            }
            // Ids may repeat but must not fall, and they must not be 0, the value these tests pass
            // to WatchPath to start without a resume.
            EXPECT_GE(events[i].id, lastId);
            EXPECT_GT(events[i].id, 0u);
            lastId = events[i].id;
        }
        seen = events.size();
    }
    EXPECT_EQ(other.Count(), 0u);
}

TEST(FileChangeNotifierTest, QueueOverflowGivesOneRescan)
{
    ZynTest::TempDir dir;
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    // Used when the system's limit cannot be read or parsed. The limit decides how many files it
    // takes to overflow the queue.
    unsigned long long queued = 16384;
    FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r");
    if (limit != nullptr)
    {
        if (std::fscanf(limit, "%llu", &queued) != 1)
            queued = 16384;
        std::fclose(limit);
    }

    Recorder recorder;
    YFileChangeNotifier notifier;
    ASSERT_TRUE(notifier.WatchPath(P(root), recorder.Callback(), 0));
    // The watcher's thread is held in its first callback while the queue fills.
    recorder.Hold(true);
    Write(root + "/first", "x");
    ASSERT_EQ(recorder.WaitFor(root, false), 0);
    // Creating and closing a file gives two events, so half the limit is enough and the 1000 more
    // go past it. For 16384 that is 9192 files and 18384 events.
    for (unsigned long long i = 0; i < queued / 2 + 1000; ++i)
        Write(root + "/f" + std::to_string(i), "");
    recorder.Hold(false);
    // Starts at 1, since index 0 is the event in which the callback was held.
    const int rescan = recorder.WaitFor(root, true, 1);
    ASSERT_GE(rescan, 1);
    // A later change marks the end of what the overflow gave.
    Write(root + "/last", "x");
    // Waits for an ordinary event after the rescan. Counting the rescans before it arrived could
    // miss a second one still on its way.
    ASSERT_GT(recorder.WaitFor(root, false, static_cast<std::size_t>(rescan) + 1), rescan);
    int rescans = 0;
    for (const Event& event : recorder.Events())
        rescans += event.recursive ? 1 : 0;
    EXPECT_EQ(rescans, 1);
}

TEST(FileChangeNotifierTest, RootLinksResumesAndLifecycle)
{
    ZynTest::TempDir dir;
    const std::string target = dir / "target";
    ::mkdir(target.c_str(), 0755);
    ::mkdir((target + "/sub").c_str(), 0755);
    ::symlink("target", (dir / "link").c_str());
    const std::string gone = dir / "gone";
    ::mkdir(gone.c_str(), 0755);
    const std::string moved = dir / "moved";
    ::mkdir(moved.c_str(), 0755);
    const std::string resumed = dir / "resumed";
    ::mkdir(resumed.c_str(), 0755);

    // Taken before the notifier exists, so the checks below compare differences and do not depend
    // on threads or instances the process already has.
    const std::size_t threadsBefore = Threads();
    const std::size_t inotifyBefore = InotifyDescriptors();
    Recorder recorder;
    {
        YFileChangeNotifier notifier;
        // A link is watched through its target and reported under its own name.
        ASSERT_TRUE(notifier.WatchPath(P(dir / "link"), recorder.Callback(), 0));
        ASSERT_TRUE(notifier.WatchPath(P(gone), recorder.Callback(), 0));
        ASSERT_TRUE(notifier.WatchPath(P(moved), recorder.Callback(), 0));
        // One thread and one inotify instance for all paths.
        EXPECT_EQ(Threads(), threadsBefore + 1);
        EXPECT_EQ(InotifyDescriptors(), inotifyBefore + 1);

        // The change is made through the real directory, yet the event must carry the path through
        // the link, as that is the name given to WatchPath.
        Write(target + "/sub/file", "x");
        EXPECT_GE(recorder.WaitFor(dir / "link/sub", false), 0);
        // Removing or moving the root gives the root's own event.
        ::rmdir(gone.c_str());
        EXPECT_GE(recorder.WaitFor(gone, false), 0);
        ::rename(moved.c_str(), (dir / "elsewhere").c_str());
        EXPECT_GE(recorder.WaitFor(moved, false), 0);

        // Without a history, a resume is a rescan at once.
        const unsigned long long id = YFileChangeNotifier::GetCurrentEventId();
        EXPECT_GT(id, 0u);
        ASSERT_TRUE(notifier.WatchPath(P(resumed), recorder.Callback(), id));
        // No change has been made in this directory. The recursive event comes from the non-zero
        // id alone.
        EXPECT_GE(recorder.WaitFor(resumed, true), 0);

        // A stopped watch reports nothing more; the others go on.
        notifier.StopWatchingPath(P(resumed));
        // Stopping a path that was not watched must leave the other watches alone, which the write
        // to target below confirms.
        notifier.StopWatchingPath(P(dir / "never watched"));
        const std::size_t before = recorder.Count();
        Write(resumed + "/after-stop", "x");
        Write(target + "/after", "x");
        // The write to the stopped directory came first, so the event for the later write to
        // target marks the point by which a wrong one should have shown up.
        ASSERT_GE(recorder.WaitFor(dir / "link", false, before), 0);
        const std::vector<Event> events = recorder.Events();
        for (std::size_t i = before; i < events.size(); ++i)
            EXPECT_NE(events[i].path, resumed) << "after the stop";

        notifier.Initialize(false);
        EXPECT_FALSE(notifier.WatchPath(P(target), recorder.Callback(), 0));
        // Checked right after Initialize(false), so the thread must have ended and the descriptor
        // must be closed by the time that call returns.
        EXPECT_EQ(Threads(), threadsBefore);
        EXPECT_EQ(InotifyDescriptors(), inotifyBefore);
        notifier.Initialize(true);
        EXPECT_TRUE(notifier.WatchPath(P(target), recorder.Callback(), 0));
        ASSERT_TRUE(notifier.WatchPath(P(resumed), recorder.Callback(), 0));

        // A path that cannot be examined records nothing.
        const ZynTest::CaughtError missing = ZynTest::ExpectYError(
            [&] { notifier.WatchPath(P(dir / "missing"), recorder.Callback(), 0); });
        EXPECT_EQ(missing.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
        ::mkdir((dir / "missing").c_str(), 0755);
        // WatchPath returns false for a path it already holds. The true here shows that the failed
        // attempt above left no entry behind.
        EXPECT_TRUE(notifier.WatchPath(P(dir / "missing"), recorder.Callback(), 0));
    }
    // Destroying the notifier joins every watcher and closes every instance.
    EXPECT_EQ(Threads(), threadsBefore);
    EXPECT_EQ(InotifyDescriptors(), inotifyBefore);
}

TEST(FileChangeNotifierTest, LostEventsRebuildTheWatches)
{
    ZynTest::TempDir dir;
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    Recorder recorder;
    YFileChangeNotifier notifier;
    ASSERT_TRUE(notifier.WatchPath(P(root), recorder.Callback(), 0));

    // The thread is held in a callback while far more happens than the
    // queue keeps.
    recorder.Hold(true);
    Write(root + "/first", "x");
    ASSERT_EQ(recorder.WaitFor(root, false), 0);
    // The queue overflows before the directories are made: their own
    // events are lost.
    for (int f = 0; f < 20000; ++f)
        Write(root + "/f" + std::to_string(f), "");
    // The 20000 files alone are more than a queue of 16384 holds. The events of these directories
    // are dropped, so they can be found only by reading the tree again after the overflow.
    for (int d = 0; d < 1000; ++d)
        ASSERT_EQ(::mkdir((root + "/d" + std::to_string(d)).c_str(), 0755), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    recorder.Hold(false);
    const int rescan = recorder.WaitFor(root, true, 1);
    ASSERT_GE(rescan, 1);

    // Every directory made meanwhile is watched now.
    for (int d = 0; d < 1000; ++d)
        Write(root + "/d" + std::to_string(d) + "/later", "x");
    std::set<std::string> reported;
    // WaitFor looks for one path at a time, so this loop polls the event list instead and gathers
    // the directories as they come in, for at most 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reported.size() < 1000 && std::chrono::steady_clock::now() < deadline)
    {
        const std::vector<Event> events = recorder.Events();
        // Only ordinary events after the rescan count. The rescan covers the whole root and would
        // say nothing about whether a single directory has its own watch.
        for (std::size_t i = static_cast<std::size_t>(rescan) + 1; i < events.size(); ++i)
            if (!events[i].recursive)
                reported.insert(events[i].path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::size_t missing = 0;
    for (int d = 0; d < 1000; ++d)
        missing += reported.count(root + "/d" + std::to_string(d)) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u);
}

TEST(FileChangeNotifierTest, ARootThatComesBackIsWatchedAgain)
{
    ZynTest::TempDir dir;
    const std::string removed = dir / "removed";
    const std::string moved = dir / "moved";
    ::mkdir(removed.c_str(), 0755);
    ::mkdir(moved.c_str(), 0755);
    Recorder recorder;
    YFileChangeNotifier notifier;
    ASSERT_TRUE(notifier.WatchPath(P(removed), recorder.Callback(), 0));
    ASSERT_TRUE(notifier.WatchPath(P(moved), recorder.Callback(), 0));

    ASSERT_EQ(::rmdir(removed.c_str()), 0);
    const int gone = recorder.WaitFor(removed, false);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(::mkdir(removed.c_str(), 0755), 0);
    // The new directory must first give a recursive event, since files may have been made in it
    // before the watch was back. With the removal at index 0, the search starts at 1.
    const int back = recorder.WaitFor(removed, true, static_cast<std::size_t>(gone) + 1);
    ASSERT_GT(back, gone);
    Write(removed + "/new", "x");
    EXPECT_GT(recorder.WaitFor(removed, false, static_cast<std::size_t>(back) + 1), back);

    // A root moved away is no longer reported under its name; a new
    // directory made there is.
    ASSERT_EQ(::rename(moved.c_str(), (dir / "elsewhere").c_str()), 0);
    const int away = recorder.WaitFor(moved, false);
    ASSERT_GE(away, 0);
    Write(dir / "elsewhere/file", "x");
    // Leaves time for a wrong event from the moved tree to arrive before the new directory is
    // made. It would then lie between `away` and `again`, the range checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
    const int again = recorder.WaitFor(moved, true, static_cast<std::size_t>(away) + 1);
    ASSERT_GT(again, away);
    const std::vector<Event> between = recorder.Events();
    for (int i = away + 1; i < again; ++i)
        EXPECT_NE(between[static_cast<std::size_t>(i)].path, moved) << "from the moved tree";
    Write(moved + "/new", "x");
    EXPECT_GT(recorder.WaitFor(moved, false, static_cast<std::size_t>(again) + 1), again);
}

TEST(FileChangeNotifierTest, NewSubtreesAreReportedWithTheirContents)
{
    ZynTest::TempDir dir;
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    Recorder recorder;
    YFileChangeNotifier notifier;
    ASSERT_TRUE(notifier.WatchPath(P(root), recorder.Callback(), 0));

    // As mkdir -p makes it, each level with a file at once.
    std::string level = root;
    // The file is written straight after its directory is made, perhaps before a watch on it
    // exists, so its own event can be missing. The recursive event for root/a makes up for that by
    // covering the whole new tree.
    for (const char* name : {"a", "b", "c", "d"})
    {
        level += std::string("/") + name;
        ASSERT_EQ(::mkdir(level.c_str(), 0755), 0);
        Write(level + "/file", "x");
    }
    EXPECT_GE(recorder.WaitFor(root + "/a", true), 0);
    // And the new levels are watched.
    const std::size_t before = recorder.Count();
    Write(root + "/a/b/c/d/later", "x");
    EXPECT_GE(recorder.WaitFor(root + "/a/b/c/d", false, before), 0);
}

TEST(FileChangeNotifierTest, AMountBelowARootGivesARescanAndIsWatched)
{
    ZynTest::TempDir dir;
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/m").c_str(), 0755);
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            // The child gets a mount namespace of its own and makes its mounts private. Without
            // the second call, the tmpfs mounted below could spread to the parent's namespace.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 3;
            Recorder recorder;
            YFileChangeNotifier notifier;
            if (!notifier.WatchPath(P(root), recorder.Callback(), 0))
                return 4;
            if (::mount("tmpfs", (root + "/m").c_str(), "tmpfs", 0, "size=1m") != 0)
                return 5;
            const int rescan = recorder.WaitFor(root, true);
            if (rescan < 0)
                return 6;
            Write(root + "/m/file", "x");
            // The mount hides the directory that was watched as root/m. An event under this name
            // therefore shows that the root of the new file system has a watch.
            if (recorder.WaitFor(root + "/m", false, static_cast<std::size_t>(rescan) + 1) < 0)
                return 7;
            // An unmount is a rescan too.
            const std::size_t before = recorder.Count();
            if (::umount((root + "/m").c_str()) != 0)
                return 8;
            if (recorder.WaitFor(root, true, before) < 0)
                return 9;
            send("ok");
            return 0;
        });
    // The status tells which step failed: 7, for example, means that the write on the mounted file
    // system was not reported.
    EXPECT_EQ(result.exitStatus, 0) << result.output;
}

TEST(FileChangeNotifierTest, ManyRootsShareOneInstanceAndOnlyDirectoriesAreRoots)
{
    ZynTest::TempDir dir;
    const std::size_t threadsBefore = Threads();
    const std::size_t inotifyBefore = InotifyDescriptors();
    Recorder recorder;
    {
        YFileChangeNotifier notifier;
        for (int r = 0; r < 200; ++r)
        {
            const std::string root = dir / ("root" + std::to_string(r));
            ::mkdir(root.c_str(), 0755);
            ASSERT_TRUE(notifier.WatchPath(P(root), recorder.Callback(), 0)) << r;
        }
        EXPECT_EQ(Threads(), threadsBefore + 1);
        EXPECT_EQ(InotifyDescriptors(), inotifyBefore + 1);
        // The first root, one in between and the last are tried, to show that sharing one instance
        // does not mix up or drop roots.
        for (int r : {0, 128, 199})
        {
            const std::string root = dir / ("root" + std::to_string(r));
            Write(root + "/file", "x");
            EXPECT_GE(recorder.WaitFor(root, false), 0) << r;
        }

        // A file, also through a link, is no directory to watch.
        Write(dir / "plain", "x");
        ::symlink("plain", (dir / "to-plain").c_str());
        for (const std::string& path : {dir / "plain", dir / "to-plain"})
        {
            const ZynTest::CaughtError error =
                ZynTest::ExpectYError([&] { notifier.WatchPath(P(path), recorder.Callback(), 0); });
            EXPECT_EQ(error.code, Zyn::ZYNERR_INVALID_PARAM) << path;
            // The error names the path as it was given: for the link that is to-plain, not the
            // file it leads to.
            EXPECT_EQ(error.info, path);
        }
    }
    EXPECT_EQ(Threads(), threadsBefore);
    EXPECT_EQ(InotifyDescriptors(), inotifyBefore);
}

TEST(FileChangeNotifierTest, ABatchArrivesWithinItsLatency)
{
    ZynTest::TempDir dir;
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    Recorder recorder;
    YFileChangeNotifier notifier;
    ASSERT_TRUE(notifier.WatchPath(P(root), recorder.Callback(), 0));
    // The clock starts before the write, so the limit of 1500 ms covers the change, its delivery
    // and the wake-up of this thread.
    const auto start = std::chrono::steady_clock::now();
    Write(root + "/file", "x");
    ASSERT_EQ(recorder.WaitFor(root, false), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(FileChangeNotifierTest, DirectoriesOverTheWatchLimitAreWatchedWhenWatchesFree)
{
    ZynTest::TempDir dir;
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    for (int d = 0; d < 10; ++d)
        ::mkdir((root + "/a" + std::to_string(d)).c_str(), 0755);
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            // A user namespace of its own has a watch limit of its own. A
            // process with threads (a sanitizer's) cannot enter one.
            if (::unshare(CLONE_NEWUSER) != 0)
                return errno == EINVAL ? 77 : 3;
            // Hands the whole text over in one write, as these /proc files take a value, and
            // counts a short write as a failure.
            const auto put = [](const char* file, const std::string& text) {
                const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
                const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                                    static_cast<ssize_t>(text.size());
                if (fd >= 0)
                    ::close(fd);
                return written;
            };
            // The order is fixed: without privileges in the parent namespace, Linux accepts
            // gid_map only after setgroups has been denied. "0 0 1" maps the single id 0 inside to
            // id 0 outside. The limit of 6 must be in place before the notifier adds its first
            // watch.
            if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 0 1") ||
                !put("/proc/self/gid_map", "0 0 1") ||
                !put("/proc/sys/user/max_inotify_watches", "6"))
                return 4;
            Recorder recorder;
            YFileChangeNotifier notifier;
            if (!notifier.WatchPath(P(root), recorder.Callback(), 0))
                return 5;
            // Five of the eleven directories could not be watched.
            if (recorder.WaitFor(root, true) < 0)
                return 6;
            // Raising the limit causes no file event, so the notifier learns of it only when the
            // write to trigger below makes it try again.
            if (!put("/proc/sys/user/max_inotify_watches", "100"))
                return 7;
            // The next batch tries them again.
            const std::size_t before = recorder.Count();
            Write(root + "/trigger", "x");
            if (recorder.WaitFor(root, false, before) < 0)
                return 8;
            // The event for trigger may be reported before the missing watches are added, so they
            // get time before the files are written.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            // Counted after the pause, so the waits below are met only by events recorded after
            // it.
            const std::size_t after = recorder.Count();
            for (int d = 0; d < 10; ++d)
                Write(root + "/a" + std::to_string(d) + "/file", "x");
            for (int d = 0; d < 10; ++d)
            {
                const std::string sub = root + "/a" + std::to_string(d);
                if (recorder.WaitFor(sub, false, after) < 0)
                {
                    send("not reported: " + sub);
                    return 9;
                }
            }
            return 0;
        });
    // 77 is the child's sign that it could not enter a user namespace because it has several
    // threads. That skips the test, while any other non-zero status fails it.
    if (result.exitStatus == 77)
        GTEST_SKIP() << "no user namespace for a multi-threaded process";
    EXPECT_EQ(result.exitStatus, 0) << result.output;
}

} // namespace
