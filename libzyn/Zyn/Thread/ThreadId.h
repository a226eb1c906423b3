#pragma once

namespace Zyn
{
namespace Thread
{

// The calling thread's id: non-zero and unique among living threads.
unsigned long long GetThreadId();

// The operating system's id of the calling thread.
unsigned long long GetSystemThreadId();

// Gives up the rest of the calling thread's time slice once.
void Yield();

} // namespace Thread
} // namespace Zyn
