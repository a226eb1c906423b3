#pragma once

#ifdef ZYN_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace Zyn
{
namespace Memory
{
namespace Detail
{
// The C library's allocator: buffers of up to 32 MiB come from its heap, and
// up to 64 MiB freed at the top of each arena stays there.
void KeepFreedHeapBuffers();
} // namespace Detail

// Makes the allocator keep the memory a program frees for its next buffers
// instead of handing it back to the system. A fresh mapping costs a page
// fault for every 4 KiB first written into it, and a virtual machine makes
// each fault dear: a process that moves its data through buffers of a MiB or
// so (file pieces, frames and their attachments) paid that for every byte it
// moved. The memory freed stays the process's (its peak is unchanged).
//
// Under the C library's allocator it serves buffers of up to 32 MiB from its
// heap rather than mapping each afresh; in a program linked with tcmalloc
// (ZYN_WITH_TCMALLOC: the optimised host and load client) it stops tcmalloc
// from returning freed pages to the system bit by bit. Call first thing in
// main, while the process has one thread; sanitizer builds ignore it.
inline void ReuseFreedBuffers()
{
    Detail::KeepFreedHeapBuffers();
#ifdef ZYN_WITH_TCMALLOC
    MallocExtension::instance()->SetMemoryReleaseRate(0);
#endif
}

} // namespace Memory
} // namespace Zyn
