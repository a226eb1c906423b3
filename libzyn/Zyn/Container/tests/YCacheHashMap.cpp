/*
 * Tests a size-bounded cache that drops its least recently used entry: what Add and SetCapacity
 * evict, what the eviction signal reports, and how the timed pruner empties the cache. The fixture
 * brings the task layer up around each test, and Watch records evictions under a mutex because the
 * pruner delivers them while the test thread sleeps. Most tests set a prune interval of an hour,
 * so evictions come only from their own calls; the pruner tests use 50 ms and 2 ms.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Container/YCacheHashMap.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Time/YPrecise.h"

#include "ZynTest/Durations.h"

using Zyn::Container::CountSize;
using Zyn::Time::YDuration;
using Zyn::Time::YPrecise;

namespace
{

typedef Zyn::Container::YCacheHashMap<std::string, int> Cache;

using ZynTest::Ms;

// Far longer than a test runs, so the pruner cannot disturb the evictions a test provokes itself.
const YDuration s_noPruning(Zyn::Time::PRECISION_HOUR, 1);

// A cache is a local of the test body, so it is destroyed before TearDown takes the task layer
// away and before the members its eviction slot writes to.
class CacheTest : public ::testing::Test
{
protected:
    void SetUp() override { Zyn::Thread::InitializeTaskLayer(); }
    void TearDown() override { Zyn::Thread::DeinitializeTaskLayer(); }

    // Records evictions of a cache, in order.
    void Watch(Cache& cache)
    {
        // Key, value and time are stored under one lock, so m_times[i] belongs to m_evicted[i].
        m_connection =
            cache.GetEvictionSignal().Connect([this](const std::string& key, const int& value) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_evicted.emplace_back(key, value);
                m_times.push_back(YPrecise::Now());
            });
    }
    // Returns a copy, so a test can compare it while the pruner goes on recording.
    std::vector<std::pair<std::string, int>> Evicted()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_evicted;
    }

    std::mutex m_mutex;
    std::vector<std::pair<std::string, int>> m_evicted;
    std::vector<YPrecise> m_times;
    boost::shared_ptr<Zyn::Signal::YConnection> m_connection;
};

TEST_F(CacheTest, EvictsTheLeastRecentlyUsedEntryAndAnnouncesIt)
{
    // CountSize makes each entry weigh 1, so the capacity of 3 means three entries. Add returns
    // false for a new key and true when it replaces a value.
    Cache cache(3, s_noPruning, nullptr, &CountSize<int>);
    Watch(cache);
    EXPECT_FALSE(cache.Add("a", 1));
    EXPECT_FALSE(cache.Add("b", 2));
    EXPECT_FALSE(cache.Add("c", 3));
    {
        // The second argument decides whether the lookup counts as a use. From oldest to newest
        // the order goes from a, b, c to b, c, a here, and the lookup of b with false leaves it
        // so.
        auto it = cache.Find("a", true);
        ASSERT_TRUE(it != cache.End());
        EXPECT_EQ(it->second, 1);
    }
    {
        auto it = cache.Find("b", false);
        ASSERT_TRUE(it != cache.End());
    }
    EXPECT_FALSE(cache.Add("d", 4)); // b is now the least recently used
    EXPECT_EQ(Evicted(), (std::vector<std::pair<std::string, int>>{{"b", 2}}));
    EXPECT_TRUE(cache.Find("b", false) == cache.End());
    EXPECT_EQ(cache.GetCount(), 3u);
    EXPECT_EQ(cache.GetSize(), 3u);

    // Replacing a value evicts nothing and makes it the most recent.
    EXPECT_TRUE(cache.Add("c", 30));
    EXPECT_EQ(cache.Find("c", false)->second, 30);
    // After d came in the order was c, a, d; replacing c made it a, d, c, so a is the next to go.
    EXPECT_FALSE(cache.Add("e", 5));
    EXPECT_EQ(Evicted().back(), (std::pair<std::string, int>{"a", 1}));
}

TEST_F(CacheTest, CapacityIsMeasuredBySizeFunctionAndIsASoftBound)
{
    // Each value is its own size, so the sums can be followed by hand: 4 + 5 = 9 fits into 10.
    Cache cache(10, s_noPruning, nullptr,
                [](const int& value) { return static_cast<unsigned long long>(value); });
    Watch(cache);
    cache.Add("four", 4);
    cache.Add("five", 5);
    EXPECT_EQ(cache.GetSize(), 9u);
    cache.Add("three", 3); // 12 > 10: "four" goes
    EXPECT_EQ(cache.GetSize(), 8u);
    cache.Add("huge", 50); // larger than the capacity: empties the cache, stored anyway
    EXPECT_EQ(cache.GetCount(), 1u);
    EXPECT_EQ(cache.GetSize(), 50u);
    // The three are "four", then "five" and "three", which made way for "huge".
    EXPECT_EQ(Evicted().size(), 3u);
}

TEST_F(CacheTest, CapacityZeroKeepsOnlyTheNewestEntry)
{
    Cache cache(0, s_noPruning, nullptr, &CountSize<int>);
    for (int i = 0; i < 5; ++i)
        cache.Add(std::to_string(i), i);
    EXPECT_EQ(cache.GetCount(), 1u);
    EXPECT_TRUE(cache.Find("4", false) != cache.End());
}

TEST_F(CacheTest, SetCapacityEvictsAndClearAnnouncesNothing)
{
    Cache cache(10, s_noPruning, nullptr, &CountSize<int>);
    Watch(cache);
    for (int i = 0; i < 6; ++i)
        cache.Add(std::to_string(i), i);
    // Stricter than Add, which lets the size reach the capacity: six entries of size 1 shrink to
    // three, dropping "0", "1" and "2".
    cache.SetCapacity(4);
    EXPECT_EQ(cache.GetCount(), 3u); // at most capacity - 1
    EXPECT_EQ(Evicted().front().first, "0");
    // Taken before Clear, so an equal count afterwards shows that Clear emitted no evictions.
    const size_t evictions = Evicted().size();
    cache.Clear();
    EXPECT_TRUE(cache.IsEmpty());
    EXPECT_EQ(cache.GetSize(), 0u);
    EXPECT_EQ(Evicted().size(), evictions);
    EXPECT_FALSE(cache.PruneOldest());
}

TEST_F(CacheTest, EmptySizeFunctionFailsBeforeChangingTheCache)
{
    // The constructor accepts an empty size function; the error comes from Add, before the entry
    // is stored.
    Cache cache(10, s_noPruning, nullptr, Cache::SizeFunction());
    EXPECT_THROW(cache.Add("a", 1), Zyn::Exception::YError);
    EXPECT_TRUE(cache.IsEmpty());
}

TEST_F(CacheTest, PrunerEvictsOneEntryPerIntervalThenStops)
{
    // Taken before the cache exists, so the first eviction is at least one full interval later,
    // however slow the construction.
    const YPrecise start = YPrecise::Now();
    Cache cache(10, Ms(50), nullptr, &CountSize<int>);
    Watch(cache);
    cache.Add("a", 1);
    cache.Add("b", 2);
    cache.Add("c", 3);
    cache.Find("a", true);
    // Ends the loop if pruning never finishes, so the test fails instead of hanging.
    const YPrecise deadline = start + YDuration(Zyn::Time::PRECISION_SECOND, 5);
    while (!cache.IsEmpty() && YPrecise::Now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(cache.IsEmpty());
    EXPECT_EQ(Evicted(), (std::vector<std::pair<std::string, int>>{{"b", 2}, {"c", 3}, {"a", 1}}));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The later gaps may fall 5 ms short of the interval, because the times are taken when the
        // slot runs, not when a run was due.
        EXPECT_GE((m_times[0] - start).AsMilliseconds(false), 50u);
        for (size_t i = 1; i < m_times.size(); ++i)
            EXPECT_GE((m_times[i] - m_times[i - 1]).AsMilliseconds(false), 45u);
    }

    // The run that found the cache empty (due 50 ms after the last eviction;
    // allow for a loaded machine) ended the pruning for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cache.Add("late", 9);
    // Three intervals pass; a pruner still alive would have evicted "late".
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(cache.GetCount(), 1u);
}

} // namespace

namespace
{

// A cache whose own part takes longer to build than one prune interval, with
// its own pruner.
class SlowlyBuiltCache : public Cache
{
public:
    SlowlyBuiltCache()
        : Cache(10, Ms(2), nullptr, &CountSize<int>)
    {
        // Fifteen prune intervals long, so a pruner already started would meet the empty cache
        // before construction ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Stops the pruner before this part of the object goes.
    ~SlowlyBuiltCache() override { StopPruner(); }

    void Pruner() override
    {
        // Counted before the base call evicts, so a test that sees the cache empty also sees this
        // run.
        ++derivedRuns;
        Cache::Pruner();
    }

    // Written on the pruner's thread and read by the test, hence atomic.
    std::atomic<int> derivedRuns{0};
};

TEST_F(CacheTest, PrunerStartsOnlyOnceTheDerivedCacheIsWhole)
{
    // A pruner started while the derived part is still being built runs the
    // base pruner on the empty cache, which ends the pruning for good.
    SlowlyBuiltCache cache;
    Watch(cache);
    cache.Add("a", 1);
    const YPrecise deadline = YPrecise::Now() + YDuration(Zyn::Time::PRECISION_SECOND, 5);
    while (!cache.IsEmpty() && YPrecise::Now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(cache.IsEmpty());
    EXPECT_GE(cache.derivedRuns.load(), 1);
    EXPECT_EQ(Evicted(), (std::vector<std::pair<std::string, int>>{{"a", 1}}));
}

} // namespace
