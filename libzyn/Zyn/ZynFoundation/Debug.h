#pragma once

namespace Zyn
{
namespace Debug
{
// Debugger hook, called where a debugger should stop; does nothing in this build.
void EnterDebugger();

// Hook for a report of the process's memory use (the MEMORY_INFO log-type
// request); does nothing in this build.
void DumpMemoryUsage();
} // namespace Debug
} // namespace Zyn
