#include "Zyn/Thread/YMutexInternal.h"

#include "Zyn/Thread/CpuRelax.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Thread
{

namespace
{

// How many times a thread looks at a mutex held by another before it sleeps
// on it: a few microseconds.
const unsigned int s_lockSpinRounds = 200;

} // namespace

// The owner and depth change only under the platform mutex, whose taking and
// giving up order them between threads: plain stores suffice, where
// read-modify-write steps would each cost a full barrier, several times for
// every lock and unlock. Other threads read the owner only as a hint (the
// spin in LockLevel) or to find themselves, which only their own store can
// show.
void YMutexInternal::NoteTaken()
{
    const unsigned int count = m_lockCount.load(std::memory_order_relaxed) + 1;
    m_lockCount.store(count, std::memory_order_relaxed);
    if (count == 1)
        m_owner.store(GetThreadId(), std::memory_order_relaxed);
}

void YMutexInternal::NoteGivingUp()
{
    const unsigned int count = m_lockCount.load(std::memory_order_relaxed);
    if (count == 1)
        m_owner.store(0, std::memory_order_relaxed);
    m_lockCount.store(count - 1, std::memory_order_relaxed);
}

void YMutexInternal::LockLevel()
{
    // The framework's critical sections are short: a thread that finds the
    // mutex held by another usually gets it sooner by watching for a moment
    // than by sleeping in the kernel and being woken, and while it watches
    // the holder is not slowed by a wake-up on its way out.
    // The watch starts whether or not an owner shows: the owner is noted
    // just after the mutex is taken and cleared just before it is given up,
    // and a thread arriving in between would otherwise sleep at once, marking
    // the mutex contended, so that every release after it calls the kernel.
    if (m_owner.load(std::memory_order_relaxed) != GetThreadId())
    {
        for (unsigned int round = 0; round < s_lockSpinRounds; ++round)
        {
            if (m_owner.load(std::memory_order_relaxed) == 0 && TryLock(Time::YDuration::Zero()))
            {
                NoteTaken();
                return;
            }
            CpuRelax();
        }
    }
    Lock();
    NoteTaken();
}

bool YMutexInternal::TryLockLevel(const Time::YDuration& timeout)
{
    if (!TryLock(timeout))
        return false;
    NoteTaken();
    return true;
}

void YMutexInternal::UnlockLevel()
{
    NoteGivingUp();
    Unlock();
}

unsigned int YMutexInternal::Rewind(unsigned int adjust)
{
    ZYN_REQUIRED_CHECK(adjust <= m_lockCount);
    // Count first: once the last level is given up another thread may take the
    // mutex, and m_lockCount then describes that thread's holds, not ours.
    const unsigned int released = m_lockCount.load() - adjust;
    for (unsigned int i = 0; i < released; ++i)
        UnlockLevel();
    return released;
}

void YMutexInternal::FastForward(unsigned int levels)
{
    for (unsigned int i = 0; i < levels; ++i)
        LockLevel();
}

} // namespace Thread
} // namespace Zyn
