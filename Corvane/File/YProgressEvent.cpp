/*
 * Keeps a count of notifications and a cancelled flag under one mutex, and lets Wait sleep until
 * either changes, so a wakeup without a change does not end a wait.
 */
#include "Corvane/File/YProgressEvent.h"

#include <chrono>

namespace Corvane
{
namespace File
{
void YProgressEvent::Notify()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
    }
    m_condition.notify_all();
}

void YProgressEvent::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
    }
    m_condition.notify_all();
}

bool YProgressEvent::Wait(const Zyn::Time::YDuration& limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_cancelled)
        return true;
    // After four earlier calls start is 4, and only a fifth Notify, or Cancel, ends this wait;
    // progress made before the call is not seen.
    const unsigned long long start = m_count;
    // Far beyond any wait the streams make, and within the clock's range.
    const unsigned long long cap = 24ULL * 3600 * 1000000000ULL;
    const unsigned long long nanoseconds =
        limit.AsNanoseconds() < cap ? limit.AsNanoseconds() : cap;
    return m_condition.wait_for(lock, std::chrono::nanoseconds(nanoseconds),
                                [&] { return m_cancelled || m_count != start; });
}

unsigned long long YProgressEvent::GetCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}
} // namespace File
} // namespace Corvane
