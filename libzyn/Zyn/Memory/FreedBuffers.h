#pragma once

namespace Zyn
{
namespace Memory
{

// Makes the C library's allocator serve buffers of up to 32 MiB (file
// pieces, frames and their attachments) from its heap, and keep up to 64 MiB
// of freed memory at the top of each of its arenas, instead of mapping each
// such buffer afresh and unmapping it when it is freed. A fresh mapping costs
// a page fault for every 4 KiB first written into it, and a virtual machine
// makes each fault dear: a process that moves its data through buffers of a
// MiB or so paid that for every byte it moved. The memory freed stays the
// process's (its peak is unchanged). Call first thing in main, while the
// process has one thread; sanitizer builds ignore it.
void ReuseFreedBuffers();

} // namespace Memory
} // namespace Zyn
