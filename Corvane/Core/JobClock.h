#pragma once

#include "Zyn/Time/YPrecise.h"

namespace Corvane
{
namespace Jobs
{
// The two clocks the jobs read together: the time of day in whole seconds
// since 1970-01-01 UTC (shown in replies, dumps and log lines) and the
// monotonic clock (idle times are measured on it, so setting the system
// clock changes no time-out).
struct JobClockReading
{
    unsigned long long wallSeconds;
    Zyn::Time::YPrecise monotonic;
};

typedef JobClockReading (*JobClockFunction)();

// Both clocks now, through the test hook when one is set.
JobClockReading ReadJobClock();

// For tests: every later ReadJobClock calls function; nullptr restores the
// system clocks. Set while no job code runs.
void SetJobClockForTests(JobClockFunction function);
} // namespace Jobs
} // namespace Corvane
