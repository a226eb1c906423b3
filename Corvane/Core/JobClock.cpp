/*
 * Hands out backup session times that grow per client, and reads the wall and monotonic clocks
 * together. One map, guarded by its mutex, holds the last time per client; handing out a time and
 * noting one found in a database both raise it. Clock reads go through a function pointer that
 * tests can replace.
 */
#include "Corvane/Core/JobClock.h"

#include <algorithm>
#include <iterator>
#include <atomic>
#include <map>
#include <mutex>

#include "Zyn/Time/YUtc.h"

namespace Corvane
{
namespace Jobs
{
namespace
{
std::atomic<JobClockFunction> s_clock(nullptr);

struct SessionTimes
{
    std::mutex mutex;
    std::map<Zyn::YString, unsigned long long> last;
};

// Made on first use and never deleted, so a thread still running at process exit finds it intact.
SessionTimes& GetSessionTimes()
{
    static SessionTimes* s_times = new SessionTimes();
    return *s_times;
}
} // namespace

unsigned long long NextBackupSessionTime(const Zyn::YString& clientId, unsigned long long now)
{
    SessionTimes& times = GetSessionTimes();
    std::lock_guard<std::mutex> lock(times.mutex);
    // A time at or before now decides nothing: such entries go when many
    // clients were seen.
    if (times.last.size() > 4096)
        for (auto it = times.last.begin(); it != times.last.end();)
            it = it->second < now ? times.last.erase(it) : std::next(it);
    unsigned long long& last = times.last[clientId];
    // With 100 stored and now at 100 the result is 101, and a clock set back to 90 then gives 102;
    // 0 means no time stored yet.
    const unsigned long long next = last == 0 ? now : std::max(now, last + 1);
    last = next;
    return next;
}

void NoteBackupSessionTime(const Zyn::YString& clientId, unsigned long long seen)
{
    SessionTimes& times = GetSessionTimes();
    std::lock_guard<std::mutex> lock(times.mutex);
    unsigned long long& last = times.last[clientId];
    last = std::max(last, seen);
}

JobClockReading ReadJobClock()
{
    const JobClockFunction function = s_clock.load(std::memory_order_acquire);
    if (function != nullptr)
        return function();
    JobClockReading reading;
    reading.wallSeconds = static_cast<unsigned long long>(Zyn::Time::YUtc::Now().GetSeconds());
    reading.monotonic = Zyn::Time::YPrecise::Now();
    return reading;
}

void SetJobClockForTests(JobClockFunction function)
{
    s_clock.store(function, std::memory_order_release);
}
} // namespace Jobs
} // namespace Corvane
