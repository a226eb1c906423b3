#pragma once

#include <utility>

#include "Zyn/Container/YContainerBase.h"

namespace Zyn
{
namespace Container
{

// A thread-safe set or unordered set: adds adding and finding elements.
template <typename T, typename C>
class YAssociativeContainer : public YContainerBase<T, C>
{
    using Base = YContainerBase<T, C>;

public:
    using Iterator = typename Base::Iterator;
    using ConstIterator = typename Base::ConstIterator;

    YAssociativeContainer() = default;
    explicit YAssociativeContainer(const Zyn::Thread::YMutex& mutex)
        : Base(mutex)
    {
    }

    // Inserts the element unless an equal one is present, performs the add
    // notification in both cases, and returns a locked iterator at the new
    // or the present element.
    Iterator Add(const T& element)
    {
        auto lock = this->m_mutex.Lock();
        auto position = this->m_container.insert(element).first;
        this->NotifyAdd();
        return Iterator(std::move(lock), position);
    }

    // A locked iterator at the first element equal to the argument, or at
    // End. A linear walk with operator==.
    ConstIterator Find(const T& element) const
    {
        auto lock = this->m_mutex.Lock();
        auto position = this->m_container.cbegin();
        for (; position != this->m_container.cend(); ++position)
        {
            if (*position == element)
                break;
        }
        return ConstIterator(std::move(lock), position);
    }

    bool Exists(const T& element) const
    {
        auto lock = this->m_mutex.Lock();
        return Find(element) != this->End();
    }
};

} // namespace Container
} // namespace Zyn
