#include "Zyn/Thread/YMasterTaskManager.h"

#include "Zyn/Thread/YTaskManagerThread.h"

namespace Zyn
{
namespace Thread
{

YMasterTaskManager::YMasterTaskManager(YTaskManager::Param param)
    : YTaskManager("Master task manager", param)
{
}

YMasterTaskManager::~YMasterTaskManager()
{
    try
    {
        Deinitialize();
    }
    catch (const Exception::YError&)
    {
        // Already logged where it was raised; the base destructor tries again.
    }
}

YTaskManager::ThreadPtr YMasterTaskManager::GetThread(YTaskManager* manager)
{
    YMutex::YLock lock = m_mutex.Lock();
    if (!m_lifetimeToken)
        return ThreadPtr();
    ThreadPtr thread = GetLeastIdleThread(true);
    if (thread)
    {
        thread->m_idleTime = Time::YPrecise::Now();
        // Woken by the borrower once it has filed its work and let its mutex
        // go: woken here, the worker would only wait for the two mutexes.
        thread->SetManager(manager, false);
        m_condition.Broadcast();
    }
    return thread;
}

void YMasterTaskManager::PutThread(ThreadPtr thread)
{
    YMutex::YLock lock = m_mutex.Lock();
    if (!m_lifetimeToken)
    {
        // A master that is shutting down takes nothing back: the worker ends,
        // and the caller's last reference joins it.
        thread->SetManager(nullptr);
        thread->Cancel();
        return;
    }
    const Time::YPrecise now = Time::YPrecise::Now();
    thread->m_idleTime = now;
    thread->SetManager(this);
    m_threads.push_back(thread);
    TriggerProcessLoop(now + GetIdleKeep());
}

YTaskManager::ThreadPtr YMasterTaskManager::GetThreadFromMaster()
{
    return ThreadPtr();
}

void YMasterTaskManager::CancelExpiredThread(ThreadPtr thread)
{
    thread->Cancel();
}

void YMasterTaskManager::StopExpiredThread(ThreadPtr thread)
{
    thread->Stop(true);
}

} // namespace Thread
} // namespace Zyn
