/*
 * Watches directory trees and reports changes in batches to callbacks. One YWatchThread, started
 * by the first WatchPath and stopped with the last path, serves a notifier: its event loop reads
 * inotify events into the watch set, a timer lets more changes gather, and Deliver calls the
 * callbacks. The notifier's lock guards its path map and thread pointer, m_mutex the thread's
 * tables, and m_delivering the callbacks. Callbacks run on the watch thread and must not stop a
 * path of their own notifier, since Remove would wait for the delivery they are part of.
 */
#include "Zyn/File/YFileChangeNotifier.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/File/Unix/Linux/YInotifyWatchSet.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Thread/Unix/Linux/YEventLoop.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/Volume/Unix/Linux/MountTable.h"

namespace Zyn
{
namespace File
{

namespace
{

const unsigned int s_logDirwatch = 27;
const char* const s_file = "libzyn/Zyn/File/Unix/Linux/YFileChangeNotifier";
// How long a batch gathers changes after its first one.
const long s_latencyNanoseconds = 1000000000L;

// Grows with every event read by any notifier of the process.
std::atomic<unsigned long long> s_eventId(0);

// Several mounts stacked on one directory appear once. When the table cannot be read the set is
// empty.
std::set<std::string> MountPoints()
{
    std::set<std::string> points;
    try
    {
        for (const Zyn::Volume::Linux::MountEntry& entry : Zyn::Volume::Linux::ReadMountTable())
            points.insert(entry.mountPoint);
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    return points;
}

} // namespace

// The notifier's thread: its inotify instance with the watches of every
// root, the batch timer and the mount table. The tables are guarded by
// m_mutex; callbacks run without it, under m_delivering, so that a path
// whose watch was stopped is not reported after StopWatchingPath returns.
class YFileChangeNotifier::YWatchThread : public Zyn::Thread::YThread
{
public:
    YWatchThread()
        : Zyn::Thread::YThread("Path watch", boost::function<void()>())
        , m_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
        , m_armed(false)
        , m_mountTable(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC))
        , m_mounts(MountPoints())
    {
        // Without the timer no batch could be delivered, so this raises. A mount table that fails
        // to open is tolerated: Run then leaves out the mount checks.
        if (m_timer < 0)
        {
            Zyn::File::Detail::RaiseErrno(
                errno, s_logDirwatch,
                Zyn::File::Detail::ErrorSite{s_file, "YWatchThread", __LINE__});
        }
    }

    ~YWatchThread() override
    {
        // The thread must end before the descriptors are closed and the members it uses are
        // destroyed. An error must not leave the destructor.
        try
        {
            Stop(true);
        }
        catch (const Zyn::Exception::YError&)
        {
        }
        ::close(m_timer);
        if (m_mountTable >= 0)
            ::close(m_mountTable);
    }

    void Add(const boost::shared_ptr<YPathWatcher>& watcher)
    {
        bool limited = false;
        {
            std::lock_guard<std::mutex> held(m_mutex);
            // The root number ties the watch set to m_watchers. Both are filled under one hold of
            // m_mutex, so Deliver cannot meet a root whose watcher is not yet entered.
            watcher->root = m_watches.AddRoot(watcher->watchPath.AsUnixPath());
            m_watchers[watcher->root] = watcher;
            if (watcher->sinceWhen != 0)
            {
                // No history is kept: what happened since then is unknown.
                ZYN_LOG_TYPE(s_logDirwatch, "Submitting rescan " << watcher->watchPath.AsUnixPath()
                                                                 << " event: resume from "
                                                                 << watcher->sinceWhen);
                m_watches.MarkRescan(watcher->root);
            }
            // The watch limit left part of the tree unwatched: a rescan.
            limited = m_watches.HasChanges();
            ZYN_LOG_TYPE(s_logDirwatch, "Watching " << m_watches.GetWatchCount(watcher->root)
                                                    << " directories below "
                                                    << watcher->watchPath.AsUnixPath());
        }
        // A resume is reported almost at once with a delay of one nanosecond; 0 would disarm the
        // timer. Other pending changes wait the usual second.
        if (watcher->sinceWhen != 0)
            Arm(1);
        else if (limited)
            Arm(s_latencyNanoseconds);
    }

    void Remove(int root)
    {
        {
            // m_mutex is released before m_delivering is taken. Deliver takes them in the opposite
            // order, so holding both here could deadlock.
            std::lock_guard<std::mutex> held(m_mutex);
            m_watches.RemoveRoot(root);
            m_watchers.erase(root);
        }
        // A batch being delivered ends before this returns.
        std::lock_guard<std::mutex> delivered(m_delivering);
    }

