#pragma once

#include <pthread.h>

#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{

// The platform condition variable, timed on the monotonic clock.
class YConditionInternalBase
{
public:
    // Raises YError 148 when the system refuses the condition.
    YConditionInternalBase();
    ~YConditionInternalBase();
    YConditionInternalBase(const YConditionInternalBase&) = delete;
    YConditionInternalBase& operator=(const YConditionInternalBase&) = delete;

    // See YCondition::Wait.
    bool Wait(YMutex::YLock& lock, const Time::YDuration& timeout);
    void Signal();
    void Broadcast();

private:
    pthread_cond_t m_condition;
};

} // namespace Thread
} // namespace Zyn
