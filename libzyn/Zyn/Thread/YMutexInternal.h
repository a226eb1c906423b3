#pragma once

#include <atomic>

#include "Zyn/Thread/Unix/YMutexInternalBase.h"

namespace Zyn
{
namespace Thread
{

// The shared state of a YMutex: the platform mutex plus the owner's id and
// depth. Only the owner writes them; anyone may read them.
class YMutexInternal : public YMutexInternalBase
{
public:
    YMutexInternal()
        : m_lockCount(0)
        , m_owner(0)
    {
    }

    // One more level for the calling thread (blocking).
    void LockLevel();
    // One more level if it can be had within timeout (see TryLock).
    bool TryLockLevel(const Time::YDuration& timeout);
    // Gives up one level of the calling thread.
    void UnlockLevel();

    // Gives up the calling thread's levels one at a time until adjust remain;
    // returns how many were given up. adjust above the depth is a broken
    // required check.
    unsigned int Rewind(unsigned int adjust);
    // Takes levels again, one at a time.
    void FastForward(unsigned int levels);

    unsigned int GetLockCount() const { return m_lockCount.load(); }
    unsigned long long GetOwner() const { return m_owner.load(); }

private:
    friend class YConditionInternalBase;

    // Bookkeeping around the platform calls; the caller holds the mutex.
    void NoteTaken();
    void NoteGivingUp();

    std::atomic<unsigned int> m_lockCount;
    std::atomic<unsigned long long> m_owner;
};

} // namespace Thread
} // namespace Zyn
