#pragma once

#include <time.h>

namespace Backup
{
namespace File
{

// Nanoseconds since 1970 (negative before it) as a timespec whose
// nanosecond part is always 0 to 999999999.
inline struct timespec ToTimespec(long long nanoseconds)
{
    long long seconds = nanoseconds / 1000000000ll;
    long long rest = nanoseconds % 1000000000ll;
    if (rest < 0)
    {
        rest += 1000000000ll;
        --seconds;
    }
    struct timespec time;
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(rest);
    return time;
}

} // namespace File
} // namespace Backup
