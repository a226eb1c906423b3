#pragma once

namespace Zyn
{
namespace Memory
{

// Moves the process-wide heap-size counter (statistics type mem_heap) from
// oldSize to newSize bytes in one atomic addition of the difference. Never
// fails.
void ReportHeapResize(unsigned long long oldSize, unsigned long long newSize);

} // namespace Memory
} // namespace Zyn
