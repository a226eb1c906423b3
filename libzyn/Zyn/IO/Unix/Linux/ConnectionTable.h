#pragma once

namespace Zyn
{
namespace IO
{
namespace Detail
{
// The debug diagnostic of closing transports: when [debug] socketCloseNetstat
// of the system profile is true, runs "/usr/bin/ss -tanp" (at most 120 s) and
// logs its output as the CRITICAL line "netstat is: " and the lines. Best
// effort: any failure is logged and swallowed, nothing is retried.
void LogConnectionTableIfEnabled() noexcept;
} // namespace Detail
} // namespace IO
} // namespace Zyn
