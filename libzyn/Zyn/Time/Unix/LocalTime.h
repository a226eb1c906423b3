#pragma once

#include <ctime>

namespace Zyn
{
namespace Time
{

// The calendar fields of seconds since the epoch in the machine's time zone
// (as last read by tzset); false when the C library cannot convert them.
bool ToLocalCalendar(long long seconds, std::tm& fields);

} // namespace Time
} // namespace Zyn
