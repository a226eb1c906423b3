#pragma once

#include <cstdint>

namespace Zyn
{
namespace Compression
{
// The DOS date and time of the local broken-down time of seconds since 1970;
// years outside 1980-2107 are clamped to that range.
void ToDosTime(long long seconds, std::uint16_t& date, std::uint16_t& time);

// Seconds since 1970 of a DOS date and time taken as UTC. False, with seconds
// untouched, when the month is outside 1-12 or the day outside the month.
bool FromDosTime(std::uint16_t date, std::uint16_t time, unsigned long long& seconds);
} // namespace Compression
} // namespace Zyn
