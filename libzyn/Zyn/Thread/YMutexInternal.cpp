#include "Zyn/Thread/YMutexInternal.h"

#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Thread
{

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
