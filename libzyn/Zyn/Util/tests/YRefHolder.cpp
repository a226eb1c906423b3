/*
 * Checks when a YRefHolder hands its reference to the release function: on Reset, Clear, move
 * assignment and destruction. CountRelease tallies the releases per address in g_released, and a
 * holder leaves an inner scope before the whole map is compared, so a missing, a doubled and a
 * stray release all make the comparison fail. The map is shared by the tests, so the fixture has
 * to empty it before each one. The last test counts through a function object instead of the map.
 */
#include "Zyn/Util/YRefHolder.h"

#include <boost/function.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/ExpectYError.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <utility>

namespace
{

// Resources are plain ints; the release function counts how often each one
// was given back so that double and missing releases both show.
std::map<int*, int> g_released;

void CountRelease(int* ref)
{
    // A missing key starts at 0, so the first release makes it 1. A release of null would leave an
    // entry too, which is why an empty map proves that nothing was called.
    ++g_released[ref];
}

using Holder = Zyn::Util::YRefHolder<int*>;

class YRefHolderTest : public ::testing::Test
{
protected:
    void SetUp() override { g_released.clear(); }
    int m_a = 1;
    int m_b = 2;
};

TEST_F(YRefHolderTest, EmptyHolderReleasesNothing)
{
    {
        Holder holder(&CountRelease);
        EXPECT_EQ(holder.Get(), nullptr);
        EXPECT_FALSE(holder.IsOwned());
        holder.Clear();
    }
    EXPECT_TRUE(g_released.empty());
}

TEST_F(YRefHolderTest, OwnedReferenceReleasedOnceOnDestruction)
{
    {
        Holder holder(&m_a, &CountRelease);
        EXPECT_EQ(holder.Get(), &m_a);
        EXPECT_TRUE(holder.IsOwned());
    }
    EXPECT_EQ(g_released, (std::map<int*, int>{{&m_a, 1}}));
}

TEST_F(YRefHolderTest, ReplacingOwnedReleasesFirstExactlyOnce)
{
    {
        Holder holder(&m_a, &CountRelease);
        // Ownership of b passes with the flag true. Comparing the map inside the scope shows that
        // a goes at this call and not at destruction.
        holder.Reset(&m_b, true);
        EXPECT_EQ(g_released, (std::map<int*, int>{{&m_a, 1}}));
        EXPECT_EQ(holder.Get(), &m_b);
    }
    EXPECT_EQ(g_released, (std::map<int*, int>{{&m_a, 1}, {&m_b, 1}}));
}

TEST_F(YRefHolderTest, ReferenceFromGetFunctionIsNeverReleased)
{
    {
        Holder holder(&m_a, &CountRelease);
        holder.Reset(&m_b, false); // releases the owned a, borrows b
        EXPECT_FALSE(holder.IsOwned());
        // The address is the one released before, but now it is borrowed: a count still at 1 shows
        // that the flag decides, not the address.
        holder.Reset(&m_a, false); // b is borrowed: nothing released
    }
    EXPECT_EQ(g_released, (std::map<int*, int>{{&m_a, 1}}));
}

TEST_F(YRefHolderTest, ClearReleasesOnceAndKeepsOwnershipFlag)
{
    {
        Holder holder(&m_a, &CountRelease);
        holder.Clear();
        EXPECT_EQ(holder.Get(), nullptr);
        EXPECT_TRUE(holder.IsOwned());
        // The flag is still true while the reference is null, so neither this call nor the
        // destructor may add to the count.
        holder.Clear();
    }
    EXPECT_EQ(g_released, (std::map<int*, int>{{&m_a, 1}}));
}

TEST_F(YRefHolderTest, OwnershipFlagChangesWithoutReleasing)
{
    {
        Holder holder(&m_a, &CountRelease);
        // Going through a const reference makes the test compile only while both flag functions
        // are const members.
        const Holder& constHolder = holder;
        constHolder.ReleaseOwnership();
        EXPECT_FALSE(holder.IsOwned());
        EXPECT_TRUE(g_released.empty());
        // Without taking ownership back, the destructor would skip a and the final map would be
        // empty.
        constHolder.TakeOwnership();
    }
    EXPECT_EQ(g_released, (std::map<int*, int>{{&m_a, 1}}));
}

TEST_F(YRefHolderTest, ReleasedWhenAnExceptionLeavesTheScope)
{
    auto work = [this]() {
        Holder first(&m_a, &CountRelease);
        Holder second(&CountRelease);
        second.Reset(&m_b, true);
        throw std::runtime_error("query failed");
    };
    EXPECT_THROW(work(), std::runtime_error);
    EXPECT_EQ(g_released, (std::map<int*, int>{{&m_a, 1}, {&m_b, 1}}));
}

TEST_F(YRefHolderTest, HolderWithoutReleaseFunctionIsRefused)
{
    using Release = void (*)(int*);
    const auto expectRefused = [](const ZynTest::CaughtError& caught) {
        EXPECT_TRUE(caught.raised);
        EXPECT_EQ(caught.code, Zyn::ZYNERR_INVALID_PARAM);
    };
    // Refused when made, not when the reference is released later.
    expectRefused(ZynTest::CatchYError([]() {
        Holder holder(static_cast<Release>(nullptr));
        // Reached only if the constructor accepted the null function; the address is a non-null
        // marker that is not dereferenced here.
        holder.Reset(reinterpret_cast<int*>(0x10), true);
    }));
    expectRefused(ZynTest::CatchYError([this]() { Holder holder(&m_a, nullptr); }));
    expectRefused(ZynTest::CatchYError(
        [this]() { Zyn::Util::YRefHolder<int*, boost::function<void(int*)>> holder(&m_a, {}); }));
    EXPECT_TRUE(g_released.empty());
}

TEST_F(YRefHolderTest, MoveHandsOverOwnership)
{
    {
        Holder source(&m_a, &CountRelease);
        Holder target(std::move(source));
        EXPECT_EQ(source.Get(), nullptr);
        EXPECT_FALSE(source.IsOwned());
        EXPECT_TRUE(target.IsOwned());

        Holder other(&m_b, &CountRelease);
        // The moved-from holders also end at the brace below; a count of 1 for a shows that they
        // release nothing.
        other = std::move(target); // b released, a taken over
        EXPECT_EQ(g_released, (std::map<int*, int>{{&m_b, 1}}));
        EXPECT_EQ(other.Get(), &m_a);
    }
    EXPECT_EQ(g_released, (std::map<int*, int>{{&m_a, 1}, {&m_b, 1}}));
}

// A function object with state works as the release function as well.
struct Counter
{
    // A pointer, so that copies of the function object add to the same tally in the test's local
    // variable.
    int* count;
    void operator()(int*) const { ++*count; }
};

TEST_F(YRefHolderTest, FunctionObjectAsReleaseFunction)
{
    int count = 0;
    {
        Zyn::Util::YRefHolder<int*, Counter> holder(&m_a, Counter{&count});
        holder.Reset(&m_b, true);
    }
    // One call comes from Reset replacing a, the other from the destructor giving back b.
    EXPECT_EQ(count, 2);
}

} // namespace
