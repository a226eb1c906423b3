#include "Zyn/File/YFileChangeNotifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/ExpectYError.h"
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
    Zyn::File::FileChangeCallback Callback()
    {
        return [this](const YPath& path, bool recursive, bool third, unsigned long long id) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_events.push_back(Event{path.AsUnixPath(), recursive, third, id});
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_hold; });
        };
    }

    // Waits (at most 20 s, never expected) until an event for path arrives
    // after the first `from` events; returns its index or -1.
    int WaitFor(const std::string& path, bool recursive, std::size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        int index = -1;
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
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    bool m_hold = false;
};

void Write(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// Threads of the process and its open inotify instances.
std::size_t CountEntries(const std::string& directory,
                         const std::function<bool(const std::string&)>& keep)
{
    std::size_t count = 0;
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
    return CountEntries("/proc/self/task", [](const std::string&) { return true; });
}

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
    EXPECT_FALSE(notifier.WatchPath(P(root), other.Callback(), 0));

    struct Step
    {
        std::function<void()> change;
        std::vector<std::string> directories;
    };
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
            const int index = recorder.WaitFor(directory, false, seen);
            ASSERT_GE(index, 0) << "step " << s << " " << directory;
        }
        const std::vector<Event> events = recorder.Events();
        for (std::size_t i = seen; i < events.size(); ++i)
        {
            EXPECT_FALSE(events[i].third);
            EXPECT_FALSE(events[i].recursive) << events[i].path;
            EXPECT_NE(events[i].path.find(root), std::string::npos) << events[i].path;
            if (s + 1 == steps.size())
            {
                EXPECT_NE(events[i].path, root + "/c/d") << "moved out";
            }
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
    for (unsigned long long i = 0; i < queued / 2 + 1000; ++i)
        Write(root + "/f" + std::to_string(i), "");
    recorder.Hold(false);
    const int rescan = recorder.WaitFor(root, true, 1);
    ASSERT_GE(rescan, 1);
    // A later change marks the end of what the overflow gave.
    Write(root + "/last", "x");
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

    const std::size_t threadsBefore = Threads();
    const std::size_t inotifyBefore = InotifyDescriptors();
    Recorder recorder;
    {
        YFileChangeNotifier notifier;
        // A link is watched through its target and reported under its own name.
        ASSERT_TRUE(notifier.WatchPath(P(dir / "link"), recorder.Callback(), 0));
        ASSERT_TRUE(notifier.WatchPath(P(gone), recorder.Callback(), 0));
        ASSERT_TRUE(notifier.WatchPath(P(moved), recorder.Callback(), 0));
        EXPECT_EQ(Threads(), threadsBefore + 3);
        EXPECT_EQ(InotifyDescriptors(), inotifyBefore + 3);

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
        EXPECT_GE(recorder.WaitFor(resumed, true), 0);

        // A stopped watch reports nothing more; the others go on.
        notifier.StopWatchingPath(P(resumed));
        notifier.StopWatchingPath(P(dir / "never watched"));
        const std::size_t before = recorder.Count();
        Write(resumed + "/after-stop", "x");
        Write(target + "/after", "x");
        ASSERT_GE(recorder.WaitFor(dir / "link", false, before), 0);
        const std::vector<Event> events = recorder.Events();
        for (std::size_t i = before; i < events.size(); ++i)
            EXPECT_NE(events[i].path, resumed) << "after the stop";

        notifier.Initialize(false);
        EXPECT_FALSE(notifier.WatchPath(P(target), recorder.Callback(), 0));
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
        EXPECT_TRUE(notifier.WatchPath(P(dir / "missing"), recorder.Callback(), 0));
    }
    // Destroying the notifier joins every watcher and closes every instance.
    EXPECT_EQ(Threads(), threadsBefore);
    EXPECT_EQ(InotifyDescriptors(), inotifyBefore);
}

} // namespace
