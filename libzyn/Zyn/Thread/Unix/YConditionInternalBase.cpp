/*
 * Wraps a pthread condition variable so that it works with a recursive mutex and its owner and
 * level bookkeeping. Wait takes the mutex down to one level, clears the bookkeeping, blocks, and
 * puts everything back before it reports the result. The caller therefore holds the same number of
 * levels after a wake-up, a time-out or an error.
 */
#include "Zyn/Thread/Unix/YConditionInternalBase.h"

#include <cerrno>
#include <ctime>

#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YMutexInternal.h"
#include "Zyn/Time/Unix/Linux/MonotonicClock.h"

namespace Zyn
{
namespace Thread
{

namespace
{

const char* const s_file = "libzyn/Zyn/Thread/Unix/YConditionInternalBase";

[[noreturn]] void FailCreate(unsigned int line, int result)
{
    throw Exception::MakeYError(
        Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_CONDITION_FAILURE, line, s_file,
        "YConditionInternalBase",
        YString(std::string("Failed to initialize condition errno: ") + std::to_string(result)));
}

} // namespace

YConditionInternalBase::YConditionInternalBase()
{
    pthread_condattr_t attr;
    int result = pthread_condattr_init(&attr);
    if (result != 0)
        FailCreate(__LINE__, result);
    // Deadlines on the monotonic clock: setting the wall clock must neither
    // stretch nor cut a timed wait.
    result = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (result == 0)
        result = pthread_cond_init(&m_condition, &attr);
    // The attributes are needed only for the initialisation and are released before either outcome
    // is handled.
    pthread_condattr_destroy(&attr);
    if (result != 0)
        FailCreate(__LINE__, result);
}

YConditionInternalBase::~YConditionInternalBase()
{
    // No thread may still be waiting here; POSIX leaves that undefined.
    pthread_cond_destroy(&m_condition);
}

// True can also mean a spurious wake-up, which POSIX allows, so callers must test their own
// condition again in a loop.
bool YConditionInternalBase::Wait(YMutex::YLock& lock, const Time::YDuration& timeout)
{
    YMutexInternal* mutex = lock.m_internal.get();
    // The caller must own the mutex through this lock, and the lock must not already be inside a
    // wait, since m_rewound has room for one saved count.
    ZYN_REQUIRED_CHECK(mutex && lock.m_rewound == 0 && mutex->GetOwner() == GetThreadId());

    // The platform wait unlocks a recursive mutex once. With further levels left, no other thread
    // could get in to change the condition.
    lock.m_rewound = mutex->Rewind(1);
    // The platform wait gives up the last level.
    mutex->m_owner.exchange(0);
    mutex->m_lockCount.exchange(0);

    const unsigned long long now =
        timeout == Time::YDuration::Zero() ? 0 : Time::ReadMonotonicClock();
    // Unsigned addition wraps on overflow, and a sum below now is how the test further down
    // recognises it.
    const unsigned long long deadline = now + timeout.AsNanoseconds();
    int result;
    // A deadline past the end of the clock is as good as no limit.
    if (timeout == Time::YDuration::Zero() || deadline < now)
    {
        result = pthread_cond_wait(&m_condition, mutex->GetNative());
    }
    else
    {
        struct timespec ts;
        // The absolute time is split for timespec: 2,500,000,000 ns gives 2 s and 500,000,000 ns.
        ts.tv_sec = static_cast<time_t>(deadline / 1000000000ULL);
        ts.tv_nsec = static_cast<long>(deadline % 1000000000ULL);
        result = pthread_cond_timedwait(&m_condition, mutex->GetNative(), &ts);
    }

    // The platform wait has taken the mutex again, also on a time-out, so this thread may write
    // the bookkeeping. It is restored before the result is examined, because the last branch
    // throws.
    mutex->m_lockCount.exchange(1);
    mutex->m_owner.exchange(GetThreadId());
    mutex->FastForward(lock.m_rewound);
    lock.m_rewound = 0;

    if (result == 0)
        return true;
    if (result == ETIMEDOUT)
        return false;
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_ERRNO, 510,
                                static_cast<unsigned int>(result), __LINE__, s_file, "Wait",
                                YString());
}

void YConditionInternalBase::Signal()
{
    pthread_cond_signal(&m_condition);
}

void YConditionInternalBase::Broadcast()
{
    pthread_cond_broadcast(&m_condition);
}

} // namespace Thread
} // namespace Zyn
