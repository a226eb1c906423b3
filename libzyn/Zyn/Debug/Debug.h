#pragma once

namespace Zyn
{
namespace Debug
{
// Called where a process is about to die on a broken invariant, and where a
// log prefix cannot be worked out, so that a development build could stop in
// a debugger there. Returns at once and does nothing in this build; callers
// go on as if it had not been called.
void EnterDebugger();

// Asked for a report of the process's memory use (enabling the MEMORY_INFO
// log type requests one). Returns at once and does nothing in this build.
void DumpMemoryUsage();
} // namespace Debug
} // namespace Zyn
