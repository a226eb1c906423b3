/*
 * Checks the path hash and the fixed-size cache that uses it. The hash is compared with a Python
 * program that gets the same paths as hex text. The cache test then uses that hash to find two
 * paths that compete for one slot, and its steps must stay in order, since each relies on what the
 * one before left in the slot. A last test shares one cache among four threads.
 */
#include "zovIzizod/Container/YHashTableCache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Zyn/File/YPath.h"
#include "ZynTest/Bytes.h"
#include "ZynTest/RunProgram.h"

namespace
{
using Zyn::File::YPath;

typedef Backup::Container::YHashTableCacheNotThreadSafe<YPath, unsigned long long> PathCache;

// The slot hash as the object model states it, computed in Python: seed 0,
// each byte signed, seed ^= c + 0x9e3779b9 + (seed << 6) + (seed >> 2) mod 2^64.
const char* const kReferenceHash = R"PY(
import sys
M = (1 << 64) - 1
for line in sys.stdin.read().split():
    s = 0
    for b in bytes.fromhex(line):
        c = b - 256 if b > 127 else b
        s = (s ^ ((c + 0x9e3779b9 + (s << 6) + (s >> 2)) & M)) & M
    print(s)
)PY";

unsigned long long RangeHash(const std::string& text)
{
    // The expected values come from the raw bytes, so the comparison also needs YPath to keep
    // bytes such as a lone 0xE9 unchanged.
    return Backup::Container::PathTextHash()(YPath(text));
}

TEST(YHashTableCache, PathsHashByTheStatedFormula)
{
    // The value the formula gives for a name with a byte above 0x7F.
    EXPECT_EQ(RangeHash("/Users/a\xe9"), 15593788719475994554ull);
    std::vector<std::string> paths = {"/", "/Users/a\xe9", "/data/0", "/x y/\xff\xfe",
                                      "/home/\xc3\xa9t\xc3\xa9/file.txt"};
    // "/d0" up to "/d299" gives one path of 1390 bytes, far longer than the other samples.
    std::string longPath;
    for (int i = 0; i < 300; ++i)
        longPath += "/d" + std::to_string(i);
    paths.push_back(longPath);
    // Hex, one path per line, because the script splits its input on white space and "/x y/" would
    // otherwise become two entries.
    std::string input;
    for (const std::string& path : paths)
        input += ZynTest::ToHex(path) + "\n";
    const std::vector<std::string> expected =
        ZynTest::Lines(ZynTest::RunPython(kReferenceHash, input));
    // Must stop the test on a mismatch, as the loop below indexes both lists together.
    ASSERT_EQ(expected.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(std::to_string(RangeHash(paths[i])), expected[i]) << paths[i];
}

// Two distinct paths that share a slot of a cache of 32 slots.
std::pair<YPath, YPath> Colliding()
{
    const std::string first = "/data/0";
    // Starts at 1 so that "/data/0" is not found as its own partner.
    for (int i = 1; i < 1000; ++i)
    {
        const std::string other = "/data/" + std::to_string(i);
        // The 32 must match the capacity of the cache that uses the pair; with another capacity
        // the two paths might not meet in one slot.
        if (RangeHash(other) % 32 == RangeHash(first) % 32)
            return {YPath(first), YPath(other)};
    }
    throw std::runtime_error("no collision found");
}

TEST(YHashTableCache, DirectMappedSlotsEvictAndReportPresence)
{
    PathCache cache(32);
    const auto pair = Colliding();
    // A marker value: the failed Get below must leave it as it is.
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

    // The result tells whether this key was present, not whether the slot was in use, so evicting
    // another key still gives false.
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
                // Each thread has its own prefix and 50 paths, so 200 keys crowd 32 slots and
                // evict one another. A Get right after Add may therefore miss, but a hit has one
                // right answer: "/t2/7" is only ever stored with 7.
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
    // The threads hold the cache by reference, so they must end before it goes out of scope.
    for (std::thread& thread : threads)
        thread.join();
}
} // namespace
