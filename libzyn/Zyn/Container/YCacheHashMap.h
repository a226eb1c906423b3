#pragma once

#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

#include "Zyn/Container/YAssociativeCacheMap.h"

namespace Zyn
{
namespace Container
{

// A least-recently-used cache indexed by a hash table over K with H.
template <typename K, typename V, typename H = std::hash<K>>
class YCacheHashMap
    : public YAssociativeCacheMap<
          K, V, std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, H>>
{
    typedef YAssociativeCacheMap<
        K, V, std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, H>>
        Base;

public:
    // capacity in units of sizeFunction; the pruner evicts one entry per
    // pruneInterval on taskManager (null: the global task manager) and starts
    // with the first entry added, when the whole cache (a derived one too)
    // exists.
    YCacheHashMap(unsigned long long capacity, const Time::YDuration& pruneInterval,
                  Thread::YTaskManager* taskManager, typename Base::SizeFunction sizeFunction)
        : Base(capacity, pruneInterval, taskManager, std::move(sizeFunction))
    {
    }

    ~YCacheHashMap() override { this->StopPruner(); }
};

} // namespace Container
} // namespace Zyn
