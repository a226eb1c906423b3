#pragma once

#include <time.h>

namespace Zyn
{
namespace Time
{

// The monotonic clock in nanoseconds (never 0 on a running system).
inline unsigned long long ReadMonotonicClock()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec);
}

} // namespace Time
} // namespace Zyn
