#include "Zyn/Memory/YSlabArena.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace Zyn
{
namespace Memory
{

std::atomic<std::uintptr_t> YSlabArena::s_base{std::uintptr_t(0) - YSlabArena::ReservedBytes};

namespace
{

// A slab's count of blocks in use starts this high while the slab is a
// thread's current one, so that releases on other threads cannot bring it to
// zero before the thread has moved on and subtracted what it did not hand out.
constexpr long long kBias = 1ll << 40;
// The range is made usable this many bytes at a time.
constexpr std::size_t kCommitStep = 4u << 20;

struct alignas(64) YSlabHeader
{
    std::atomic<long long> live;
    // The next empty slab in the pool.
    YSlabHeader* next;
};
constexpr std::size_t kHeader = sizeof(YSlabHeader);
static_assert(kHeader == 64, "blocks start one cache line into the slab");

// This thread's current slab and the free room in it. Trivially destructible
// and initial-exec, as the block caches' lists are.
struct YCursor
{
    char* slab;
    char* next;
    char* end;
    // Blocks handed out from the current slab.
    long long handed;
    unsigned int depth;
    bool armed;
    bool gone;
};
__attribute__((tls_model("initial-exec"))) thread_local YCursor t_cursor = {
    nullptr, nullptr, nullptr, 0, 0, false, false};

struct YPool
{
    std::mutex mutex;
    // Empty slabs with their pages, and empty slabs whose pages the system
    // may take back (but the first, which holds the header).
    YSlabHeader* warm = nullptr;
    std::size_t warmCount = 0;
    YSlabHeader* cold = nullptr;
    // Empty slabs past the kept bytes, waiting to give their pages back in
    // one batch; they are taken again before the cold ones.
    YSlabHeader* releasing = nullptr;
    std::size_t releasingCount = 0;
    // The reserved range: slabs below `used` have been handed out at least
    // once; bytes below `committed` are readable and writable.
    std::uintptr_t base = 0;
    std::size_t used = 0;
    std::size_t committed = 0;
    bool failed = false;
};

// Never destroyed: slabs come back from the ends of threads and from objects
// destroyed at the process's exit.
YPool& Pool()
{
    static YPool* const pool = new YPool;
    return *pool;
}

std::atomic<std::size_t> g_slabsInUse{0};
std::atomic<std::size_t> g_slabsKept{0};

// Under the pool's lock: a slab never handed out, or nullptr.
YSlabHeader* FreshSlab(YPool& pool)
{
    if (pool.failed)
        return nullptr;
    if (pool.base == 0)
    {
        const std::size_t length = YSlabArena::ReservedBytes + YSlabArena::SlabSize;
        void* const range =
            ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (range == MAP_FAILED)
        {
            pool.failed = true;
            return nullptr;
        }
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(range);
        const std::uintptr_t aligned =
            (start + YSlabArena::SlabSize - 1) & ~std::uintptr_t(YSlabArena::SlabSize - 1);
        pool.base = aligned;
        YSlabArena::SetBase(aligned);
    }
    if (pool.used + YSlabArena::SlabSize > YSlabArena::ReservedBytes)
        return nullptr;
    if (pool.used + YSlabArena::SlabSize > pool.committed)
    {
        if (::mprotect(reinterpret_cast<void*>(pool.base + pool.committed), kCommitStep,
                       PROT_READ | PROT_WRITE) != 0)
            return nullptr;
        pool.committed += kCommitStep;
    }
    YSlabHeader* const slab = reinterpret_cast<YSlabHeader*>(pool.base + pool.used);
    pool.used += YSlabArena::SlabSize;
    return slab;
}

YSlabHeader* AcquireSlab()
{
    YPool& pool = Pool();
    YSlabHeader* slab = nullptr;
    {
        const std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.warm != nullptr)
        {
            slab = pool.warm;
            pool.warm = slab->next;
            --pool.warmCount;
            g_slabsKept.fetch_sub(1, std::memory_order_relaxed);
        }
        else if (pool.releasing != nullptr)
        {
            slab = pool.releasing;
            pool.releasing = slab->next;
            --pool.releasingCount;
        }
        else if (pool.cold != nullptr)
        {
            slab = pool.cold;
            pool.cold = slab->next;
        }
        else
        {
            slab = FreshSlab(pool);
            if (slab == nullptr)
                return nullptr;
            ::new (static_cast<void*>(slab)) YSlabHeader;
        }
    }
    g_slabsInUse.fetch_add(1, std::memory_order_relaxed);
    slab->live.store(kBias, std::memory_order_relaxed);
    slab->next = nullptr;
    return slab;
}

// Empty slabs past the kept bytes hand their pages to the system this many at
// a time: each call flushes the address translations of every core running
// the process, which costs about as much for one slab as for a run of them.
constexpr std::size_t kReleaseBatch = 64;

// Hands the pages of the slabs in batch (linked through their headers) to the
// system, one call per run of adjacent slabs, and puts the slabs on the pool's
// cold list. The first page of each keeps its header.
void ReleasePages(YSlabHeader* batch) noexcept
{
    YSlabHeader* slabs[kReleaseBatch];
    std::size_t count = 0;
    for (YSlabHeader* slab = batch; slab != nullptr && count < kReleaseBatch; slab = slab->next)
        slabs[count++] = slab;
    std::sort(slabs, slabs + count);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t first = 0;
    while (first < count)
    {
        std::size_t last = first;
        while (last + 1 < count && reinterpret_cast<char*>(slabs[last + 1]) ==
                                       reinterpret_cast<char*>(slabs[last]) + YSlabArena::SlabSize)
            ++last;
        // The whole run but the first page of its first slab; the headers
        // of the others are written again below.
        char* const start = reinterpret_cast<char*>(slabs[first]);
        const std::size_t length = (last - first + 1) * YSlabArena::SlabSize;
        if (page < length)
            ::madvise(start + page, length - page, MADV_FREE);
        first = last + 1;
    }
    YPool& pool = Pool();
    const std::lock_guard<std::mutex> lock(pool.mutex);
    for (std::size_t i = 0; i < count; ++i)
    {
        slabs[i]->next = pool.cold;
        pool.cold = slabs[i];
    }
}

// Takes an empty slab back into the pool.
void Recycle(YSlabHeader* slab) noexcept
{
    g_slabsInUse.fetch_sub(1, std::memory_order_relaxed);
    YPool& pool = Pool();
    YSlabHeader* batch = nullptr;
    {
        const std::lock_guard<std::mutex> lock(pool.mutex);
        if ((pool.warmCount + 1) * YSlabArena::SlabSize <= YSlabArena::KeptBytes)
        {
            slab->next = pool.warm;
            pool.warm = slab;
            ++pool.warmCount;
            g_slabsKept.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slab->next = pool.releasing;
        pool.releasing = slab;
        if (++pool.releasingCount < kReleaseBatch)
            return;
        batch = pool.releasing;
        pool.releasing = nullptr;
        pool.releasingCount = 0;
    }
    ReleasePages(batch);
}

// Drops this thread's hold on its current slab: the blocks it did not hand
// out are subtracted from the bias, and the slab goes back when none is in use.
void Retire(YCursor& cursor) noexcept
{
    if (cursor.slab == nullptr)
        return;
    YSlabHeader* const slab = reinterpret_cast<YSlabHeader*>(cursor.slab);
    const long long unused = kBias - cursor.handed;
    cursor.slab = cursor.next = cursor.end = nullptr;
    cursor.handed = 0;
    if (slab->live.fetch_sub(unused, std::memory_order_acq_rel) == unused)
        Recycle(slab);
}

void ReleaseAtThreadEnd(void*) noexcept
{
    YCursor& cursor = t_cursor;
    cursor.gone = true;
    Retire(cursor);
}

} // namespace

void YSlabArena::SetBase(std::uintptr_t base) noexcept
{
    s_base.store(base, std::memory_order_release);
}

YSlabArena::YScope::YScope() noexcept
{
    ++t_cursor.depth;
}

YSlabArena::YScope::~YScope()
{
    --t_cursor.depth;
}

YSlabArena::YPause::YPause() noexcept
    : m_depth(t_cursor.depth)
{
    t_cursor.depth = 0;
}

YSlabArena::YPause::~YPause()
{
    t_cursor.depth = m_depth;
}

bool YSlabArena::Active() noexcept
{
    return t_cursor.depth != 0;
}

void* YSlabArena::Take(std::size_t size, std::size_t align) noexcept
{
    YCursor& cursor = t_cursor;
    if (cursor.depth == 0 || cursor.gone || size > MaxBlock)
        return nullptr;
    const std::uintptr_t mask = align - 1;
    char* block =
        reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(cursor.next) + mask) & ~mask);
    if (cursor.slab == nullptr || block + size > cursor.end)
    {
        Retire(cursor);
        YSlabHeader* const slab = AcquireSlab();
        if (slab == nullptr)
            return nullptr;
        if (!cursor.armed)
        {
            void (*const release)(void*) = &ReleaseAtThreadEnd;
            __cxxabiv1::__cxa_thread_atexit(release, nullptr, reinterpret_cast<void*>(release));
            cursor.armed = true;
        }
        cursor.slab = reinterpret_cast<char*>(slab);
        cursor.end = cursor.slab + SlabSize;
        block = cursor.slab + kHeader;
    }
    cursor.next = block + size;
    ++cursor.handed;
    return block;
}

void YSlabArena::Give(void* block) noexcept
{
    YSlabHeader* const slab = reinterpret_cast<YSlabHeader*>(
        reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t(SlabSize - 1));
    if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Recycle(slab);
}

YSlabArena::YStatistics YSlabArena::Statistics() noexcept
{
    return {g_slabsInUse.load(std::memory_order_relaxed) * SlabSize,
            g_slabsKept.load(std::memory_order_relaxed) * SlabSize};
}

} // namespace Memory
} // namespace Zyn
