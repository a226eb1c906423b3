/*
 * Implements a fair, re-entrant read-write mutex whose state is protected by one ordinary mutex,
 * m_guard. A thread's first level goes straight in, spins briefly while the queue is empty, or
 * joins m_waiters and sleeps on its thread's condition. Threads that leave signal the head of the
 * queue; each woken thread rechecks its turn and the state, removes its own entry and counts
 * itself. m_readers and m_writers count threads, while m_counts holds each thread's levels.
 */
#include "Zyn/Thread/YReadWriteMutexInternal.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Thread
{

// One condition per thread serves every instance, since a thread sleeps in one queue at a time;
// its address also identifies the queue entry.
YThreadData<YCondition> YReadWriteMutexInternal::s_threadCond;

YReadWriteMutexInternal::YReadWriteMutexInternal()
    : m_guard()
    , m_waiters()
    , m_readers(0)
    , m_writers(0)
    , m_counts()
{
}

YReadWriteMutexInternal::~YReadWriteMutexInternal() = default;

YReadWriteMutexInternal::ReadWriteCounts& YReadWriteMutexInternal::GetCounts()
{
    return m_counts[Zyn::Thread::GetThreadId()];
}

void YReadWriteMutexInternal::RemoveCounts(ReadWriteCounts&)
{
    // This ends the life of the entry the caller's reference names, so the callers return without
    // touching it again.
    m_counts.erase(Zyn::Thread::GetThreadId());
}

// Signals up to and including the first writer; the entries stay until their threads remove them.
// With reader, reader, writer, reader queued, the first three are signalled, and the writer sleeps
// again if readers are still ahead or inside.
void YReadWriteMutexInternal::SignalFirst()
{
    // The readers at the head of the queue are admitted together: woken one
    // by one, each would wait for the one before it to be scheduled.
    for (const Waiter& waiter : m_waiters)
    {
        waiter.second->Signal();
        if (waiter.first)
        {
            break;
        }
    }
}

namespace
{
// The longest a request spins before it queues, and the pauses between two
// looks at the state.
constexpr std::chrono::nanoseconds kSpinLimit(5000);
constexpr int kPausesPerLook = 4;

bool SpinningPays()
{
    // On a single processor the holder cannot run while another thread spins. An unknown count is
    // reported as 0 and turns spinning off too.
    static const bool pays = std::thread::hardware_concurrency() > 1;
    return pays;
}

inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
} // namespace

// Returns with the guard held either way. True means admit() held at the last look but nothing is
// counted yet, so the caller must count itself before giving up the guard.
template <typename Admit>
bool YReadWriteMutexInternal::SpinBeforeQueueing(YMutex::YLock& lock, Admit admit)
{
    if (!SpinningPays())
    {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSpinLimit;
    do
    {
        // The holder needs the guard to unlock, so it is given up during the pauses.
        lock.Rewind();
        for (int i = 0; i < kPausesPerLook; ++i)
        {
            Pause();
        }
        lock.FastForward();
        if (!m_waiters.empty())
        {
            return false;
        }
        if (admit())
        {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Sleeps until the request's turn comes and admit() holds, or the time runs out. On success the
// caller still has to count itself under the same hold of the guard.
template <typename Admit>
bool YReadWriteMutexInternal::WaitInQueue(YMutex::YLock& lock, bool writer,
                                          const Zyn::Time::YDuration& timeout, Admit admit)
{
    YCondition* condition = s_threadCond.GetThreadSpecificData(true);
    m_waiters.emplace_back(writer, condition);
    const bool limited = timeout.AsNanoseconds() != 0;
    const Zyn::Time::YPrecise deadline = Zyn::Time::YPrecise::Now() + timeout;

    // Tells whether others may have been held back by this entry. With a reader inside and writer,
    // reader queued, the writer's time-out gives true, and the signal that follows lets the queued
    // reader in.
    auto removeOwnEntry = [this, condition]() {
        auto it =
            std::find_if(m_waiters.begin(), m_waiters.end(),
                         [condition](const Waiter& waiter) { return waiter.second == condition; });
        // Readers behind a writer that leaves may be admissible now.
        const bool wasFirst = it == m_waiters.begin() || (it != m_waiters.end() && it->first);
        if (it != m_waiters.end())
        {
            m_waiters.erase(it);
        }
        return wasFirst;
    };

    for (;;)
    {
        // An unlimited request waits with this default value, so a deadline already passed uses 1
        // rather than zero or less.
        Zyn::Time::YDuration wait;
        if (limited)
        {
            const Zyn::Time::YPrecise now = Zyn::Time::YPrecise::Now();
            wait = now >= deadline ? Zyn::Time::YDuration(1) : deadline - now;
        }
        bool woken = false;
        try
        {
            woken = condition->Wait(lock, wait);
        }
        catch (...)
        {
            // Left in place, the entry would keep every later request waiting.
            if (removeOwnEntry())
            {
                SignalFirst();
            }
            throw;
        }
        // A writer goes first in the queue; a reader as soon as no writer is
        // ahead of it.
        auto own = m_waiters.begin();
        bool writerAhead = false;
        while (own != m_waiters.end() && own->second != condition)
        {
            writerAhead = writerAhead || own->first;
            ++own;
        }
        // Checked after a time-out as well, so a request whose turn came at the deadline still
        // gets in. In the queue reader A, reader B, writer, reader C, B has its turn though not
        // first, and C has not.
        const bool turn =
            own != m_waiters.end() && (writer ? own == m_waiters.begin() : !writerAhead);
        if (turn && admit())
        {
            m_waiters.erase(own);
            return true;
        }
        if (!woken && limited && Zyn::Time::YPrecise::Now() >= deadline)
        {
            // The head gives up: the next waiter may be admissible now.
            if (removeOwnEntry())
            {
                SignalFirst();
            }
            return false;
        }
    }
}

bool YReadWriteMutexInternal::ReadLock(const Zyn::Time::YDuration& timeout)
{
    YMutex::YLock lock = m_guard.Lock();
    ReadWriteCounts& counts = GetCounts();
    if (counts.m_writeCount > 0)
    {
        ++counts.m_writeCount;
        return true;
    }
    // Granted even with a writer queued: that writer waits for this thread's first level, so
    // queueing behind it would block both.
    if (counts.m_readCount > 0)
    {
        ++counts.m_readCount;
        return true;
    }
    const auto readable = [this]() { return m_writers == 0; };
    if ((m_writers > 0 || !m_waiters.empty()) &&
        !(m_waiters.empty() && SpinBeforeQueueing(lock, readable)))
    {
        if (!WaitInQueue(lock, false, timeout, readable))
        {
            return false;
        }
        // A reader that queued behind readers already woken is woken too.
        if (!m_waiters.empty() && !m_waiters.front().first)
        {
            SignalFirst();
        }
    }
    ++m_readers;
    // The map may have changed while waiting; look the entry up again.
    ++GetCounts().m_readCount;
    return true;
}

// The caller must hold no read level: it would be counted in m_readers, which has to reach 0
// first.
bool YReadWriteMutexInternal::WriteLock(const Zyn::Time::YDuration& timeout)
{
    YMutex::YLock lock = m_guard.Lock();
    ReadWriteCounts& counts = GetCounts();
    if (counts.m_writeCount > 0)
    {
        ++counts.m_writeCount;
        return true;
    }
    const auto writable = [this]() { return m_readers == 0 && m_writers == 0; };
    if ((m_readers > 0 || m_writers > 0 || !m_waiters.empty()) &&
        !(m_waiters.empty() && SpinBeforeQueueing(lock, writable)))
    {
        if (!WaitInQueue(lock, true, timeout, writable))
        {
            return false;
        }
    }
    ++m_writers;
    ++GetCounts().m_writeCount;
    return true;
}

void YReadWriteMutexInternal::ReadUnlock()
{
    YMutex::YLock lock = m_guard.Lock();
    ReadWriteCounts& counts = GetCounts();
    if (counts.m_readCount == 1)
    {
        --m_readers;
        // While other readers remain a queued writer cannot enter, so only the last one signals.
        if (m_readers == 0)
        {
            SignalFirst();
        }
        RemoveCounts(counts);
        return;
    }
    --counts.m_readCount;
}

void YReadWriteMutexInternal::WriteUnlock()
{
    YMutex::YLock lock = m_guard.Lock();
    ReadWriteCounts& counts = GetCounts();
    if (counts.m_writeCount == 1)
    {
        --m_writers;
        SignalFirst();
        RemoveCounts(counts);
        return;
    }
    --counts.m_writeCount;
}

bool YReadWriteMutexInternal::TryReadLock()
{
    YMutex::YLock lock = m_guard.Lock();
    ReadWriteCounts& counts = GetCounts();
    if (counts.m_writeCount > 0)
    {
        ++counts.m_writeCount;
        return true;
    }
    if (counts.m_readCount == 0)
    {
        // A non-empty queue refuses even when no writer is inside, which keeps the arrival order.
        if (m_writers > 0 || !m_waiters.empty())
        {
            return false;
        }
        ++m_readers;
    }
    ++counts.m_readCount;
    return true;
}

bool YReadWriteMutexInternal::TryWriteLock()
{
    YMutex::YLock lock = m_guard.Lock();
    ReadWriteCounts& counts = GetCounts();
    if (counts.m_writeCount > 0)
    {
        ++counts.m_writeCount;
        return true;
    }
    if (m_readers > 0 || m_writers > 0 || !m_waiters.empty())
    {
        return false;
    }
    m_writers = 1;
    ++counts.m_writeCount;
    return true;
}

// Turns a single write level into a read level under one hold of the guard, so no writer gets in
// between. At depth 2 or more nothing changes.
void YReadWriteMutexInternal::Downgrade()
{
    YMutex::YLock lock = m_guard.Lock();
    ReadWriteCounts& counts = GetCounts();
    if (counts.m_writeCount != 1 || counts.m_readCount != 0)
    {
        return;
    }
    --m_writers;
    ++m_readers;
    // A writer at the head stays asleep, since this thread is now a reader.
    if (!m_waiters.empty() && !m_waiters.front().first)
    {
        SignalFirst();
    }
    counts.m_writeCount = 0;
    counts.m_readCount = 1;
}

unsigned int YReadWriteMutexInternal::ReadRewind()
{
    YMutex::YLock lock = m_guard.Lock();
    // Read before the loop because the last ReadUnlock erases the entry. The recursive guard stays
    // held throughout, so other threads see all levels go in one step.
    const unsigned int levels = GetCounts().m_readCount;
    for (unsigned int i = 0; i < levels; ++i)
    {
        ReadUnlock();
    }
    return levels;
}

unsigned int YReadWriteMutexInternal::WriteRewind()
{
    YMutex::YLock lock = m_guard.Lock();
    const unsigned int levels = GetCounts().m_writeCount;
    for (unsigned int i = 0; i < levels; ++i)
    {
        WriteUnlock();
    }
    return levels;
}

// Only the first level can wait; the rest are re-entrant. An unlimited request never returns
// false, so the results need no check.
void YReadWriteMutexInternal::ReadFastForward(unsigned int levels)
{
    for (unsigned int i = 0; i < levels; ++i)
    {
        ReadLock(Zyn::Time::YDuration());
    }
}

void YReadWriteMutexInternal::WriteFastForward(unsigned int levels)
{
    for (unsigned int i = 0; i < levels; ++i)
    {
        WriteLock(Zyn::Time::YDuration());
    }
}

bool YReadWriteMutexInternal::IsReadLockedByMe() const
{
    YMutex::YLock lock = m_guard.Lock();
    auto it = m_counts.find(Zyn::Thread::GetThreadId());
    return it != m_counts.end() && it->second.m_readCount != 0;
}

bool YReadWriteMutexInternal::IsWriteLockedByMe() const
{
    YMutex::YLock lock = m_guard.Lock();
    auto it = m_counts.find(Zyn::Thread::GetThreadId());
    return it != m_counts.end() && it->second.m_writeCount != 0;
}

// Counts threads, not levels: one thread with three read levels gives 1.
unsigned int YReadWriteMutexInternal::GetReaderCount() const
{
    YMutex::YLock lock = m_guard.Lock();
    return m_readers;
}

unsigned int YReadWriteMutexInternal::GetWriterCount() const
{
    YMutex::YLock lock = m_guard.Lock();
    return m_writers;
}

// Requests still spinning are not included, as they have no entry yet.
size_t YReadWriteMutexInternal::GetWaiterCount() const
{
    YMutex::YLock lock = m_guard.Lock();
    return m_waiters.size();
}

} // namespace Thread
} // namespace Zyn
