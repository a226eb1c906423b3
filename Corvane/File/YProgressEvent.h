#pragma once

#include <condition_variable>
#include <mutex>

#include "Zyn/Time/YDuration.h"

namespace Corvane
{
namespace File
{
// What an object needs for IFileBackup::WaitForProgress: streams that have
// nothing to send wait here, and every progress of the object (or its
// cancellation) wakes them all. Thread-safe.
class YProgressEvent
{
public:
    YProgressEvent() = default;
    YProgressEvent(const YProgressEvent&) = delete;
    YProgressEvent& operator=(const YProgressEvent&) = delete;

    // Wakes every waiter.
    void Notify();
    // Wakes every waiter now and makes every later Wait return at once.
    void Cancel();
    // Waits at most limit (a zero limit returns at once) for a Notify made
    // after the call began, or for Cancel. True when one of them ended it,
    // false when the limit passed.
    bool Wait(const Zyn::Time::YDuration& limit);
    // How many Notify calls were made.
    unsigned long long GetCount() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    unsigned long long m_count = 0;
    bool m_cancelled = false;
};
} // namespace File
} // namespace Corvane
