#include "zovIzizod/Container/YHashTableCache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Zyn/File/YPath.h"

namespace
{
using Zyn::File::YPath;

// A range hash over the path's text: seed 0, each byte as a signed 8-bit
// value, so the test can find two paths that share a slot.
unsigned long long RangeHash(const std::string& text)
{
    unsigned long long seed = 0;
    for (const char c : text)
        seed ^=
            static_cast<unsigned long long>(static_cast<long long>(static_cast<signed char>(c))) +
            0x9e3779b9ull + (seed << 6) + (seed >> 2);
    return seed;
}

struct PathHash
{
    std::size_t operator()(const YPath& path) const { return RangeHash(path.AsUnixPath()); }
};

typedef Backup::Container::YHashTableCacheNotThreadSafe<YPath, unsigned long long, PathHash>
    PathCache;

// Two distinct paths that share a slot of a cache of 32 slots.
std::pair<YPath, YPath> Colliding()
{
    const std::string first = "/data/0";
    for (int i = 1; i < 1000; ++i)
    {
        const std::string other = "/data/" + std::to_string(i);
        if (RangeHash(other) % 32 == RangeHash(first) % 32)
            return {YPath(first), YPath(other)};
    }
    throw std::runtime_error("no collision found");
}

TEST(YHashTableCache, DirectMappedSlotsEvictAndReportPresence)
{
    PathCache cache(32);
    const auto pair = Colliding();
    unsigned long long value = 7;
    EXPECT_FALSE(cache.Get(pair.first, value));
    EXPECT_EQ(value, 7u);

    EXPECT_FALSE(cache.Add(pair.first, 11)); // empty slot
    EXPECT_TRUE(cache.Add(pair.first, 12));  // same key again
    ASSERT_TRUE(cache.Get(pair.first, value));
    EXPECT_EQ(value, 12u);

    cache.UpdateIfPresent(pair.second, 99); // not there: nothing changes
    ASSERT_TRUE(cache.Get(pair.first, value));
    EXPECT_EQ(value, 12u);

    EXPECT_FALSE(cache.Add(pair.second, 13)); // evicts the first key
    EXPECT_FALSE(cache.Get(pair.first, value));
    cache.UpdateIfPresent(pair.second, 14);
    ASSERT_TRUE(cache.Get(pair.second, value));
    EXPECT_EQ(value, 14u);

    // Keys compare by bytes: case matters.
    EXPECT_FALSE(cache.Get(YPath("/DATA/0"), value));

    cache.Clear();
    EXPECT_FALSE(cache.Get(pair.second, value));
    EXPECT_EQ(cache.GetCapacity(), 32u);
}

TEST(YHashTableCache, ThreadSafeFormServesManyThreads)
{
    Backup::Container::YHashTableCache<YPath, unsigned long long> cache(32);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i)
            {
                const YPath path("/t" + std::to_string(t) + "/" + std::to_string(i % 50));
                cache.Add(path, static_cast<unsigned long long>(i % 50));
                unsigned long long value = 0;
                if (cache.Get(path, value))
                {
                    EXPECT_EQ(value, static_cast<unsigned long long>(i % 50));
                }
                cache.UpdateIfPresent(path, static_cast<unsigned long long>(i % 50));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}
} // namespace
