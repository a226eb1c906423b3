#pragma once

#include <memory>

#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{

class YReadWriteMutexInternal;

// A fair read-write mutex: many readers or one writer, re-entrant per thread
// on both sides, first-level requests admitted in arrival order (a new reader
// does not pass a queued writer). A read request made while holding the write
// side counts as one more write level. Upgrading from read to write is not
// supported. Copies of the handle share one mutex.
class YReadWriteMutex
{
public:
    // One held level of either side, released by its destructor on the thread
    // that took it.
    class YLock
    {
    public:
        YLock();
        ~YLock();
        YLock(YLock&& other) noexcept;
        YLock& operator=(YLock&& other) noexcept;
        YLock(const YLock&) = delete;
        YLock& operator=(const YLock&) = delete;

        bool IsHeld() const { return static_cast<bool>(m_internal); }
        // Gives up every level of this lock's side that the calling thread
        // holds, those of its other locks included; FastForward takes them back.
        void Rewind();
        void FastForward();
        // Gives up this lock's level (or, when rewound, takes back the other
        // locks' levels).
        void Release();

    private:
        friend class YReadWriteMutex;
        explicit YLock(std::shared_ptr<YReadWriteMutexInternal> internal);

        std::shared_ptr<YReadWriteMutexInternal> m_internal;
        unsigned int m_readRewound;
        unsigned int m_writeRewound;
    };

    YReadWriteMutex();
    ~YReadWriteMutex();
    YReadWriteMutex(const YReadWriteMutex&) = default;
    YReadWriteMutex& operator=(const YReadWriteMutex&) = default;
    YReadWriteMutex(YReadWriteMutex&&) noexcept = default;
    YReadWriteMutex& operator=(YReadWriteMutex&&) noexcept = default;

    // Take one level; a zero time-out waits without limit. Raise code 153
    // when the time runs out.
    YLock ReadLock(const Zyn::Time::YDuration& timeout = Zyn::Time::YDuration()) const;
    YLock WriteLock(const Zyn::Time::YDuration& timeout = Zyn::Time::YDuration()) const;

    // The shared state, for the operations the scoped locks do not offer.
    YReadWriteMutexInternal& GetInternal() const { return *m_internal; }

private:
    std::shared_ptr<YReadWriteMutexInternal> m_internal;
};

} // namespace Thread
} // namespace Zyn
