#include "Zyn/Memory/FreedBuffers.h"

#include <malloc.h>

namespace Zyn
{
namespace Memory
{
namespace
{
// Above this a buffer is mapped on its own. 32 MiB is the most the allocator
// takes: its arenas' heaps are 64 MiB.
const int s_mapThreshold = 32 * 1024 * 1024;
// Free memory above this at the top of an arena goes back to the system.
const int s_trimThreshold = 64 * 1024 * 1024;
} // namespace

namespace Detail
{
void KeepFreedHeapBuffers()
{
    // Either call fails only for a value out of range: both are fixed here.
    ::mallopt(M_MMAP_THRESHOLD, s_mapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, s_trimThreshold);
}
} // namespace Detail

} // namespace Memory
} // namespace Zyn
