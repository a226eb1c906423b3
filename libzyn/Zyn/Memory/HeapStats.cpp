#include "Zyn/Memory/HeapStats.h"

#include "Zyn/Stats/Stats.h"

namespace Zyn
{
namespace Memory
{

void ReportHeapResize(unsigned long long oldSize, unsigned long long newSize)
{
    // One atomic step: the unsigned difference wraps, so a shrink subtracts.
    Stats::Get(Stats::mem_heap).Add(newSize - oldSize);
}

} // namespace Memory
} // namespace Zyn
