#pragma once

#include <boost/function.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace File
{

// The client's callback of a change notifier: the directory to look at (or
// the watched root), whether the whole tree below it must be rescanned, an
// unused flag (always false), and the notifier's current event id.
using FileChangeCallback = boost::function<void(const YPath&, bool, bool, unsigned long long)>;

// Tells a client which directories under a watched path changed.
class YFileChangeNotifierBase
{
public:
    virtual ~YFileChangeNotifierBase();

    // Starts watching path; false when not enabled or already watched.
    virtual bool WatchPath(const YPath& path, const FileChangeCallback& callback,
                           unsigned long long sinceWhen) = 0;
    // Stops watching path; an unwatched path is no error.
    virtual void StopWatchingPath(const YPath& path) = 0;
    // Stops every watch; enable tells whether new watches are accepted.
    virtual void Initialize(bool enable) = 0;

protected:
    YFileChangeNotifierBase();

    // Guards everything the derived class keeps.
    Zyn::Thread::YMutex lock;
};

} // namespace File
} // namespace Zyn
