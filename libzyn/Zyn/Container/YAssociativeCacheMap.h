#pragma once

#include <list>
#include <memory>
#include <utility>

#include <boost/function.hpp>
#include <boost/function/function_base.hpp>

#include "Zyn/Container/YCacheBase.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Container
{

// A size function that counts entries: every value has size 1.
template <typename V>
unsigned long long CountSize(const V&)
{
    return 1;
}

// A bounded, thread-safe key-value cache with least-recently-used eviction.
// Capacity is in units of the owner's size function; every eviction is
// announced with the evicted key and value. I maps a key to the position of
// its entry in the entry list. Every operation takes the cache's recursive
// mutex; eviction slots run on the evicting thread, under that mutex when the
// eviction happens inside Add, SetCapacity or the pruner.
template <typename K, typename V, typename I>
class YAssociativeCacheMap : public YCacheBase
{
public:
    typedef std::pair<K, V> Entry;
    typedef std::list<Entry> EntryList;
    typedef boost::function<unsigned long long(const V&)> SizeFunction;
    typedef Signal::YSignal<void(const K&, const V&)> EvictionSignal;

    // A position in the entry list that keeps the whole cache locked until it
    // is destroyed or released.
    class Iterator
    {
    public:
        Iterator(Thread::YMutex::YLock lock, typename EntryList::iterator position,
                 bool atEnd = false)
            : m_lock(std::move(lock))
            , m_position(position)
            , m_atEnd(atEnd)
        {
        }
        // Whether this is the end (what End() would give), told without
        // taking the lock again. Set by Find and End.
        bool AtEnd() const { return m_atEnd; }
        Entry& operator*() const { return *m_position; }
        Entry* operator->() const { return &*m_position; }
        bool operator==(const Iterator& other) const { return m_position == other.m_position; }
        bool operator!=(const Iterator& other) const { return m_position != other.m_position; }
        // Gives the lock up early; the iterator must not be used afterwards.
        void Release() { m_lock.Release(); }

    private:
        Thread::YMutex::YLock m_lock;
        typename EntryList::iterator m_position;
        bool m_atEnd;
    };

    ~YAssociativeCacheMap() override { StopPruner(); }

    void Clear() override
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        m_index->clear();
        m_entries->clear();
        m_totalSize = 0;
    }

    unsigned long long GetSize() const override
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        return m_totalSize;
    }

    unsigned int GetCount() const override
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        return Util::NumericCast<unsigned int>(m_index->size());
    }

    bool IsEmpty() const override
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        return m_index->empty();
    }

    bool PruneOldest() override
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        if (m_index->empty())
            return false;
        Entry evicted = m_entries->front();
        m_index->erase(evicted.first);
        m_entries->pop_front();
        m_totalSize -= SizeOf(evicted.second);
        lock.Release();
        m_evicted(evicted.first, evicted.second);
        return true;
    }

    // The entry of key (made the most recently used when touch is set), or
    // End(). The iterator keeps the cache locked.
    Iterator Find(const K& key, bool touch)
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        auto found = m_index->find(key);
        if (found == m_index->end())
            return Iterator(std::move(lock), m_entries->end(), true);
        if (touch)
            m_entries->splice(m_entries->end(), *m_entries, found->second);
        return Iterator(std::move(lock), found->second);
    }

    Iterator End()
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        return Iterator(std::move(lock), m_entries->end(), true);
    }

    // Replaces the value of a present key (true; nothing is evicted) or adds a
    // new entry (false), first evicting least recently used entries while the
    // new total would exceed the capacity. Capacity is a soft bound: a value
    // larger than it empties the cache and is stored anyway. The first Add
    // starts the pruner (YError 22 without a task manager, nothing stored).
    bool Add(const K& key, const V& value)
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        StartPruner();
        const unsigned long long size = SizeOf(value);
        auto found = m_index->find(key);
        if (found != m_index->end())
        {
            m_totalSize -= SizeOf(found->second->second);
            found->second->second = value;
            m_entries->splice(m_entries->end(), *m_entries, found->second);
            m_totalSize += size;
            return true;
        }
        while (GetSize() + size > m_capacity && GetCount() != 0)
            PruneOldest();
        m_entries->push_back(Entry(key, value));
        (*m_index)[key] = std::prev(m_entries->end());
        m_totalSize += size;
        return false;
    }

    // Stores the capacity and evicts while the total is not below it.
    void SetCapacity(unsigned long long capacity)
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        m_capacity = capacity;
        while (m_totalSize >= m_capacity && GetCount() != 0)
            PruneOldest();
    }

    unsigned long long GetCapacity() const
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        return m_capacity;
    }

    // Emitted with the key and value of every evicted entry.
    EvictionSignal& GetEvictionSignal() { return m_evicted; }

protected:
    YAssociativeCacheMap(unsigned long long capacity, const Time::YDuration& pruneInterval,
                         Thread::YTaskManager* taskManager, SizeFunction sizeFunction)
        : YCacheBase(pruneInterval, taskManager)
        , m_index(new I())
        , m_entries(new EntryList())
        , m_capacity(capacity)
        , m_totalSize(0)
        , m_sizeFunction(std::move(sizeFunction))
    {
    }

private:
    unsigned long long SizeOf(const V& value) const
    {
        Exception::RequireFunction(m_sizeFunction);
        return m_sizeFunction(value);
    }

    EvictionSignal m_evicted;
    std::unique_ptr<I> m_index;
    std::unique_ptr<EntryList> m_entries;
    unsigned long long m_capacity;
    unsigned long long m_totalSize;
    SizeFunction m_sizeFunction;
};

} // namespace Container
} // namespace Zyn
