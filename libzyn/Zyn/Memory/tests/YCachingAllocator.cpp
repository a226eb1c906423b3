/*
 * Checks that freed single blocks are kept by the thread that frees them and are handed out again
 * newest first. The first two tests compare addresses, so they run on fresh threads and are
 * skipped when caching is off, where reuse would be up to the heap. The last one checks contents
 * only and runs in both kinds of build, filling maps on four threads and freeing them on another.
 */
#include "Zyn/Memory/YCachingAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::Memory::YCachingAllocator;

struct Node
{
    char bytes[72];
};

// Runs body on a new thread, which starts with an empty cache.
template <typename F>
void OnFreshThread(F body)
{
    std::thread thread(body);
    thread.join();
}

struct SameSize
{
    char bytes[72];
};

// Turns the pointer into a number while the block is live, because a pointer value may not be
// relied on once its block is freed.
std::uintptr_t Address(const void* block)
{
    return reinterpret_cast<std::uintptr_t>(block);
}

TEST(YCachingAllocator, ReusesTheBlocksOfItsThreadLastInFirstOut)
{
    if (!YCachingAllocator<Node>::IsCaching())
        GTEST_SKIP() << "sanitizer build: blocks go straight to the heap";
    OnFreshThread([] {
        YCachingAllocator<Node> allocator;
        Node* first = allocator.allocate(1);
        Node* second = allocator.allocate(1);
        EXPECT_NE(first, second);
        // Blocks are compared by their addresses, taken while they are in use.
        const std::uintptr_t firstAddress = Address(first);
        const std::uintptr_t secondAddress = Address(second);
        allocator.deallocate(first, 1);
        allocator.deallocate(second, 1);
        // The block freed last is on top, so the first request gets second's block and the next
        // one gets first's.
        second = allocator.allocate(1);
        first = allocator.allocate(1);
        EXPECT_EQ(Address(second), secondAddress);
        EXPECT_EQ(Address(first), firstAddress);

        // Another type of the same size shares the blocks.
        allocator.deallocate(first, 1);
        YCachingAllocator<SameSize> other;
        SameSize* shared = other.allocate(1);
        EXPECT_EQ(Address(shared), firstAddress);
        other.deallocate(shared, 1);

        // Arrays bypass the cache.
        Node* array = allocator.allocate(2);
        allocator.deallocate(array, 2);
        first = allocator.allocate(1);
        EXPECT_EQ(Address(first), firstAddress);
        allocator.deallocate(first, 1);
        allocator.deallocate(second, 1);
    });
}

TEST(YCachingAllocator, BlockFreedOnAnotherThreadJoinsThatThreadsCache)
{
    if (!YCachingAllocator<Node>::IsCaching())
        GTEST_SKIP() << "sanitizer build: blocks go straight to the heap";
    Node* made = nullptr;
    OnFreshThread([&made] { made = YCachingAllocator<Node>().allocate(1); });
    OnFreshThread([made] {
        YCachingAllocator<Node> allocator;
        const std::uintptr_t madeAddress = Address(made);
        allocator.deallocate(made, 1);
        Node* again = allocator.allocate(1);
        EXPECT_EQ(Address(again), madeAddress);
        allocator.deallocate(again, 1);
        // The thread ends with the block cached; its end gives it back.
    });
}

TEST(YCachingAllocator, ServesStandardContainersAcrossThreads)
{
    typedef std::map<std::string, int, std::less<std::string>,
                     YCachingAllocator<std::pair<const std::string, int>>>
        Map;
    // Each thread writes its own map and the vector is not resized while they run, so no lock is
    // needed.
    std::vector<Map> maps(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&maps, t] {
            for (int i = 0; i < 20000; ++i)
                maps[t][std::to_string(i % 997)] += i;
        });
    for (std::thread& thread : threads)
        thread.join();
    // Released on this thread, made on the others.
    for (Map& map : maps)
    {
        // i % 997 gives the keys 0 to 996, and the values in each map add up to 0 + 1 + ... +
        // 19999 = 199990000.
        EXPECT_EQ(map.size(), 997u);
        long long sum = 0;
        for (const auto& member : map)
            sum += member.second;
        EXPECT_EQ(sum, 19999LL * 20000 / 2);
        map.clear();
    }
}

} // namespace
