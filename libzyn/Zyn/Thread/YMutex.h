#pragma once

#include <memory>

#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{

class YMutexInternal;
class YConditionInternalBase;

// A copyable handle to one recursive mutex. Copies share the mutex, which
// lives while any handle or lock refers to it. A null handle (Null()) guards
// nothing: locking it takes nothing and reports the lock as held.
class YMutex
{
public:
    // One hold (recursion level) of a mutex by the thread that made it; the
    // hold is given up when the lock is destroyed. Used by one thread only.
    class YLock
    {
    public:
        // A lock that holds nothing.
        YLock();
        // Gives up what the lock holds (see Release).
        ~YLock();
        // Hands the hold over; the source is left holding nothing.
        YLock(YLock&& other) noexcept;
        YLock& operator=(YLock&& other) noexcept;
        // Takes one more level of the other lock's mutex (blocking).
        YLock(const YLock& other);
        YLock& operator=(const YLock& other);

        // True for a lock on a null mutex, or when the calling thread owns
        // the lock's mutex.
        bool IsLocked() const;

        // Gives up every level the calling thread holds on the mutex (outer
        // locks' levels included) so other threads can take it meanwhile.
        void Rewind();
        // Takes back the levels given up by Rewind().
        void FastForward();

        // Gives up this lock's hold now; a released lock holds nothing. A lock
        // released while rewound takes back the outer locks' levels.
        void Release();

    private:
        friend class YMutex;
        friend class YConditionInternalBase;

        explicit YLock(const std::shared_ptr<YMutexInternal>& internal);

        bool m_nullMutex;
        std::shared_ptr<YMutexInternal> m_internal;
        unsigned int m_rewound;
    };

    // Creates a new recursive mutex; raises YError 150 when the system
    // refuses it.
    YMutex();
    YMutex(const YMutex&) = default;
    YMutex& operator=(const YMutex&) = default;
    YMutex(YMutex&&) noexcept = default;
    YMutex& operator=(YMutex&&) noexcept = default;
    ~YMutex();

    // A handle that refers to no mutex.
    static YMutex Null();
    bool IsNull() const { return !m_internal; }
    // True when the calling thread holds at least one level (always for a
    // null mutex).
    bool IsOwnedByCaller() const;

    // Blocks until the calling thread holds one more level.
    YLock Lock() const;
    // Tries to take a level for up to timeout (zero: one attempt), spinning
    // with yields; raises YError 154 when it could not.
    YLock TryLock(const Time::YDuration& timeout) const;
    // As TryLock, but a failure returns a lock that holds nothing.
    YLock TryLock_NoThrow(const Time::YDuration& timeout) const;

private:
    friend class YCondition;

    struct NullTag
    {
    };
    explicit YMutex(NullTag) {}
    // A handle on mutex state made elsewhere (a condition makes its own
    // mutex in one block with itself).
    explicit YMutex(std::shared_ptr<YMutexInternal> internal)
        : m_internal(std::move(internal))
    {
    }

    std::shared_ptr<YMutexInternal> m_internal;
};

} // namespace Thread
} // namespace Zyn
