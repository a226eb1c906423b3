#pragma once

#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTimer.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{
class YTaskManager;
}
namespace Container
{

// What every cache has: its own recursive mutex and a pruner timer ("Cache
// pruner thread") that calls Pruner once per prune interval on a task manager.
class YCacheBase
{
public:
    // Stops the pruner and waits for a run in progress.
    virtual ~YCacheBase();

    YCacheBase(const YCacheBase&) = delete;
    YCacheBase& operator=(const YCacheBase&) = delete;
    YCacheBase(YCacheBase&&) = delete;
    YCacheBase& operator=(YCacheBase&&) = delete;

    // Drops every entry without announcing evictions.
    virtual void Clear() = 0;
    // Sum of the sizes of all entries.
    virtual unsigned long long GetSize() const = 0;
    // Number of entries; raises YError 111 above 32 bits.
    virtual unsigned int GetCount() const = 0;
    virtual bool IsEmpty() const = 0;
    // Evicts the least recently used entry; false when empty.
    virtual bool PruneOldest() = 0;
    // The pruner's body: evicts one entry; when there is none, ends the
    // periodic pruning for good.
    virtual void Pruner();

protected:
    // taskManager null: the global task manager. The pruner is not started.
    YCacheBase(const Time::YDuration& pruneInterval, Thread::YTaskManager* taskManager);

    // Starts the pruner once in the cache's life (later calls do nothing, also
    // after the pruning ended). Never from a constructor: the pruner's first
    // run could call Pruner on an object still being built.
    void StartPruner();
    // Stops the pruner and waits for a run in progress; errors are dropped.
    void StopPruner();

    mutable Thread::YMutex m_mutex;
    Thread::YTimer m_pruner;
    // Read and set under m_mutex.
    bool m_prunerStarted;
};

} // namespace Container
} // namespace Zyn
