#pragma once

#include <functional>
#include <map>

#include "Zyn/Container/YAssociativeMap.h"

namespace Zyn
{
namespace Container
{

// A thread-safe std::map from K to V ordered by Compare.
template <typename K, typename V, typename Compare = std::less<K>>
class YMap : public YAssociativeMap<K, V, std::map<K, V, Compare>>
{
    using Base = YAssociativeMap<K, V, std::map<K, V, Compare>>;

public:
    YMap() = default;
    explicit YMap(const Zyn::Thread::YMutex& mutex)
        : Base(mutex)
    {
    }
};

} // namespace Container
} // namespace Zyn
