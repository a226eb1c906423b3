#pragma once

#include "Zyn/Memory/YSlabArena.h"

#include <cxxabi.h>

#include <cstddef>
#include <new>

namespace Zyn
{
namespace Memory
{

namespace BlockCacheDetail
{

// Spare memory blocks kept per thread for each block size, up to this many
// bytes per size and thread; blocks beyond it go back to the heap. Room for
// the values and members of a reply of some thousand pieces.
constexpr std::size_t kCacheBytes = 4u << 20;

struct FreeBlock
{
    FreeBlock* next;
};

// One thread's spare blocks of one size, linked through the blocks
// themselves. Trivially destructible, so that it is reached without a check
// for its construction and can be read at any point of the thread's end.
template <std::size_t Size>
struct YBlockList
{
    FreeBlock* head;
    std::size_t count;
    // The thread's end will give the spare blocks back (ReleaseAtThreadEnd).
    bool armed;
    // The thread's end has given them back: blocks freed later in it (by
    // other thread-local objects) go straight to the heap.
    bool gone;

    void* Take()
    {
        FreeBlock* block = head;
        if (block == nullptr)
            return ::operator new(Size);
        head = block->next;
        --count;
        // The blocks of a released tree lie scattered: fetching the next one
        // now, while the caller fills this one, keeps the next Take from
        // waiting on memory.
        if (head != nullptr)
            __builtin_prefetch(head, 1);
        return block;
    }

    // False when the cache is full or gone: the caller gives the block to the heap.
    bool Keep(void* address);
};

// Initial-exec: every allocation and release reaches the list without a call
// to find the library's thread storage.
template <std::size_t Size>
__attribute__((tls_model("initial-exec"))) thread_local YBlockList<Size> t_list = {nullptr, 0,
                                                                                   false, false};

// Gives the thread's spare blocks of one size back to the heap; run at the
// thread's end.
template <std::size_t Size>
void ReleaseAtThreadEnd(void*) noexcept
{
    YBlockList<Size>& list = t_list<Size>;
    list.gone = true;
    while (list.head != nullptr)
    {
        FreeBlock* next = list.head->next;
        ::operator delete(static_cast<void*>(list.head));
        list.head = next;
    }
    list.count = 0;
}

template <std::size_t Size>
bool YBlockList<Size>::Keep(void* address)
{
    if (gone || count >= kCacheBytes / Size)
        return false;
    if (!armed)
    {
        // Each size registers its own release with the thread's end: a
        // thread_local object of a variable template is not reliably
        // destroyed there. The release's own address names the module that
        // holds it, which stays loaded until the thread has run it.
        void (*const release)(void*) = &ReleaseAtThreadEnd<Size>;
        __cxxabiv1::__cxa_thread_atexit(release, nullptr, reinterpret_cast<void*>(release));
        armed = true;
    }
    FreeBlock* block = static_cast<FreeBlock*>(address);
    block->next = head;
    head = block;
    ++count;
    return true;
}

} // namespace BlockCacheDetail

// A standard allocator for nodes that are made and dropped in great numbers
// (JSON values, object members): single objects are taken from and given
// back to a per-thread cache of blocks of their size, so that a parse and the
// release of its result mostly skip the heap. A block freed on another
// thread joins that thread's cache. Arrays use the heap directly. A thread's
// spare blocks go back to the heap when the thread ends. While a
// YSlabArena::YScope lives on the thread (a parse), blocks come from the slab
// arena instead, so that a tree of any size costs the same per node.
template <typename T>
class YCachingAllocator
{
public:
    typedef T value_type;

    YCachingAllocator() noexcept = default;
    template <typename U>
    YCachingAllocator(const YCachingAllocator<U>&) noexcept
    {
    }

    // False in sanitizer builds, where every block comes from and goes back
    // to the heap, so that the sanitizer sees each use after a release and
    // each block left behind.
    static constexpr bool IsCaching()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return false;
#else
        return true;
#endif
    }

    T* allocate(std::size_t n)
    {
        if (IsCaching() && n == 1)
        {
            if (void* block = YSlabArena::Take(kSize, alignof(T)))
                return static_cast<T*>(block);
            return static_cast<T*>(BlockCacheDetail::t_list<kSize>.Take());
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (IsCaching() && n == 1)
        {
            if (YSlabArena::Owns(p))
            {
                YSlabArena::Give(p);
                return;
            }
            if (BlockCacheDetail::t_list<kSize>.Keep(p))
                return;
        }
        ::operator delete(static_cast<void*>(p));
    }

    template <typename U>
    bool operator==(const YCachingAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const YCachingAllocator<U>&) const noexcept
    {
        return false;
    }

private:
    // Blocks hold a T and, while spare, the link of the free list.
    static constexpr std::size_t kSize = sizeof(T) < sizeof(BlockCacheDetail::FreeBlock)
                                             ? sizeof(BlockCacheDetail::FreeBlock)
                                             : sizeof(T);
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned types are not cached");
};

// A standard allocator for the small arrays of large trees built in one go
// (the members of a parsed JSON object): while a YSlabArena::YScope lives on
// the thread, arrays of up to YSlabArena::MaxBlock bytes are cut from its
// slabs like single nodes; everything else comes from the heap. A release
// tells the two apart by address, on any thread.
template <typename T>
class YSlabArrayAllocator
{
public:
    typedef T value_type;

    YSlabArrayAllocator() noexcept = default;
    template <typename U>
    YSlabArrayAllocator(const YSlabArrayAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (YCachingAllocator<T>::IsCaching() && n <= YSlabArena::MaxBlock / sizeof(T))
        {
            if (void* block = YSlabArena::Take(n * sizeof(T), alignof(T)))
                return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t) noexcept
    {
        if (YCachingAllocator<T>::IsCaching() && YSlabArena::Owns(p))
        {
            YSlabArena::Give(p);
            return;
        }
        ::operator delete(static_cast<void*>(p));
    }

    template <typename U>
    bool operator==(const YSlabArrayAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const YSlabArrayAllocator<U>&) const noexcept
    {
        return false;
    }

private:
    static_assert(alignof(T) <= 16 && sizeof(T) % alignof(T) == 0,
                  "slab blocks are aligned to at most 16 bytes");
};

} // namespace Memory
} // namespace Zyn
