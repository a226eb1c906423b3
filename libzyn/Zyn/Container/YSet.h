#pragma once

#include <functional>
#include <set>

#include "Zyn/Container/YAssociativeContainer.h"

namespace Zyn
{
namespace Container
{

// A thread-safe std::set of T ordered by Compare. Remove uses the set's
// ordered lookup.
template <typename T, typename Compare = std::less<T>>
class YSet : public YAssociativeContainer<T, std::set<T, Compare>>
{
    using Base = YAssociativeContainer<T, std::set<T, Compare>>;

public:
    YSet() { this->Initialize(); }
    explicit YSet(const Zyn::Thread::YMutex& mutex)
        : Base(mutex)
    {
        this->Initialize();
    }
};

} // namespace Container
} // namespace Zyn
