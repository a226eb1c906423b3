#pragma once

#include <cstddef>
#include <new>

namespace Zyn
{
namespace Memory
{

namespace BlockCacheDetail
{

// Spare memory blocks kept per thread for each block size, up to this many
// bytes per size and thread; blocks beyond it go back to the heap.
constexpr std::size_t kCacheBytes = 1u << 20;

struct FreeBlock
{
    FreeBlock* next;
};

// One thread's spare blocks of one size, linked through the blocks
// themselves; given back to the heap when the thread ends.
template <std::size_t Size>
struct YBlockList;

// Set once the thread's list is gone: blocks freed later in the thread's
// end (by other thread-local objects) go straight back to the heap. Trivially
// destructible, so it can be read at any point of the thread's end.
template <std::size_t Size>
thread_local bool t_listGone = false;

template <std::size_t Size>
struct YBlockList
{
    FreeBlock* head = nullptr;
    std::size_t count = 0;

    ~YBlockList()
    {
        t_listGone<Size> = true;
        while (head != nullptr)
        {
            FreeBlock* next = head->next;
            ::operator delete(static_cast<void*>(head));
            head = next;
        }
        count = 0;
    }

    void* Take()
    {
        FreeBlock* block = head;
        if (block == nullptr)
            return ::operator new(Size);
        head = block->next;
        --count;
        return block;
    }

    // False when the cache is full: the caller gives the block to the heap.
    bool Keep(void* address)
    {
        if (count >= kCacheBytes / Size)
            return false;
        FreeBlock* block = static_cast<FreeBlock*>(address);
        block->next = head;
        head = block;
        ++count;
        return true;
    }
};

template <std::size_t Size>
thread_local YBlockList<Size> t_list;

} // namespace BlockCacheDetail

// A standard allocator for nodes that are made and dropped in great numbers
// (JSON values, object members): single objects are taken from and given
// back to a per-thread cache of blocks of their size, so that a parse and the
// release of its result mostly skip the heap. A block freed on another
// thread joins that thread's cache. Arrays use the heap directly. Blocks
// still cached when the process ends are left to the process's end.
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
        if (IsCaching() && n == 1 && !BlockCacheDetail::t_listGone<kSize>)
            return static_cast<T*>(BlockCacheDetail::t_list<kSize>.Take());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (IsCaching() && n == 1 && !BlockCacheDetail::t_listGone<kSize> &&
            BlockCacheDetail::t_list<kSize>.Keep(p))
            return;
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

} // namespace Memory
} // namespace Zyn
