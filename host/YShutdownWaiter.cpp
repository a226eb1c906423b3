/*
 * Turns the framework's shutdown event into a flag that a blocked thread waits on. The slot sets
 * the flag under the condition's mutex and wakes the waiter; nothing clears it again.
 */
#include "YShutdownWaiter.h"

#include <exception>

#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Signal/OsSignals.h"
#include "Zyn/Signal/YConnection.h"

namespace
{
constexpr unsigned int kLogCritical = 510;
}

YShutdownWaiter::YShutdownWaiter()
    : m_requested(false)
{
    // Connected before the signal threads start, so that an early signal finds its slot.
    m_connection = Zyn::Signal::ApplicationShutdownEvent.Connect([this] { Requested(); });
    try
    {
        Zyn::Signal::InitializeOsSignals();
    }
    catch (const Zyn::Exception::YError&)
    {
        // The steps that were done stay done until deinitialised.
        StopSignals();
        // A constructor that throws gets no destructor call, hence the cleanup above.
        throw;
    }
}

YShutdownWaiter::~YShutdownWaiter()
{
    StopSignals();
    m_connection.reset();
}

void YShutdownWaiter::StopSignals() noexcept
{
    try
    {
        Zyn::Signal::DeinitializeOsSignals();
    }
    catch (const std::exception& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Stopping the signal threads failed: " << error.what());
    }
}

void YShutdownWaiter::Wait()
{
    Zyn::Thread::YMutex::YLock lock = m_condition.GetMutex().Lock();
    // The loop covers spurious wake-ups and a request made before the call.
    while (!m_requested)
        m_condition.Wait(lock);
}

void YShutdownWaiter::Requested()
{
    Zyn::Thread::YMutex::YLock lock = m_condition.GetMutex().Lock();
    m_requested = true;
    m_condition.Broadcast();
}
