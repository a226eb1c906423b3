#include "Zyn/Signal/SlotBase.h"

#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Signal
{

SlotBase::SlotBase()
    : m_connected(true)
    , m_executers()
{
}

SlotBase::~SlotBase() = default;

void SlotBase::Disconnect(bool)
{
    const unsigned long long self = Zyn::Thread::GetThreadId();
    Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
    m_connected.store(false, std::memory_order_release);
    // A thread running the slot never waits: the other threads running it
    // may be about to disconnect it too, or wait for something this call is
    // to do, and they cannot call it again once it is disconnected.
    if (m_executers.find(self) != m_executers.end())
    {
        return;
    }
    // Any other thread waits for the running calls, also when the slot has
    // already disconnected itself: such a call may still use what the
    // disconnecting thread is about to destroy.
    while (!m_executers.empty())
    {
        GetCondition().Wait(lock, Zyn::Time::YDuration());
    }
}

bool SlotBase::IsConnected() const
{
    Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
    return m_connected.load();
}

void SlotBase::IncExecuter()
{
    ++m_executers[Zyn::Thread::GetThreadId()];
}

void SlotBase::DecExecuter()
{
    auto it = m_executers.find(Zyn::Thread::GetThreadId());
    if (it != m_executers.end() && --it->second <= 0)
    {
        m_executers.erase(it);
    }
}

int SlotBase::GetExecuterCount() const
{
    int count = 0;
    for (const auto& executer : m_executers)
    {
        count += executer.second;
    }
    return count;
}

} // namespace Signal
} // namespace Zyn
