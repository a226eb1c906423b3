#pragma once

#include "Zyn/Time/YDuration.h"

namespace ZynTest
{
// A duration of ms milliseconds.
inline Zyn::Time::YDuration Ms(unsigned long long ms)
{
    return Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, ms);
}
} // namespace ZynTest
