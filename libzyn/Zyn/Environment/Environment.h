#pragma once

#include <utility>
#include <vector>

#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Environment
{
// Runs program with arguments to its end, capturing its output; a zero
// timeout waits without limit. Returns the exit code as YProcess::Wait gives
// it (a non-zero code is not an error) and the standard-output lines. Errors
// of the wait (176 on time-out, 75 past outputCap bytes of captured output,
// cancellation) pass on after the child and every process of its group have
// been killed and the child reaped.
std::pair<unsigned int, std::vector<Zyn::YString>>
Exec(const File::YPath& program, const std::vector<Zyn::YString>& arguments,
     const Time::YDuration& timeout, unsigned long long outputCap = YProcess::kDefaultOutputCap);
} // namespace Environment
} // namespace Zyn
