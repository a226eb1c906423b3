/*
 * Converts epoch seconds to local calendar fields through the reentrant localtime_r, whose null
 * result becomes false.
 */
#include "Zyn/Time/Unix/LocalTime.h"

#include <time.h>

namespace Zyn
{
namespace Time
{

bool ToLocalCalendar(long long seconds, std::tm& fields)
{
    const time_t t = static_cast<time_t>(seconds);
    return ::localtime_r(&t, &fields) != nullptr;
}

} // namespace Time
} // namespace Zyn
