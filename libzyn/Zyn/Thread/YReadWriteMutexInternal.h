#pragma once

#include <deque>
#include <map>
#include <utility>

#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/Unix/YThreadData.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{

// The state of a read-write mutex: re-entrant on both sides per thread, with
// first-level requests admitted in strict arrival order. A request that finds
// the queue empty spins a few microseconds before it queues. Each queued
// thread waits on its own condition; the head of the queue is woken, and with
// a reader at the head every reader queued right behind it, which enter
// together. Every operation holds m_guard; a wait gives it up completely
// while asleep.
class YReadWriteMutexInternal
{
public:
    struct ReadWriteCounts
    {
        unsigned int m_readCount = 0;
        // Write levels; a read request made while writing counts here.
        unsigned int m_writeCount = 0;
    };

    YReadWriteMutexInternal();
    ~YReadWriteMutexInternal();

    YReadWriteMutexInternal(const YReadWriteMutexInternal&) = delete;
    YReadWriteMutexInternal& operator=(const YReadWriteMutexInternal&) = delete;

    // Take one level; false only when a wait ran out of time (zero: no limit).
    bool ReadLock(const Zyn::Time::YDuration& timeout);
    bool WriteLock(const Zyn::Time::YDuration& timeout);
    // Give up one level of the side the calling thread holds.
    void ReadUnlock();
    void WriteUnlock();
    // Take one level without waiting.
    bool TryReadLock();
    bool TryWriteLock();
    // Turns the calling thread's single write level into a read level.
    void Downgrade();
    // Give up every level of the side and return their number.
    unsigned int ReadRewind();
    unsigned int WriteRewind();
    // Take that many levels again, queueing like any first request.
    void ReadFastForward(unsigned int levels);
    void WriteFastForward(unsigned int levels);
    // Create no entry for the calling thread.
    bool IsReadLockedByMe() const;
    bool IsWriteLockedByMe() const;

    // Inspection of the guarded state, for diagnostics.
    unsigned int GetReaderCount() const;
    unsigned int GetWriterCount() const;
    size_t GetWaiterCount() const;

private:
    using Waiter = std::pair<bool, YCondition*>;

    ReadWriteCounts& GetCounts();
    void RemoveCounts(ReadWriteCounts& counts);
    // Queues the caller and waits until admit() holds with the caller's turn
    // come (a writer first in the queue, a reader with no writer ahead of
    // it); removes the caller's entry in every outcome. False when the time
    // ran out.
    template <typename Admit>
    bool WaitInQueue(YMutex::YLock& lock, bool writer, const Zyn::Time::YDuration& timeout,
                     Admit admit);
    void SignalFirst();
    // With the queue empty, waits a few microseconds for admit() without
    // sleeping: holds are short, and a sleep and wake-up cost far more.
    // True with admit() holding and m_guard held; false with m_guard held
    // when the time is up or someone queued.
    template <typename Admit>
    bool SpinBeforeQueueing(YMutex::YLock& lock, Admit admit);

    YMutex m_guard;
    std::deque<Waiter> m_waiters;
    unsigned int m_readers;
    unsigned int m_writers;
    std::map<unsigned long long, ReadWriteCounts> m_counts;

    static YThreadData<YCondition> s_threadCond;
};

} // namespace Thread
} // namespace Zyn
