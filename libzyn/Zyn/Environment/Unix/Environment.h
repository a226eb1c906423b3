#pragma once

#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Environment
{
// Asks the process to end (SIGTERM) and forces it (SIGKILL) when it is still
// there after duration; returns once it is gone (a zombie counts as gone) or
// right after the SIGKILL. Checks every 10 ms, and the calling thread's stop
// request with it (the cancellation error leaves; the process has had its
// SIGTERM). Raises ZYNERR_INVALID_PARAM
// (58) for pid 0 and for values that are not positive process ids, which
// would signal a process group or every process.
void TerminateProcess(unsigned int pid, const Time::YDuration& duration);
} // namespace Environment
} // namespace Zyn
