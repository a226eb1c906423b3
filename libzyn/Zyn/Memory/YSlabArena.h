#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zyn
{
namespace Memory
{

// Blocks for the nodes of large trees built in one go (a parsed JSON
// document): while a YSlabArena::YScope lives on a thread, the per-thread
// caching allocator takes its single blocks from that thread's current slab
// of 64 KiB, one after the other, instead of from the heap one by one. A slab
// goes back to the arena's pool once every block taken from it is released,
// on whatever thread; the pool keeps up to KeptBytes of empty slabs in memory
// for the next tree (no page faults, no heap walk, no heap trimming between
// two large documents) and hands the pages of further ones to the system to
// take back when it needs memory (MADV_FREE: taken again before the system
// has, they cost no fault).
// Slabs live in one address range reserved at first use, so that a release
// tells a slab block from a heap block by its address alone.
class YSlabArena
{
public:
    static constexpr std::size_t SlabSize = 64u << 10;
    // Empty slabs kept with their pages, for the whole process.
    static constexpr std::size_t KeptBytes = 64u << 20;
    // Blocks larger than this come from the heap.
    static constexpr std::size_t MaxBlock = 1024;

    // Turns the arena on for this thread while it lives (scopes nest).
    class YScope
    {
    public:
        YScope() noexcept;
        ~YScope();
        YScope(const YScope&) = delete;
        YScope& operator=(const YScope&) = delete;
    };

    // Turns the arena off for this thread while it lives, inside any scopes:
    // for nodes made and dropped on the spot, which the thread's own block
    // cache serves from memory still in the processor's cache, where the
    // arena would cut fresh slab memory for each.
    class YPause
    {
    public:
        YPause() noexcept;
        ~YPause();
        YPause(const YPause&) = delete;
        YPause& operator=(const YPause&) = delete;

    private:
        unsigned int m_depth;
    };

    // True while a scope lives on this thread.
    static bool Active() noexcept;

    // A block of size bytes (at most MaxBlock, a multiple of align, align at
    // most 16), or nullptr when no slab can be had (the address range is used
    // up or could not be reserved, or the thread is ending): the caller then
    // uses the heap.
    static void* Take(std::size_t size, std::size_t align) noexcept;

    // The address range the slabs are cut from, reserved at the first slab.
    static constexpr std::uintptr_t ReservedBytes = std::uintptr_t(64) << 30;

    // True when block came from Take.
    static bool Owns(const void* block) noexcept
    {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
        return address - s_base.load(std::memory_order_relaxed) < ReservedBytes;
    }

    // Records where the range starts (once, when it is reserved).
    static void SetBase(std::uintptr_t base) noexcept;

    // Releases a block from Take; any thread.
    static void Give(void* block) noexcept;

    struct YStatistics
    {
        // Slabs that hold blocks in use or are some thread's current slab.
        std::size_t bytesInUse;
        // Empty slabs kept with their pages.
        std::size_t bytesKept;
    };
    static YStatistics Statistics() noexcept;

private:
    // Start of the reserved range; before it is reserved, the top
    // ReservedBytes of the address space, where no block of the process lies.
    static std::atomic<std::uintptr_t> s_base;
};

} // namespace Memory
} // namespace Zyn
