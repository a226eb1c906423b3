#pragma once

#include <map>

#include <boost/shared_ptr.hpp>

#include "Zyn/File/YFileChangeNotifierBase.h"

namespace Zyn
{
namespace File
{

// Directory change notification through inotify. One inotify instance and
// one thread serve every path a notifier watches; the thread waits in its
// event loop and gathers the changes of one second into one batch of
// callbacks: one call per changed directory (recursive false), one call with
// recursive true for a directory that appeared below a root (its contents
// were made before they could be watched), or a single call for the root with
// recursive true when events were lost (queue overflow, the watch limit, a
// mount or unmount below the root, a resume from an earlier event id: the
// system keeps no history). After lost events the watches are rebuilt from a
// new walk. Moving or deleting the root itself gives a call for the root with
// recursive false; when a directory appears at its name again it is watched
// again and a rescan follows.
//
// Callbacks run on the notifier's thread, one batch at a time; a callback
// must not raise and must not call WatchPath, StopWatchingPath or Initialize
// of its notifier, nor destroy it.
class YFileChangeNotifier : public YFileChangeNotifierBase
{
public:
    YFileChangeNotifier();
    // Initialize(false): the thread is stopped and joined.
    ~YFileChangeNotifier() override;

    // Every directory below path is watched before this returns, so any
    // later change is reported. A symbolic link is followed and its events
    // come back under the link's name. Raises the attribute error of a path
    // that cannot be examined, ZYNERR_INVALID_PARAM (58) with the path for a
    // path that is no directory, and an errno error when inotify cannot be
    // opened; nothing is recorded then.
    bool WatchPath(const YPath& path, const FileChangeCallback& callback,
                   unsigned long long sinceWhen) override;
    // After it returns no callback for path is made.
    void StopWatchingPath(const YPath& path) override;
    void Initialize(bool enable) override;

    // The event id the next callback would be given: it only grows.
    static unsigned long long GetCurrentEventId();

    // One watched path: what is watched and how its events are reported.
    class YPathWatcher
    {
    public:
        YPathWatcher(const YPath& path, const FileChangeCallback& callback,
                     YFileChangeNotifier* notifier, unsigned long long sinceWhen);

        // The client's name of a directory relative to the watched one.
        YPath MapToClient(const Zyn::YString& relative) const;

        const FileChangeCallback callback;
        YPath watchPath;
        YPath linkPath;
        const unsigned long long sinceWhen;
        // The watch set's id of the root.
        int root;
    };

private:
    class YWatchThread;

    std::map<YPath, boost::shared_ptr<YPathWatcher>> watchers;
    bool enabled;
    // Runs while any path is watched.
    boost::shared_ptr<YWatchThread> thread;
};

} // namespace File
} // namespace Zyn
