#pragma once

#include <pthread.h>

#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{

// The platform recursive mutex: one level per Lock()/Unlock(), nothing else.
class YMutexInternalBase
{
public:
    // Raises YError 150 when the system refuses the mutex.
    YMutexInternalBase();
    ~YMutexInternalBase();
    YMutexInternalBase(const YMutexInternalBase&) = delete;
    YMutexInternalBase& operator=(const YMutexInternalBase&) = delete;

    // A failing platform call ends the process through the required check.
    void Lock();
    void Unlock();
    // A zero timeout makes one attempt; otherwise attempts repeat, yielding
    // in between, until one succeeds or timeout has passed. Never sleeps.
    bool TryLock(const Time::YDuration& timeout);

    pthread_mutex_t* GetNative() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

} // namespace Thread
} // namespace Zyn
