#pragma once

#include <utility>

#include "Zyn/Container/YContainerBase.h"

namespace Zyn
{
namespace Container
{

// A thread-safe map or unordered map from K to V. Elements are the map's
// key-value pairs; lookups by key use the map's own lookup.
template <typename K, typename V, typename C>
class YAssociativeMap : public YContainerBase<typename C::value_type, C>
{
    using Base = YContainerBase<typename C::value_type, C>;

public:
    using Iterator = typename Base::Iterator;
    using ConstIterator = typename Base::ConstIterator;

    YAssociativeMap() = default;
    explicit YAssociativeMap(const Zyn::Thread::YMutex& mutex)
        : Base(mutex)
    {
    }

    // Stores the value under the key. A present key gets its value replaced
    // without notification; a new key is inserted with the add notification.
    // Returns a locked iterator at the entry.
    Iterator Insert(const K& key, const V& value)
    {
        auto lock = this->m_mutex.Lock();
        auto position = this->m_container.find(key);
        if (position != this->m_container.end())
        {
            position->second = value;
            return Iterator(std::move(lock), position);
        }
        position = this->m_container.emplace(key, value).first;
        this->NotifyAdd();
        return Iterator(std::move(lock), position);
    }
    Iterator Insert(const K& key, V&& value)
    {
        auto lock = this->m_mutex.Lock();
        auto position = this->m_container.find(key);
        if (position != this->m_container.end())
        {
            position->second = std::move(value);
            return Iterator(std::move(lock), position);
        }
        position = this->m_container.emplace(key, std::move(value)).first;
        this->NotifyAdd();
        return Iterator(std::move(lock), position);
    }

    // A locked iterator at the key's entry, or at End.
    Iterator Find(const K& key)
    {
        auto lock = this->m_mutex.Lock();
        auto position = this->m_container.find(key);
        return Iterator(std::move(lock), position);
    }
    ConstIterator Find(const K& key) const
    {
        auto lock = this->m_mutex.Lock();
        auto position = this->m_container.find(key);
        return ConstIterator(std::move(lock), position);
    }

    bool Exists(const K& key) const
    {
        auto lock = this->m_mutex.Lock();
        return this->m_container.find(key) != this->m_container.end();
    }

    // Erases the key's entry with the remove notification; false, and no
    // notification, when the key is absent.
    bool Remove(K key)
    {
        auto lock = this->m_mutex.Lock();
        auto position = this->m_container.find(key);
        if (position == this->m_container.end())
            return false;
        this->m_container.erase(position);
        this->NotifyRemove();
        return true;
    }
};

} // namespace Container
} // namespace Zyn
