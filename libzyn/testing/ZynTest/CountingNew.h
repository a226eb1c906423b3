#pragma once

// Counts every allocation the program makes through operator new. It replaces
// the global operator new and delete, so include it in exactly one source
// file of a program, and only in programs that measure allocations.

#include <atomic>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ZynTest
{
// The number of allocations made so far.
inline std::atomic<unsigned long long>& AllocationCount()
{
    static std::atomic<unsigned long long> s_count(0);
    return s_count;
}
} // namespace ZynTest

void* operator new(std::size_t size)
{
    ZynTest::AllocationCount().fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
    {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

// The library's temporary buffers (std::stable_sort, std::inplace_merge) come
// from the nothrow form and go back through the sized delete above, so it is
// replaced too: a sanitizer's own nothrow new would not match our free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ZynTest::AllocationCount().fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
