#include "Corvane/Core/JobClock.h"

#include <atomic>

#include "Zyn/Time/YUtc.h"

namespace Corvane
{
namespace Jobs
{
namespace
{
std::atomic<JobClockFunction> s_clock(nullptr);
} // namespace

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
