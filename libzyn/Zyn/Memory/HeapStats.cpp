#include "Zyn/Memory/HeapStats.h"

#include "Zyn/Stats/Stats.h"

namespace Zyn
{
namespace Memory
{

void ReportHeapResize(unsigned long long oldSize, unsigned long long newSize)
{
    Stats::YStatCounter& counter = Stats::Get(Stats::mem_heap);
    counter.Subtract(oldSize);
    counter.Add(newSize);
}

} // namespace Memory
} // namespace Zyn
