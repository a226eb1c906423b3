#pragma once

namespace Zyn
{
namespace Thread
{

// Tells the processor that this thread is waiting in a loop for another one:
// the loop then costs its sibling hyper-thread less and leaves it sooner.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace Thread
} // namespace Zyn
