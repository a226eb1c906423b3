#pragma once

#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTimer.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Thread
{

class YTaskManager;

// A named group of N zero-interval timers that run the same function and are
// triggered together, so that up to N runs proceed at once on the task
// manager's workers. Operations run under the group's lock.
class YProcessor
{
public:
    // An empty group.
    YProcessor(Zyn::YString name, YTaskManager* manager);
    // A group of count timers (not started).
    YProcessor(Zyn::YString name, unsigned int count, const boost::function<void()>& body,
               YTaskManager* manager);
    // Stops with join and drops the timers.
    ~YProcessor();

    YProcessor(const YProcessor&) = delete;
    YProcessor& operator=(const YProcessor&) = delete;
    YProcessor(YProcessor&&) = delete;
    YProcessor& operator=(YProcessor&&) = delete;

    // Replaces the group (the old timers are stopped with join) by count new,
    // stopped timers.
    void Initialize(unsigned int count, boost::function<void()> body);
    void Start();
    // Requests one run of every timer as soon as possible.
    void Trigger();
    void TriggerAt(const Time::YPrecise& time);
    // Stops every timer; with join, waits (polling) until no body runs.
    void Stop(bool join);
    // Waits (polling) until no body runs; a cancelled caller leaves with the
    // cancellation error.
    void Flush();
    unsigned int GetActiveCount() const;
    YMutex::YLock Lock() const;
    // Stop(true), then drops the timers.
    void Deinitialize();

private:
    bool AnyActive() const;
    void RemoveAll();

    const Zyn::YString m_name;
    YTaskManager* m_taskManager;
    mutable YMutex m_mutex;
    std::vector<boost::shared_ptr<YTimer>> m_timers;
};

} // namespace Thread
} // namespace Zyn
