#include "Zyn/File/YFileChangeNotifier.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/make_shared.hpp>

#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/File/Unix/Linux/YInotifyTree.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Thread/Unix/Linux/YEventLoop.h"

namespace Zyn
{
namespace File
{

namespace
{

const unsigned int s_logDirwatch = 27;
// How long a batch gathers changes after its first one.
const long s_latencyNanoseconds = 1000000000L;

// Grows with every event read by any watcher of the process.
std::atomic<unsigned long long> s_eventId(0);

} // namespace

YFileChangeNotifier::YFileChangeNotifier()
    : watchers()
    , enabled(true)
{
}

YFileChangeNotifier::~YFileChangeNotifier()
{
    try
    {
        Initialize(false);
    }
    catch (const Zyn::Exception::YError&)
    {
    }
}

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
    if (!enabled || watchers.count(path) != 0)
    {
        return false;
    }
    boost::shared_ptr<YPathWatcher> watcher =
        boost::make_shared<YPathWatcher>(path, callback, this, sinceWhen);
    watcher->Start();
    watchers.emplace(path, watcher);
    return true;
}

void YFileChangeNotifier::StopWatchingPath(const YPath& path)
{
    ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this),
            "Stop watching dir for changes " << path.AsUnixPath());
    Zyn::Thread::YMutex::YLock held = lock.Lock();
    const auto found = watchers.find(path);
    if (found != watchers.end())
    {
        found->second->Stop(true);
        watchers.erase(found);
    }
}

void YFileChangeNotifier::Initialize(bool enable)
{
    ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this), "Clearing out all watchers");
    Zyn::Thread::YMutex::YLock held = lock.Lock();
    for (auto& entry : watchers)
    {
        entry.second->Stop(true);
    }
    watchers.clear();
    enabled = enable;
}

YFileChangeNotifier::YPathWatcher::YPathWatcher(const YPath& path,
                                                const FileChangeCallback& callback,
                                                YFileChangeNotifier* /*notifier*/,
                                                unsigned long long sinceWhen)
    : Zyn::Thread::YThread("Path watch " + path.AsUnixPath(), boost::function<void()>())
    , callback(callback)
    , watchPath(Zyn::YString())
    , linkPath(Zyn::YString())
    , sinceWhen(sinceWhen)
    , tree()
    , timer(-1)
{
    if (IsSymbolicLink(path))
    {
        ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this),
                "Path " << path.AsUnixPath() << " is symbolic");
        YPath target = GetSymbolicLinkTarget(path);
        // A relative target is relative to the link's directory.
        if (target.AsUnixPath().compare(0, 1, "/") != 0)
        {
            target = path.RemoveFile() + target;
        }
        watchPath = target;
        linkPath = path;
    }
    else
    {
        ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this),
                "Path " << path.AsUnixPath() << " not symbolic");
        watchPath = path;
    }
    // Watched before the thread starts, so no change after WatchPath is missed.
    tree = boost::make_shared<Linux::YInotifyTree>(watchPath.AsUnixPath());
    ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this),
            "Watching " << tree->GetWatchCount() << " directories below "
                        << watchPath.AsUnixPath());
}

YFileChangeNotifier::YPathWatcher::~YPathWatcher()
{
    ZYN_LOG(s_logDirwatch, Zyn::Log::GetLogPrefix(*this), "Path watcher deconstructing");
    try
    {
        Stop(true);
    }
    catch (const Zyn::Exception::YError&)
    {
    }
}

YPath YFileChangeNotifier::YPathWatcher::MapToClient(const Zyn::YString& relative) const
{
    const YPath& base = linkPath.IsEmpty() ? watchPath : linkPath;
    return relative.empty() ? base : base.Append(relative);
}

void YFileChangeNotifier::YPathWatcher::Run()
{
    Zyn::Thread::YEventLoop* loop = GetRunLoop();
    timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0)
    {
        Zyn::File::Detail::RaiseErrno(
            errno, s_logDirwatch,
            Zyn::File::Detail::ErrorSite{"libzyn/Zyn/File/Unix/Linux/YFileChangeNotifier", "Run",
                                         __LINE__});
    }
    bool armed = false;
    const auto arm = [this, &armed]() {
        if (!armed && tree->HasChanges())
        {
            struct itimerspec when = {};
            when.it_value.tv_sec = s_latencyNanoseconds / 1000000000L;
            when.it_value.tv_nsec = s_latencyNanoseconds % 1000000000L;
            (void)::timerfd_settime(timer, 0, &when, nullptr);
            armed = true;
        }
    };
    loop->Add(tree->GetDescriptor(), EPOLLIN, [this, &arm](int, uint32_t) {
        s_eventId.fetch_add(tree->ReadEvents());
        arm();
    });
    loop->Add(timer, EPOLLIN, [this, &armed](int, uint32_t) {
        unsigned long long expirations = 0;
        (void)!::read(timer, &expirations, sizeof expirations);
        armed = false;
        Deliver();
    });
    if (sinceWhen != 0)
    {
        // No history is kept: what happened since then is unknown.
        ZYN_LOG_TYPE(s_logDirwatch, "Submitting rescan " << watchPath.AsUnixPath()
                                                         << " event: resume from " << sinceWhen);
        try
        {
            callback(MapToClient(Zyn::YString()), true, false, s_eventId.load());
        }
        catch (const std::exception&)
        {
        }
    }
    arm();
    loop->Run();
    loop->Remove(tree->GetDescriptor());
    loop->Remove(timer);
    ::close(timer);
    timer = -1;
}

void YFileChangeNotifier::YPathWatcher::Deliver()
{
    ZYN_LOG_TYPE(s_logDirwatch, "Event callback triggered");
    const Linux::YInotifyTree::Changes changes = tree->Take();
    try
    {
        if (changes.rescan)
        {
            ZYN_LOG_TYPE(s_logDirwatch,
                         "Submitting rescan " << watchPath.AsUnixPath() << " event: lost events");
            callback(MapToClient(Zyn::YString()), true, false, s_eventId.load());
            return;
        }
        for (const Zyn::YString& directory : changes.directories)
        {
            const YPath path = MapToClient(directory);
            ZYN_LOG_TYPE(s_logDirwatch,
                         "Submitting watch path " << path.AsUnixPath() << " event recurse: 0");
            callback(path, false, false, s_eventId.load());
            if (IsTerminated())
            {
                return;
            }
        }
    }
    catch (const std::exception& e)
    {
        ZYN_LOG_TYPE(s_logDirwatch, "Change callback failed: " << e.what());
    }
}

} // namespace File
} // namespace Zyn