    void Run() override
    {
        Zyn::Thread::YEventLoop* loop = GetRunLoop();
        loop->Add(m_watches.GetDescriptor(), EPOLLIN, [this](int, uint32_t) {
            bool changed = false;
            {
                std::lock_guard<std::mutex> held(m_mutex);
                // The id moves on before the batch is armed, so the id passed to a callback
                // already covers the events it reports.
                s_eventId.fetch_add(m_watches.ReadEvents());
                changed = m_watches.HasChanges();
            }
            if (changed)
                Arm(s_latencyNanoseconds);
        });
        loop->Add(m_timer, EPOLLIN, [this](int, uint32_t) {
            // Reading the count clears the timer's readiness, so the loop is not woken again for
            // the same expiry.
            unsigned long long expirations = 0;
            (void)!::read(m_timer, &expirations, sizeof expirations);
            // Cleared before delivering, so a change recorded by Add during the callbacks starts
            // the timer again instead of relying on the expiry just used up.
            m_armed = false;
            Deliver();
        });
        // Hands the watch set the old and new mount points so it can adjust its watches. m_mounts
        // is replaced only afterwards and is used by this thread alone, so it needs no lock.
        const auto checkMounts = [this]() {
            const std::set<std::string> now = MountPoints();
            bool changed = false;
            {
                std::lock_guard<std::mutex> held(m_mutex);
                m_watches.OnMountsChanged(m_mounts, now);
                changed = m_watches.HasChanges();
            }
            m_mounts = now;
            if (changed)
                Arm(s_latencyNanoseconds);
        };
        if (m_mountTable >= 0)
        {
            // The table reports a change once per poll, and the poll made
            // when the descriptor is added already takes a change made since
            // it was opened: the table is compared once more after that.
            loop->Add(m_mountTable, EPOLLPRI, [&checkMounts](int, uint32_t) { checkMounts(); });
            checkMounts();
        }
        loop->Run();
        // The descriptors leave the loop before Run returns, because the mount handler refers to
        // the local checkMounts.
        loop->Remove(m_watches.GetDescriptor());
        loop->Remove(m_timer);
        if (m_mountTable >= 0)
            loop->Remove(m_mountTable);
    }

private:
    // Starts the batch timer unless it runs; a short delay (a resume's
    // rescan) replaces a longer one.
    void Arm(long nanoseconds)
    {
        // The exchange marks the timer as running and tells whether it already was. A running
        // timer is not pushed back by further changes, so steady activity cannot delay a batch for
        // ever: changes at 0 s and 0.6 s are both delivered at about 1 s.
        if (m_armed.exchange(true) && nanoseconds >= s_latencyNanoseconds)
            return;
        struct itimerspec when = {};
        // A latency of 1000000000 gives 1 s and 0 ns; a resume's 1 gives 0 s and 1 ns.
        when.it_value.tv_sec = nanoseconds / 1000000000L;
        when.it_value.tv_nsec = nanoseconds % 1000000000L;
        (void)::timerfd_settime(m_timer, 0, &when, nullptr);
    }

    void Deliver()
    {
        // Taken before the batch is collected, so Remove either erases the watcher before it is
        // looked up or waits until its callbacks are done.
        std::lock_guard<std::mutex> delivering(m_delivering);
        std::vector<std::pair<boost::shared_ptr<YPathWatcher>, Linux::YInotifyWatchSet::Changes>>
            batch;
        {
            std::lock_guard<std::mutex> held(m_mutex);
            // The batch holds shared pointers, so a watcher erased by Remove stays alive until its
            // callbacks return. Changes of a root no longer in m_watchers are dropped.
            for (auto& taken : m_watches.Take())
            {
                const auto found = m_watchers.find(taken.first);
                if (found != m_watchers.end())
                    batch.emplace_back(found->second, std::move(taken.second));
            }
        }
        if (batch.empty())
            return;
        ZYN_LOG_TYPE(s_logDirwatch, "Event callback triggered");
        for (const auto& entry : batch)
        {
            const YPathWatcher& watcher = *entry.first;
            const Linux::YInotifyWatchSet::Changes& changes = entry.second;
            // Caught for each watcher: a callback that throws loses the rest of its own changes,
            // but the other watchers are still served.
            try
            {
                // Single directories are no longer reliable after a rescan mark, so one recursive
                // report of the whole root replaces them.
                if (changes.rescan)
                {
                    ZYN_LOG_TYPE(s_logDirwatch, "Submitting rescan "
                                                    << watcher.watchPath.AsUnixPath()
                                                    << " event: lost events");
                    watcher.callback(watcher.MapToClient(Zyn::YString()), true, false,
                                     s_eventId.load());
                    continue;
                }
                for (const auto& directory : changes.directories)
                {
                    const YPath path = watcher.MapToClient(directory.first);
                    ZYN_LOG_TYPE(s_logDirwatch, "Submitting watch path "
                                                    << path.AsUnixPath()
                                                    << " event recurse: " << directory.second);
                    watcher.callback(path, directory.second, false, s_eventId.load());
                    // Checked after each callback so that a stop does not wait for the rest of a
                    // long batch, which is discarded.
                    if (IsTerminated())
                        return;
                }
            }
            catch (const std::exception& e)
            {
                ZYN_LOG_TYPE(s_logDirwatch, "Change callback failed: " << e.what());
            }
            if (IsTerminated())
                return;
        }
    }

