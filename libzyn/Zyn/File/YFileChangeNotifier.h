#pragma once

#include <map>

#include <boost/shared_ptr.hpp>

#include "Zyn/File/YFileChangeNotifierBase.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace File
{

namespace Linux
{
class YInotifyTree;
}

// Directory change notification through inotify. Each watched path has a
// thread of its own that waits in its event loop and gathers the changes of
// one second into one batch of callbacks: one call per changed directory
// (recursive false), or a single call for the root with recursive true when
// events were lost (queue overflow, the watch limit, an unmount, a resume from
// an earlier event id: the system keeps no history). Moving or deleting the
// root itself gives a call for the root with recursive false.
//
// A callback runs on its watch's thread, must not raise and must not call
// WatchPath, StopWatchingPath or Initialize of its notifier, nor destroy it.
class YFileChangeNotifier : public YFileChangeNotifierBase
{
public:
    YFileChangeNotifier();
    // Initialize(false): every watcher thread is stopped and joined.
    ~YFileChangeNotifier() override;

    // Every directory below path is watched before this returns, so any
    // later change is reported. A symbolic link is followed and its events
    // come back under the link's name. Raises the attribute error of a path
    // that cannot be examined, and an errno error when inotify cannot be
    // opened; nothing is recorded then.
    bool WatchPath(const YPath& path, const FileChangeCallback& callback,
                   unsigned long long sinceWhen) override;
    void StopWatchingPath(const YPath& path) override;
    void Initialize(bool enable) override;

    // The event id the next callback would be given: it only grows.
    static unsigned long long GetCurrentEventId();

    class YPathWatcher : public Zyn::Thread::YThread
    {
    public:
        YPathWatcher(const YPath& path, const FileChangeCallback& callback,
                     YFileChangeNotifier* notifier, unsigned long long sinceWhen);
        // Stops and joins the thread.
        ~YPathWatcher() override;

        void Run() override;

    private:
        void OnEvents();
        void Deliver();
        YPath MapToClient(const Zyn::YString& relative) const;

        FileChangeCallback callback;
        YPath watchPath;
        YPath linkPath;
        unsigned long long sinceWhen;
        // The watches, made by the constructor, used by the thread alone.
        boost::shared_ptr<Linux::YInotifyTree> tree;
        int timer;
    };

private:
    std::map<YPath, boost::shared_ptr<YPathWatcher>> watchers;
    bool enabled;
};

} // namespace File
} // namespace Zyn
