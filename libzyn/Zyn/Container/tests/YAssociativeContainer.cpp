/*
 * Exercises the associative containers over an ordered set, a hash set and a map: what adding,
 * finding, removing and walking return, and which signals they raise. Counts subscribes to a
 * container's three signals, so a test creates it after the setup additions that should not be
 * counted. A returned iterator keeps the container locked while it lives, and the locking test has
 * to release it before joining a thread that wants the same container.
 */
#include "Zyn/Container/YMap.h"
#include "Zyn/Container/YSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace
{

// Tallies signals from the moment it is built. The slots capture this, so the object must stay
// where it was constructed. Plain ints are enough because the tests using it change their
// container from one thread.
struct Counts
{
    int adds = 0;
    int removes = 0;
    int changes = 0;
    // Keeps the connections as long as the counters their slots write to.
    std::vector<boost::shared_ptr<Zyn::Signal::YConnection>> keep;

    template <typename Container>
    explicit Counts(Container& container)
    {
        keep.push_back(container.GetAddSignal().Connect([this] { ++adds; }));
        keep.push_back(container.GetRemoveSignal().Connect([this] { ++removes; }));
        keep.push_back(container.GetChangeSignal().Connect([this] { ++changes; }));
    }
};

TEST(YSetTest, AddOfPresentElementStillNotifies)
{
    Zyn::Container::YSet<int> set;
    Counts counts(set);
    {
        auto it = set.Add(5);
        EXPECT_EQ(*it, 5);
    }
    {
        // The second Add stores nothing, yet returns the element already there and emits both
        // signals again, so size stays 1 while adds and changes reach 2.
        auto it = set.Add(5);
        EXPECT_EQ(*it, 5);
        EXPECT_NE(it, set.End());
    }
    EXPECT_EQ(set.GetSize(), 1u);
    EXPECT_EQ(counts.adds, 2);
    EXPECT_EQ(counts.changes, 2);
}

TEST(YSetTest, FindExistsAndRemove)
{
    Zyn::Container::YSet<std::string> set;
    for (const char* s : {"b", "a", "c"})
        set.Add(s);
    EXPECT_EQ(set.GetAll(), (std::vector<std::string>{"a", "b", "c"}));
    Counts counts(set);

    EXPECT_EQ(*set.Find("b"), "b");
    EXPECT_EQ(set.Find("zz"), set.End());
    EXPECT_TRUE(set.Exists("c"));
    EXPECT_FALSE(set.Exists("d"));

    // A failed removal is silent; the successful one below emits remove and change once each.
    EXPECT_FALSE(set.Remove("d"));
    EXPECT_EQ(counts.changes, 0);
    EXPECT_TRUE(set.Remove("b"));
    EXPECT_EQ(counts.removes, 1);
    EXPECT_EQ(counts.changes, 1);
    EXPECT_EQ(set.GetAll(), (std::vector<std::string>{"a", "c"}));
}

// Find walks with equality, so with an ordering that is coarser than
// equality it finds the element that is equal, not merely equivalent.
TEST(YSetTest, FindUsesEqualityNotTheOrdering)
{
    // "ab" and "xy" both have size 2, so neither orders before the other, although == tells them
    // apart.
    struct ByLength
    {
        bool operator()(const std::string& a, const std::string& b) const
        {
            return a.size() < b.size();
        }
    };
    Zyn::Container::YSet<std::string, ByLength> set;
    set.Add("ab");
    EXPECT_FALSE(set.Exists("xy"));
    EXPECT_TRUE(set.Exists("ab"));
    // Remove uses the set's own lookup: an equivalent element is removed.
    EXPECT_TRUE(set.Remove("xy"));
}

TEST(YSetTest, UnorderedSetInstance)
{
    Zyn::Container::YAssociativeContainer<int, std::unordered_set<int>> set;
    set.Add(1);
    set.Add(2);
    EXPECT_TRUE(set.Exists(2));
    EXPECT_TRUE(set.Remove(2));
    EXPECT_FALSE(set.Exists(2));
}

TEST(YSetTest, IteratorFromAddKeepsOtherThreadsOut)
{
    Zyn::Container::YSet<int> set;
    std::atomic<bool> done{false};
    std::thread other;
    {
        auto it = set.Add(1);
        other = std::thread([&] {
            set.Add(2);
            done = true;
        });
        // Gives the other thread time to reach its Add and block there. A thread that starts late
        // also leaves done false, so slowness cannot fail the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done.load());
        // Has to come before the join: the other thread needs the lock this iterator holds, and
        // joining first would deadlock.
        it.Release();
        other.join();
    }
    EXPECT_TRUE(done.load());
    EXPECT_EQ(set.GetSize(), 2u);
}

TEST(YSetTest, WalkFromBeginToEndUnderLock)
{
    Zyn::Container::YSet<int> registry;
    for (int v : {3, 1, 2})
        registry.Add(v);
    std::vector<int> seen;
    for (auto it = registry.Begin(), end = registry.End(); it != end; ++it)
        seen.push_back(*it);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(YMapTest, InsertReplacesPresentKeyWithoutNotification)
{
    Zyn::Container::YMap<std::string, int> map;
    Counts counts(map);
    {
        auto it = map.Insert("a", 1);
        EXPECT_EQ(it->first, "a");
        EXPECT_EQ(it->second, 1);
    }
    EXPECT_EQ(counts.adds, 1);
    {
        // Unlike a set's repeated Add, this overwrites 1 with 2 and emits nothing, so adds and
        // changes both stay at 1.
        auto it = map.Insert("a", 2);
        EXPECT_EQ(it->second, 2);
    }
    EXPECT_EQ(counts.adds, 1);
    EXPECT_EQ(counts.changes, 1);
    int value = 3;
    map.Insert("b", std::move(value));
    EXPECT_EQ(map.GetSize(), 2u);
    EXPECT_EQ(map.Find("a")->second, 2);
    EXPECT_EQ(map.Find("zz"), map.End());
    EXPECT_TRUE(map.Exists("b"));
}

TEST(YMapTest, RemoveByKey)
{
    Zyn::Container::YMap<std::string, int> map;
    map.Insert("a", 1);
    map.Insert("b", 2);
    Counts counts(map);
    EXPECT_FALSE(map.Remove("c"));
    EXPECT_EQ(counts.changes, 0);
    EXPECT_TRUE(map.Remove("a"));
    EXPECT_EQ(counts.removes, 1);
    EXPECT_FALSE(map.Exists("a"));
    EXPECT_EQ(map.GetSize(), 1u);
}

TEST(YMapTest, IteratorChangesValueInPlace)
{
    Zyn::Container::YMap<std::string, int> map;
    map.Insert("k", 1);
    {
        auto it = map.Find("k");
        // Writes through the iterator into the map's own element, while the iterator still holds
        // the lock.
        it->second = 10;
    }
    const auto& constMap = map;
    EXPECT_EQ(constMap.Find("k")->second, 10);
}

} // namespace
