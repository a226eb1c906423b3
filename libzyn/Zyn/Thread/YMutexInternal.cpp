#include "Zyn/Thread/YMutexInternal.h"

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

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

void YMutexInternal::NoteTaken()
{
    if (m_lockCount.fetch_add(1) + 1 == 1)
        m_owner.exchange(GetThreadId());
}

void YMutexInternal::NoteGivingUp()
{
    if (m_lockCount.load() == 1)
        m_owner.exchange(0);
    m_lockCount.fetch_sub(1);
}

void YMutexInternal::LockLevel()
{
    // The framework's critical sections are short: a thread that finds the
    // mutex held by another usually gets it sooner by watching for a moment
    // than by sleeping in the kernel and being woken, and while it watches
    // the holder is not slowed by a wake-up on its way out.
    if (m_owner.load(std::memory_order_relaxed) != 0 &&
        m_owner.load(std::memory_order_relaxed) != GetThreadId())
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
