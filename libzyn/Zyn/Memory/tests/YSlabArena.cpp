// The slab arena behind large parses: blocks taken inside a scope come from
// slabs, slabs come back when their last block is released on any thread or
// their thread ends, and empty slabs serve the next tree. The sanitizer builds
// turn the caches off, so tools/test runs this program again in the optimised
// build (CTest label "optimised").

#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Memory/YCachingAllocator.h"
#include "Zyn/Memory/YSlabArena.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::JSON::YValue;
using Zyn::Memory::YCachingAllocator;
using Zyn::Memory::YSlabArena;

struct Node
{
    char bytes[104];
};

bool SkipWithoutCaches()
{
    return !YCachingAllocator<Node>::IsCaching();
}
#define SKIP_WITHOUT_CACHES()                                                                      \
    if (SkipWithoutCaches())                                                                       \
    GTEST_SKIP() << "sanitizer build: blocks go straight to the heap (tools/test runs this "       \
                    "test again in the optimised build)"

std::size_t InUse()
{
    return YSlabArena::Statistics().bytesInUse;
}

// A flat array of count numbers: count values in slabs.
std::string Numbers(unsigned int count)
{
    std::string text = "[";
    for (unsigned int i = 0; i < count; ++i)
        text += (i != 0 ? "," : "") + std::to_string(i);
    return text + "]";
}

TEST(YSlabArena, BlocksComeFromSlabsOnlyInsideAScopeAndNotWhileItIsPaused)
{
    SKIP_WITHOUT_CACHES();
    std::thread([] {
        YCachingAllocator<Node> allocator;
        Node* outside = allocator.allocate(1);
        EXPECT_FALSE(YSlabArena::Owns(outside));
        Node* inside = nullptr;
        Node* nested = nullptr;
        {
            const YSlabArena::YScope scope;
            inside = allocator.allocate(1);
            {
                const YSlabArena::YScope inner;
                nested = allocator.allocate(1);
            }
            EXPECT_TRUE(YSlabArena::Active());
        }
        EXPECT_FALSE(YSlabArena::Active());
        EXPECT_TRUE(YSlabArena::Owns(inside));
        EXPECT_TRUE(YSlabArena::Owns(nested));
        // One after the other in the same slab.
        EXPECT_EQ(reinterpret_cast<char*>(nested), reinterpret_cast<char*>(inside) + sizeof(Node));
        // Arrays never do.
        {
            const YSlabArena::YScope scope;
            Node* array = allocator.allocate(3);
            EXPECT_FALSE(YSlabArena::Owns(array));
            allocator.deallocate(array, 3);
        }
        // A pause turns nested scopes off until it ends, and scopes opened
        // inside it on again.
        Node* paused = nullptr;
        Node* reopened = nullptr;
        Node* resumed = nullptr;
        {
            const YSlabArena::YScope scope;
            const YSlabArena::YScope inner;
            {
                const YSlabArena::YPause pause;
                EXPECT_FALSE(YSlabArena::Active());
                paused = allocator.allocate(1);
                const YSlabArena::YScope again;
                reopened = allocator.allocate(1);
            }
            EXPECT_TRUE(YSlabArena::Active());
            resumed = allocator.allocate(1);
        }
        EXPECT_FALSE(YSlabArena::Active());
        EXPECT_FALSE(YSlabArena::Owns(paused));
        EXPECT_TRUE(YSlabArena::Owns(reopened));
        EXPECT_TRUE(YSlabArena::Owns(resumed));
        for (Node* node : {outside, inside, nested, paused, reopened, resumed})
            allocator.deallocate(node, 1);
    }).join();
}

TEST(YSlabArena, SlabsComeBackWhenTheirBlocksAreReleasedOnAnotherThreadAndTheirThreadEnds)
{
    SKIP_WITHOUT_CACHES();
    const std::string text = Numbers(200000);
    const std::size_t before = InUse();
    boost::shared_ptr<YValue> value;
    std::thread([&text, &value] { value = Zyn::JSON::Parse(text.c_str()); }).join();
    // 200,000 values of more than 64 bytes each.
    EXPECT_GT(InUse(), before + (200000u * 64u));
    // Dropped on this thread, made on one that has ended.
    value.reset();
    EXPECT_EQ(InUse(), before);
}

TEST(YSlabArena, EmptySlabsServeTheNextDocumentAndAreKeptWithinTheBound)
{
    SKIP_WITHOUT_CACHES();
    const std::string text = Numbers(400000);
    std::thread([&text] {
        Zyn::JSON::Parse(text.c_str());
        const std::size_t kept = YSlabArena::Statistics().bytesKept;
        EXPECT_GT(kept, 400000u * 64u);
        EXPECT_LE(kept, YSlabArena::KeptBytes);
        const std::size_t inUse = InUse();
        const boost::shared_ptr<YValue> again = Zyn::JSON::Parse(text.c_str());
        // The second document lives in the slabs of the first.
        EXPECT_LT(YSlabArena::Statistics().bytesKept, kept - (400000u * 64u) + (1u << 20));
        EXPECT_GT(InUse(), inUse + 400000u * 64u);
    }).join();
    // A tree larger than the bound gives the rest back.
    std::thread([] {
        YCachingAllocator<Node> allocator;
        std::vector<Node*> blocks(YSlabArena::KeptBytes / sizeof(Node) + 100000);
        {
            const YSlabArena::YScope scope;
            for (Node*& block : blocks)
                block = allocator.allocate(1);
        }
        for (Node* block : blocks)
            allocator.deallocate(block, 1);
    }).join();
    EXPECT_LE(YSlabArena::Statistics().bytesKept, YSlabArena::KeptBytes);
}

// Two threads make blocks and hand them to each other to release, while a
// third makes and releases its own: every slab is counted back.
TEST(YSlabArena, BlocksReleasedAcrossThreadsRaceCleanly)
{
    SKIP_WITHOUT_CACHES();
    const std::size_t before = InUse();
    constexpr int kRounds = 200;
    constexpr int kBlocks = 2000;
    std::vector<Node*> handed[2][kRounds];
    std::atomic<int> ready[2] = {{-1}, {-1}};
    const auto worker = [&](int self) {
        YCachingAllocator<Node> allocator;
        for (int round = 0; round < kRounds; ++round)
        {
            {
                const YSlabArena::YScope scope;
                for (int i = 0; i < kBlocks; ++i)
                    handed[self][round].push_back(allocator.allocate(1));
            }
            ready[self].store(round, std::memory_order_release);
            while (ready[1 - self].load(std::memory_order_acquire) < round)
                std::this_thread::yield();
            for (Node* block : handed[1 - self][round])
            {
                EXPECT_TRUE(YSlabArena::Owns(block));
                allocator.deallocate(block, 1);
            }
        }
    };
    std::thread own([] {
        YCachingAllocator<Node> allocator;
        for (int round = 0; round < kRounds; ++round)
        {
            std::vector<Node*> blocks;
            const YSlabArena::YScope scope;
            for (int i = 0; i < kBlocks; ++i)
                blocks.push_back(allocator.allocate(1));
            for (Node* block : blocks)
                allocator.deallocate(block, 1);
        }
    });
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    own.join();
    EXPECT_EQ(InUse(), before);
}

} // namespace
