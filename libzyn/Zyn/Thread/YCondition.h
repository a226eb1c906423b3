#pragma once

#include <memory>

#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{

class YConditionInternal;

// A condition variable used with a YMutex. Copies share the condition and
// its own mutex. Timed waits are measured on the monotonic clock, so changes
// of the wall clock neither stretch nor cut them.
class YCondition
{
public:
    // Makes the condition and its own mutex (in one allocation). Raises
    // YError 148 when the system refuses the condition, 150 the mutex.
    YCondition();
    YCondition(const YCondition&) = default;
    YCondition& operator=(const YCondition&) = default;
    ~YCondition();

    // Waits with the mutex of lock, which the calling thread must hold (not
    // rewound). All of the thread's levels of that mutex are given up while
    // waiting and restored before returning, in every outcome. A zero timeout
    // waits without limit. True when woken (callers re-test their predicate),
    // false when the timeout passed; other failures raise YError.
    bool Wait(YMutex::YLock& lock, const Time::YDuration& timeout = Time::YDuration::Zero()) const;
    // Wakes one waiter / all waiters; a signal with no waiter is lost.
    void Signal() const;
    void Broadcast() const;

    // The mutex made with the condition, for the state its waiters wait
    // for; the condition never locks it.
    const YMutex& GetMutex() const { return m_ownMutex; }

private:
    YMutex m_ownMutex;
    std::shared_ptr<YConditionInternal> m_internal;
};

} // namespace Thread
} // namespace Zyn
