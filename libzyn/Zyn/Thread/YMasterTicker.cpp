#include "Zyn/Thread/YMasterTicker.h"

#include <atomic>

#include <boost/bind/bind.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/TaskLayerLog.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Thread
{

namespace
{

const char* const s_file = "libzyn/Zyn/Thread/YMasterTicker";

// Owns the process-wide ticker; the raw pointer is what readers see, so a
// reader on another thread never races with the owner's change.
struct MasterTickerHolder
{
    std::unique_ptr<YMasterTicker> owner;
    std::atomic<YMasterTicker*> current{nullptr};

    ~MasterTickerHolder()
    {
        current.store(nullptr);
        owner.reset();
    }
};

MasterTickerHolder g_masterTicker;

Zyn::YString TickerPrefix()
{
    return TaskLog::Prefix(typeid(YMasterTicker), Zyn::YString());
}

} // namespace

YMasterTicker::YMasterTicker()
    : m_thread(new YThread("Master ticker", boost::bind(&YMasterTicker::Ticker, this)))
{
    m_thread->Start();
}

YMasterTicker::~YMasterTicker()
{
    m_thread->Stop(false);
    while (m_thread->IsActive())
    {
        m_condition.Signal();
        Poll();
    }
    try
    {
        m_thread->Join();
    }
    catch (const Exception::YError&)
    {
        // The thread's own error was logged where it arose.
    }
    m_events.clear();
    m_thread.reset();
}

Time::YPrecise YMasterTicker::ScheduleCallback(Time::YPrecise time,
                                               const boost::weak_ptr<void>& owner,
                                               const Callback& callback)
{
    YMutex::YLock lock = m_mutex.Lock();
    while (m_events.find(time) != m_events.end())
    {
        time += Time::YDuration(Time::PRECISION_MILLISECOND, 1);
        ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(),
                "Conflict detected, incrementing by 1ms " << time);
    }
    ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(), "Adding item at time " << time);
    ZYN_REQUIRED_CHECK(m_events.find(time) == m_events.end());
    // The ticker sleeps until its first entry at the latest (or runs
    // callbacks and looks again): only a new first entry needs to wake it.
    const bool first = m_events.empty() || time < m_events.begin()->first;
    m_events.emplace(time, std::make_pair(owner, callback));
    if (first)
        m_condition.Signal();
    return time;
}

bool YMasterTicker::CancelCallback(const Time::YPrecise& time)
{
    YMutex::YLock lock = m_mutex.Lock();
    auto it = m_events.find(time);
    if (it == m_events.end())
        return false;
    // The ticker wakes at the time it was waiting for, finds the next entry
    // and sleeps again: no need to wake it now.
    m_events.erase(it);
    return true;
}

size_t YMasterTicker::GetPendingCount() const
{
    YMutex::YLock lock = m_mutex.Lock();
    return m_events.size();
}

void YMasterTicker::Ticker()
{
    ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(), "Master ticker active");
    YMutex::YLock lock = m_mutex.Lock();
    while (!IsTerminated())
    {
        Time::YPrecise now = Time::YPrecise::Now();
        if (!m_events.empty())
            ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(),
                    DisplayCount << static_cast<unsigned long long>(m_events.size())
                                 << " items to process");
        bool waited = false;
        while (!m_events.empty())
        {
            auto first = m_events.begin();
            if (first->first > now)
            {
                ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(),
                        "Master breaking early as next item trigger beyond threshold "
                            << first->first << " <= " << now);
                const Time::YDuration wait = first->first - now;
                ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(), "Master ticker waking up in " << wait);
                m_condition.Wait(lock, wait);
                waited = true;
                break;
            }
            const Time::YPrecise time = first->first;
            const boost::weak_ptr<void> owner = first->second.first;
            const Callback callback = first->second.second;
            m_events.erase(first);
            // The ticker's lock is the only hold this thread has on the mutex.
            lock.Release();
            {
                boost::shared_ptr<void> ref = owner.lock();
                if (ref)
                {
                    ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(), "Triggering item at " << time);
                    // One failing callback must not stop every task manager and
                    // timer of the process: log it and go on with the next entry.
                    try
                    {
                        callback(time);
                    }
                    catch (const Exception::YError& error)
                    {
                        ZYN_LOG(TaskLog::LOG_CRITICAL, TickerPrefix(),
                                "Master ticker callback errored " << error);
                    }
                    catch (const std::exception& e)
                    {
                        ZYN_LOG(TaskLog::LOG_CRITICAL, TickerPrefix(),
                                "Master ticker callback errored " << e.what());
                    }
                }
                else
                {
                    ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(),
                            "Unable to gain ref to item at time " << time);
                }
            }
            lock = m_mutex.Lock();
            now = Time::YPrecise::Now();
        }
        if (!waited)
        {
            ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(), "Master ticker sleeping");
            m_condition.Wait(lock, Time::YDuration::Zero());
        }
    }
    ZYN_LOG(TaskLog::LOG_THREAD, TickerPrefix(), "Master ticker inactive");
}

void InitMasterTicker()
{
    std::unique_ptr<YMasterTicker> ticker(new YMasterTicker());
    g_masterTicker.current.store(ticker.get());
    std::swap(ticker, g_masterTicker.owner);
    // The previous ticker, if any, is destroyed here, after the new one is in place.
}

void DeinitMasterTicker()
{
    g_masterTicker.current.store(nullptr);
    std::unique_ptr<YMasterTicker> ticker(std::move(g_masterTicker.owner));
}

YMasterTicker* GetMasterTicker()
{
    return g_masterTicker.current.load();
}

} // namespace Thread
} // namespace Zyn
