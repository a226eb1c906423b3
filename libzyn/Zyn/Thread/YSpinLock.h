#pragma once

#include <atomic>

#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Thread
{

// A re-entrant spin lock: never sleeps, has no time-out. Other threads spin
// on it, yielding between attempts; hold it only for a few instructions.
class YSpinLock
{
public:
    static constexpr unsigned long long NoOwner = ~0ULL;

    constexpr YSpinLock()
        : m_held(false)
        , m_owner(NoOwner)
        , m_count(0)
    {
    }
    YSpinLock(const YSpinLock&) = delete;
    YSpinLock& operator=(const YSpinLock&) = delete;

    void Lock()
    {
        const unsigned long long self = GetThreadId();
        if (m_owner.load() != self)
        {
            while (m_held.exchange(true, std::memory_order_acquire))
                Yield();
            m_owner.exchange(self);
        }
        m_count.fetch_add(1);
    }

    // The calling thread must hold the lock.
    void Unlock()
    {
        if (m_count.fetch_sub(1) == 1)
        {
            m_owner.exchange(NoOwner);
            m_held.exchange(false, std::memory_order_release);
        }
    }

    bool IsHeld() const { return m_held.load(); }
    unsigned long long GetOwner() const { return m_owner.load(); }
    unsigned int GetCount() const { return m_count.load(); }

    // Holds the lock from construction until Release() or destruction.
    class YScopedLock
    {
    public:
        explicit YScopedLock(YSpinLock& lock)
            : m_lock(&lock)
        {
            m_lock->Lock();
        }
        ~YScopedLock() { Release(); }
        YScopedLock(const YScopedLock&) = delete;
        YScopedLock& operator=(const YScopedLock&) = delete;
        YScopedLock(YScopedLock&& other) noexcept
            : m_lock(other.m_lock)
        {
            other.m_lock = nullptr;
        }
        YScopedLock& operator=(YScopedLock&& other) noexcept
        {
            if (this != &other)
            {
                Release();
                m_lock = other.m_lock;
                other.m_lock = nullptr;
            }
            return *this;
        }

        void Release()
        {
            if (m_lock)
            {
                m_lock->Unlock();
                m_lock = nullptr;
            }
        }

    private:
        YSpinLock* m_lock;
    };

private:
    std::atomic<bool> m_held;
    std::atomic<unsigned long long> m_owner;
    std::atomic<unsigned int> m_count;
};

} // namespace Thread
} // namespace Zyn
