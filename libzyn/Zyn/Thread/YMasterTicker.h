#pragma once

#include <map>
#include <memory>
#include <utility>

#include <boost/function.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Thread
{

class YThread;

// The process-wide "Master ticker" thread: calls functions at points of
// monotonic time, one after the other in time order, on the ticker thread.
// Every entry has an owner that is held weakly; an entry whose owner is gone
// when its time comes is dropped without being called.
class YMasterTicker
{
public:
    typedef boost::function<void(const Time::YPrecise&)> Callback;

    // Starts the ticker thread.
    YMasterTicker();
    // Stops and joins the thread; pending entries are dropped, never called.
    ~YMasterTicker();

    YMasterTicker(const YMasterTicker&) = delete;
    YMasterTicker& operator=(const YMasterTicker&) = delete;
    YMasterTicker(YMasterTicker&&) = delete;
    YMasterTicker& operator=(YMasterTicker&&) = delete;

    // Adds one entry and wakes the ticker. Times are unique keys: a time in use
    // is moved 1 ms later until it is free. Returns the time actually used,
    // which is the key CancelCallback needs. Any thread may call it.
    Time::YPrecise ScheduleCallback(Time::YPrecise time, const boost::weak_ptr<void>& owner,
                                    const Callback& callback);
    // Removes the entry at exactly this time; true when there was one.
    bool CancelCallback(const Time::YPrecise& time);

    // Number of pending entries.
    size_t GetPendingCount() const;

private:
    // The thread body.
    void Ticker();

    mutable YMutex m_mutex;
    YCondition m_condition;
    std::map<Time::YPrecise, std::pair<boost::weak_ptr<void>, Callback>> m_events;
    std::unique_ptr<YThread> m_thread;
};

// Creates the process-wide ticker (which starts its thread) and installs it; a
// ticker installed before is destroyed after the new one is in place.
void InitMasterTicker();
// Uninstalls the process-wide ticker, then destroys it. Does nothing without one.
void DeinitMasterTicker();
// The process-wide ticker; null before InitMasterTicker and after DeinitMasterTicker.
YMasterTicker* GetMasterTicker();

} // namespace Thread
} // namespace Zyn
