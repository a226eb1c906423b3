#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/functional/hash.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/Thread/YMutex.h"

namespace Backup
{
namespace Container
{
namespace Detail
{
// The key of a slot that was never written.
template <typename K>
struct EmptyKey
{
    static K Make() { return K(); }
};
template <>
struct EmptyKey<Zyn::File::YPath>
{
    static Zyn::File::YPath Make() { return Zyn::File::YPath(Zyn::YString()); }
};
} // namespace Detail

// The slot hash of a path: the range hash over its text, seed 0, and for
// every byte c taken as a signed 8-bit value
//   seed ^= c + 0x9e3779b9 + (seed << 6) + (seed >> 2)
// in 64-bit arithmetic. Written out here because boost's own range hash mixes
// differently on 64-bit machines and between versions; slot placement must
// not change with the boost release.
struct PathTextHash
{
    unsigned long long operator()(const Zyn::File::YPath& path) const
    {
        unsigned long long seed = 0;
        for (const char c : static_cast<const std::string&>(path.AsUnixPath()))
            seed ^= static_cast<unsigned long long>(
                        static_cast<long long>(static_cast<signed char>(c))) +
                    0x9e3779b9ull + (seed << 6) + (seed >> 2);
        return seed;
    }
};

namespace Detail
{
// The hash a cache uses unless told otherwise: PathTextHash for paths, boost's
// for every other key.
template <typename K>
struct DefaultHash
{
    typedef boost::hash<K> type;
};
template <>
struct DefaultHash<Zyn::File::YPath>
{
    typedef PathTextHash type;
};
} // namespace Detail

// A direct-mapped cache without locking: capacity slots, each holding at most
// one key with its value; a key lives only in slot H(key) % capacity, so
// adding a key evicts whatever key held its slot. Slots start as an empty key
// (K(), an empty path for paths) and the value V(0). Used by one thread at a
// time. A capacity of 0 is taken as 1.
template <typename K, typename V, typename H = typename Detail::DefaultHash<K>::type>
class YHashTableCacheNotThreadSafe
{
public:
    explicit YHashTableCacheNotThreadSafe(unsigned long long capacity)
        : m_capacity(capacity == 0 ? 1 : capacity)
        , m_slots(m_capacity, Slot(Detail::EmptyKey<K>::Make(), V(0)))
    {
    }
    virtual ~YHashTableCacheNotThreadSafe() = default;

    // True with value set when the key's slot holds an equal key; false
    // otherwise, value untouched.
    virtual bool Get(K key, V& value)
    {
        const Slot& slot = m_slots[SlotOf(key)];
        if (!(slot.first == key))
            return false;
        value = slot.second;
        return true;
    }

    // Stores key and value in the key's slot. True when the slot held an
    // equal key already; false when it held another key (now evicted) or none.
    virtual bool Add(K key, V value)
    {
        Slot& slot = m_slots[SlotOf(key)];
        const bool present = slot.first == key;
        slot.first = std::move(key);
        slot.second = std::move(value);
        return present;
    }

    // Replaces the value only when the key's slot holds an equal key.
    virtual void UpdateIfPresent(K key, V value)
    {
        Slot& slot = m_slots[SlotOf(key)];
        if (slot.first == key)
            slot.second = std::move(value);
    }

    // Every slot back to the empty key and the value 0; the capacity stays.
    virtual void Clear()
    {
        for (Slot& slot : m_slots)
            slot = Slot(Detail::EmptyKey<K>::Make(), V(0));
    }

    unsigned long long GetCapacity() const { return m_capacity; }

private:
    typedef std::pair<K, V> Slot;

    unsigned long long SlotOf(const K& key) const
    {
        return static_cast<unsigned long long>(H()(key)) % m_capacity;
    }

    unsigned long long m_capacity;
    std::vector<Slot> m_slots;
};

// The same cache behind one recursive mutex: each operation holds it for its
// whole duration, so any thread may call any operation.
template <typename K, typename V, typename H = typename Detail::DefaultHash<K>::type>
class YHashTableCache
{
public:
    explicit YHashTableCache(unsigned long long capacity)
        : m_cache(capacity)
    {
    }
    YHashTableCache(const YHashTableCache&) = delete;
    YHashTableCache& operator=(const YHashTableCache&) = delete;

    bool Get(K key, V& value)
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        return m_cache.Get(std::move(key), value);
    }
    bool Add(K key, V value)
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        return m_cache.Add(std::move(key), std::move(value));
    }
    void UpdateIfPresent(K key, V value)
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        m_cache.UpdateIfPresent(std::move(key), std::move(value));
    }
    void Clear()
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        m_cache.Clear();
    }

private:
    Zyn::Thread::YMutex m_mutex;
    YHashTableCacheNotThreadSafe<K, V, H> m_cache;
};

} // namespace Container
} // namespace Backup