    Linux::YInotifyWatchSet m_watches;
    std::map<int, boost::shared_ptr<YPathWatcher>> m_watchers;
    std::mutex m_mutex;
    std::mutex m_delivering;
    const int m_timer;
    // Atomic because Arm is called both by the thread in WatchPath and by the watch thread.
    std::atomic<bool> m_armed;
    // The mount table, opened before the first path is watched so that no
    // change is missed, and its mount points when it was last read.
    const int m_mountTable;
    // Declared after m_mountTable because members are initialised in this order: the table is open
    // before its mount points are read.
    std::set<std::string> m_mounts;
};

YFileChangeNotifier::YFileChangeNotifier()
    : watchers()
    , enabled(true)
{
}

YFileChangeNotifier::~YFileChangeNotifier()
{
    try
    {
        // Stops the thread while the watchers and their callbacks still exist.
        Initialize(false);
    }
    catch (const Zyn::Exception::YError&)
    {
    }
}

// The counter is shared by all notifiers of the process, so it can grow without a change below
// this notifier's paths.
unsigned long long YFileChangeNotifier::GetCurrentEventId()
{
    return s_eventId.load();
}

bool YFileChangeNotifier::WatchPath(const YPath& path, const FileChangeCallback& callback,
                                    unsigned long long sinceWhen)
{
    ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this),
            "Watching directory for changes " << path.AsUnixPath());
    Zyn::Thread::YMutex::YLock held = lock.Lock();
    // False means that the notifier is disabled or the path is already watched; the existing
    // callback then stays in place.
    if (!enabled || watchers.count(path) != 0)
    {
        return false;
    }
    // Built before the thread is started, so a path that is not a directory raises without leaving
    // an idle thread behind.
    const boost::shared_ptr<YPathWatcher> watcher =
        boost::make_shared<YPathWatcher>(path, callback, this, sinceWhen);
    if (!thread)
    {
        boost::shared_ptr<YWatchThread> started = boost::make_shared<YWatchThread>();
        started->Start();
        thread = started;
    }
    thread->Add(watcher);
    watchers.emplace(path, watcher);
    return true;
}

void YFileChangeNotifier::StopWatchingPath(const YPath& path)
{
    ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this),
            "Stop watching dir for changes " << path.AsUnixPath());
    Zyn::Thread::YMutex::YLock held = lock.Lock();
    // The key is the path as given to WatchPath; for a symbolic link that is the link, not its
    // target.
    const auto found = watchers.find(path);
    if (found == watchers.end())
    {
        return;
    }
    thread->Remove(found->second->root);
    watchers.erase(found);
    // The thread lives only while a path is watched; the next WatchPath starts a new one.
    if (watchers.empty())
    {
        thread->Stop(true);
        thread.reset();
    }
}

void YFileChangeNotifier::Initialize(bool enable)
{
    ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this), "Clearing out all watchers");
    Zyn::Thread::YMutex::YLock held = lock.Lock();
    // The thread is stopped first, so no callback runs once the watchers are cleared. Earlier
    // paths are not restored by enabling again: they must be passed to WatchPath anew.
    if (thread)
    {
        thread->Stop(true);
        thread.reset();
    }
    watchers.clear();
    enabled = enable;
}

YFileChangeNotifier::YPathWatcher::YPathWatcher(const YPath& path,
                                                const FileChangeCallback& callback,
                                                YFileChangeNotifier* notifier,
                                                unsigned long long sinceWhen)
    : callback(callback)
    , watchPath(Zyn::YString())
    , linkPath(Zyn::YString())
    , sinceWhen(sinceWhen)
    , root(0)
{
    if (IsSymbolicLink(path))
    {
        ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*notifier),
                "Path " << path.AsUnixPath() << " is symbolic");
        YPath target = GetSymbolicLinkTarget(path);
        // A relative target is relative to the link's directory.
        if (target.AsUnixPath().compare(0, 1, "/") != 0)
        {
            target = path.RemoveFile() + target;
        }
        // The target is what gets watched, while linkPath keeps the name the client knows for
        // MapToClient.
        watchPath = target;
        linkPath = path;
    }
    else
    {
        ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*notifier),
                "Path " << path.AsUnixPath() << " not symbolic");
        watchPath = path;
    }
    struct stat status;
    // Only an existing directory can be watched. The error names the path the client passed, even
    // when the link's target is at fault.
    if (::stat(watchPath.AsUnixPath().c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    {
        Zyn::File::Detail::RaiseCode(ZYNERR_INVALID_PARAM, s_logDirwatch,
                                     Zyn::File::Detail::ErrorSite{s_file, "WatchPath", __LINE__},
                                     path.AsUnixPath());
    }
}

YPath YFileChangeNotifier::YPathWatcher::MapToClient(const Zyn::YString& relative) const
{
    // Clients see changes under the path they asked for: with link /in to /data/in, a change in
    // "x" is reported as /in/x. An empty relative path means the root itself.
    const YPath& base = linkPath.IsEmpty() ? watchPath : linkPath;
    return relative.empty() ? base : base.Append(relative);
}

} // namespace File
} // namespace Zyn
