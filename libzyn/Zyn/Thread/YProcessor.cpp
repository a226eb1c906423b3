/*
 * Runs one function on a group of timers that are started, triggered and stopped together. Each
 * operation walks m_timers under the recursive m_mutex, while the waits for running bodies take it
 * only for each look. Initialize fills the group and may be called again to replace it; on an
 * empty group Start, Trigger and Stop do nothing.
 */
#include "Zyn/Thread/YProcessor.h"

#include <boost/make_shared.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/Thread.h"

namespace Zyn
{
namespace Thread
{

YProcessor::YProcessor(Zyn::YString name, YTaskManager* manager)
    : m_name(std::move(name))
    , m_taskManager(manager)
{
}

YProcessor::YProcessor(Zyn::YString name, unsigned int count, const boost::function<void()>& body,
                       YTaskManager* manager)
    : YProcessor(std::move(name), manager)
{
    Initialize(count, body);
}

YProcessor::~YProcessor()
{
    // A destructor must not throw, so a YError from the wait ends here and RemoveAll still runs.
    try
    {
        Stop(true);
    }
    catch (const Exception::YError&)
    {
    }
    RemoveAll();
}

void YProcessor::Initialize(unsigned int count, boost::function<void()> body)
{
    Stop(true);
    RemoveAll();
    YMutex::YLock lock = m_mutex.Lock();
    // A null manager is resolved on each Initialize, so making an empty group does not touch the
    // global one.
    YTaskManager* manager = m_taskManager ? m_taskManager : GetGlobalTaskManager();
    for (unsigned int i = 0; i < count; ++i)
        m_timers.push_back(
            boost::make_shared<YTimer>(m_name, body, Time::YDuration::Zero(), true, manager));
}

void YProcessor::Start()
{
    YMutex::YLock lock = m_mutex.Lock();
    for (const boost::shared_ptr<YTimer>& timer : m_timers)
        timer->Start();
}

void YProcessor::Trigger()
{
    YMutex::YLock lock = m_mutex.Lock();
    for (const boost::shared_ptr<YTimer>& timer : m_timers)
        timer->Trigger(Time::YDuration::Zero(), false);
}

void YProcessor::TriggerAt(const Time::YPrecise& time)
{
    YMutex::YLock lock = m_mutex.Lock();
    for (const boost::shared_ptr<YTimer>& timer : m_timers)
        timer->TriggerAt(time, false);
}

void YProcessor::Stop(bool join)
{
    {
        YMutex::YLock lock = m_mutex.Lock();
        for (const boost::shared_ptr<YTimer>& timer : m_timers)
            timer->Stop(false);
    }
    if (join)
    {
        // The lock is given up before this wait: a body on another thread that calls into the
        // group needs it to finish.
        while (AnyActive())
            Poll();
    }
}

// Unlike Stop it leaves the timers started, so a body triggered during the wait prolongs it.
void YProcessor::Flush()
{
    while (AnyActive())
        TerminateCheckPoll();
}

unsigned int YProcessor::GetActiveCount() const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    for (const boost::shared_ptr<YTimer>& timer : m_timers)
        count += timer->IsActive() ? 1 : 0;
    return count;
}

YMutex::YLock YProcessor::Lock() const
{
    return m_mutex.Lock();
}

void YProcessor::Deinitialize()
{
    Stop(true);
    RemoveAll();
}

bool YProcessor::AnyActive() const
{
    return GetActiveCount() != 0;
}

void YProcessor::RemoveAll()
{
    std::vector<boost::shared_ptr<YTimer>> timers;
    {
        YMutex::YLock lock = m_mutex.Lock();
        timers.swap(m_timers);
    }
    // Each timer joins its own tasks as it goes away, without the group's lock.
    timers.clear();
}

} // namespace Thread
} // namespace Zyn
