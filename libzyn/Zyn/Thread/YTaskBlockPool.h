#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#include <cxxabi.h>

#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Thread
{

namespace BlockPoolDetail
{

// Blocks are passed between threads in batches of this many.
constexpr std::size_t kBatch = 64;
// The shared depot of one size keeps batches up to about this many bytes
// (and at most kDepotBatches of them); beyond it blocks go back to the heap.
constexpr std::size_t kDepotBytes = 256u << 10;
constexpr std::size_t kDepotBatches = 64;

template <std::size_t Size>
constexpr std::size_t DepotLimit()
{
    return kDepotBytes / (Size * kBatch) < kDepotBatches ? kDepotBytes / (Size * kBatch)
                                                         : kDepotBatches;
}

struct FreeBlock
{
    FreeBlock* next;
};

// One thread's spare blocks of one size, linked through the blocks.
// Trivially destructible, so that it can be reached at any point of the
// thread's end.
struct YLocalList
{
    FreeBlock* head;
    std::size_t count;
    // The thread's end will give the spare blocks back.
    bool armed;
    // The thread's end has given them back: blocks freed later in it go
    // straight to the heap.
    bool gone;
};

// The full batches of one size that threads hand each other, under a spin
// lock held for a few instructions.
struct YDepot
{
    std::atomic<bool> busy;
    std::size_t count;
    FreeBlock* batches[kDepotBatches];

    void Lock()
    {
        while (busy.exchange(true, std::memory_order_acquire))
        {
            while (busy.load(std::memory_order_relaxed))
                Yield();
        }
    }
    void Unlock() { busy.store(false, std::memory_order_release); }
};

template <std::size_t Size>
__attribute__((tls_model("initial-exec"))) thread_local YLocalList t_local = {nullptr, 0, false,
                                                                              false};
// Zero-initialised before any code runs: no construction order to mind.
template <std::size_t Size>
YDepot s_depot;

inline void FreeList(FreeBlock* head) noexcept
{
    while (head != nullptr)
    {
        FreeBlock* next = head->next;
        ::operator delete(static_cast<void*>(head));
        head = next;
    }
}

template <std::size_t Size>
void ReleaseAtThreadEnd(void*) noexcept
{
    YLocalList& local = t_local<Size>;
    local.gone = true;
    FreeList(local.head);
    local.head = nullptr;
    local.count = 0;
}

// The thread's end will give the spare blocks of this size back, whether
// they came from its own frees or from the depot.
template <std::size_t Size>
void Arm(YLocalList& local) noexcept
{
    if (local.armed)
        return;
    // The release's own address names the module that holds it, which stays
    // loaded until the thread has run it.
    void (*const release)(void*) = &ReleaseAtThreadEnd<Size>;
    __cxxabiv1::__cxa_thread_atexit(release, nullptr, reinterpret_cast<void*>(release));
    local.armed = true;
}

template <std::size_t Size>
void* Take()
{
    YLocalList& local = t_local<Size>;
    if (local.head == nullptr && !local.gone)
    {
        Arm<Size>(local);
        YDepot& depot = s_depot<Size>;
        depot.Lock();
        if (depot.count != 0)
        {
            local.head = depot.batches[--depot.count];
            local.count = kBatch;
        }
        depot.Unlock();
    }
    FreeBlock* block = local.head;
    if (block == nullptr)
        return ::operator new(Size);
    local.head = block->next;
    --local.count;
    return block;
}

template <std::size_t Size>
void Give(void* address) noexcept
{
    YLocalList& local = t_local<Size>;
    if (local.gone)
    {
        ::operator delete(address);
        return;
    }
    Arm<Size>(local);
    FreeBlock* block = static_cast<FreeBlock*>(address);
    block->next = local.head;
    local.head = block;
    if (++local.count < 2 * kBatch)
        return;
    // Hand a batch to the depot: a thread that only frees (a worker ending
    // the tasks another thread makes) feeds the thread that only allocates.
    FreeBlock* batch = local.head;
    FreeBlock* last = batch;
    for (std::size_t i = 1; i < kBatch; ++i)
        last = last->next;
    local.head = last->next;
    local.count -= kBatch;
    last->next = nullptr;
    YDepot& depot = s_depot<Size>;
    depot.Lock();
    const bool kept = depot.count < DepotLimit<Size>();
    if (kept)
        depot.batches[depot.count++] = batch;
    depot.Unlock();
    if (!kept)
        FreeList(batch);
}

} // namespace BlockPoolDetail

// A standard allocator for objects that one thread makes and another drops,
// in great numbers (tasks and their conditions: made by the submitter, freed
// by the worker that ran them last). Single objects come from a per-thread
// list of spare blocks of their size; a thread that frees more than it takes
// hands full batches to a shared depot, where a thread that takes more than
// it frees finds them, so that neither goes to the heap (and its lock, which
// both would contend for) for each object. A thread's spare blocks go back to
// the heap when it ends; the depot keeps a bounded number. Sanitizer builds
// use the heap directly, so that each use after a release is seen.
template <typename T>
class YTaskBlockAllocator
{
public:
    typedef T value_type;

    YTaskBlockAllocator() noexcept = default;
    template <typename U>
    YTaskBlockAllocator(const YTaskBlockAllocator<U>&) noexcept
    {
    }

    static constexpr bool IsPooling()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return false;
#else
        return true;
#endif
    }

    T* allocate(std::size_t n)
    {
        if (IsPooling() && n == 1)
            return static_cast<T*>(BlockPoolDetail::Take<kSize>());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (IsPooling() && n == 1)
        {
            BlockPoolDetail::Give<kSize>(p);
            return;
        }
        ::operator delete(static_cast<void*>(p));
    }

    template <typename U>
    bool operator==(const YTaskBlockAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const YTaskBlockAllocator<U>&) const noexcept
    {
        return false;
    }

private:
    // Blocks of one size class (a multiple of 16 bytes) share a pool.
    static constexpr std::size_t kSize =
        ((sizeof(T) < sizeof(BlockPoolDetail::FreeBlock) ? sizeof(BlockPoolDetail::FreeBlock)
                                                         : sizeof(T)) +
         15) /
        16 * 16;
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned types are not pooled");
};

} // namespace Thread
} // namespace Zyn
