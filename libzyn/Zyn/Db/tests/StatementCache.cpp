/*
 * Exercises the statement cache of a SQLite connection: reuse, least-recently-used eviction,
 * capacity changes, the timed pruner, reopening and eviction from other threads. A test takes a
 * connection from an instance, prepares texts, and judges the result by statement addresses, by
 * the connection's cached count and by the library's hit and count statistics. Those statistics
 * are not reset here, so they are compared with an earlier reading and not with fixed numbers. A
 * statement becomes reusable only once the pointer to it is dropped, which is why most calls let
 * the returned pointer go at once.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Db/tests/DbTestSupport.h"
#include "Zyn/Stats/Stats.h"

#include "ZynTest/Durations.h"

using Zyn::Db::YConnectionBase;
using Zyn::Db::YStatementBase;
using Zyn::Db::SQLite::YInstance;
using StatementPtr = boost::shared_ptr<YStatementBase>;

namespace
{

class StatementCacheTest : public ZynDbTest::DbTest
{
protected:
    unsigned long long Hits() const { return Zyn::Stats::Get(Zyn::Stats::db_statement_cache_hits); }
    unsigned long long Added() const
    {
        // The value falls as well as rises: closing a connection with one cached statement lowers
        // it by 1. It is the number of statements cached now, not a running total.
        return Zyn::Stats::Get(Zyn::Stats::db_statement_cache_count);
    }
    // Prepares sql and hands the statement back at once; true on a cache hit.
    bool PrepareAndRelease(YConnectionBase& connection, const char* sql)
    {
        const unsigned long long before = Hits();
        // The returned pointer is a temporary that dies at the end of this statement, so the text
        // is free for reuse by the next call. A hit on another thread between the two readings
        // would spoil the result, so call this only while no other thread prepares statements.
        connection.PrepareStatement(sql);
        return Hits() == before + 1;
    }
};

TEST_F(StatementCacheTest, AReleasedStatementIsReusedAndTextsAreKeyedExactly)
{
    auto instance = boost::make_shared<YInstance>(Path());
    auto scope = instance->GetConnection();
    YConnectionBase& connection = *scope.GetConnection();

    const unsigned long long added = Added();
    const unsigned long long hits = Hits();
    // The shared pointer is gone by the semicolon; the raw address is kept for comparison only.
    // The cache still owns the statement, so a new one cannot turn up at the same address by
    // chance.
    YStatementBase* first = connection.PrepareStatement("SELECT 1").get();
    YStatementBase* second = connection.PrepareStatement("SELECT 1").get();
    EXPECT_EQ(first, second);
    EXPECT_EQ(Added(), added + 1);
    EXPECT_EQ(Hits(), hits + 1);

    // Case and white space count.
    EXPECT_FALSE(PrepareAndRelease(connection, "select 1"));
    EXPECT_FALSE(PrepareAndRelease(connection, "SELECT  1"));
    EXPECT_EQ(connection.GetCachedStatementCount(), 3u);

    // Another connection compiles its own.
    std::thread([&]() {
        // The lease is taken on a new thread because the calling thread already holds the first
        // connection. That connection still caches its statement, so the two addresses can be told
        // apart.
        auto other = instance->GetConnection();
        EXPECT_NE(other.GetConnection()->PrepareStatement("SELECT 1").get(), first);
    }).join();
}

TEST_F(StatementCacheTest, AStatementInUseIsNeverHandedOutTwice)
{
    auto instance = boost::make_shared<YInstance>(Path());
    auto scope = instance->GetConnection();
    YConnectionBase& connection = *scope.GetConnection();

    StatementPtr held = connection.PrepareStatement("SELECT 1");
    // The first statement is still held, so the same text has to be compiled again. Only one of
    // the two is cached, hence the count of 1 below.
    StatementPtr other = connection.PrepareStatement("SELECT 1");
    EXPECT_NE(held.get(), other.get());
    EXPECT_EQ(connection.GetCachedStatementCount(), 1u);
    YStatementBase* cached = held.get();
    held.reset();
    other.reset();
    // With both released, the next request gets the one that was cached first, not the extra one.
    EXPECT_EQ(connection.PrepareStatement("SELECT 1").get(), cached);
}

TEST_F(StatementCacheTest, KeepsTheLeastRecentlyUsedOrder)
{
    auto instance = boost::make_shared<YInstance>(Path());
    auto scope = instance->GetConnection();
    YConnectionBase& connection = *scope.GetConnection();
    connection.SetMaxCachedStatements(2);

    EXPECT_FALSE(PrepareAndRelease(connection, "SELECT 'A'"));
    EXPECT_FALSE(PrepareAndRelease(connection, "SELECT 'B'"));
    // This hit makes A the more recent of the two, so C pushes out B. Without it A would be the
    // oldest and would go instead.
    EXPECT_TRUE(PrepareAndRelease(connection, "SELECT 'A'"));
    EXPECT_FALSE(PrepareAndRelease(connection, "SELECT 'C'"));
    EXPECT_EQ(connection.GetCachedStatementCount(), 2u);
    // A and C stayed; B went. Checking C first keeps A the older of the two.
    EXPECT_TRUE(PrepareAndRelease(connection, "SELECT 'C'"));
    EXPECT_TRUE(PrepareAndRelease(connection, "SELECT 'A'"));
    // B has to be tried last: its miss compiles and caches it again, which pushes out one of the
    // two statements checked above.
    EXPECT_FALSE(PrepareAndRelease(connection, "SELECT 'B'"));
}

TEST_F(StatementCacheTest, ShrinkingTheCapacityKeepsTheMostRecent)
{
    auto instance = boost::make_shared<YInstance>(Path());
    auto scope = instance->GetConnection();
    YConnectionBase& connection = *scope.GetConnection();
    const char* texts[] = {"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4", "SELECT 5"};
    for (const char* text : texts)
        PrepareAndRelease(connection, text);

    connection.SetMaxCachedStatements(3);
    // Setting a capacity leaves at most one statement fewer than the number given: 3 keeps 2, here
    // the texts 5 and 4.
    EXPECT_EQ(connection.GetCachedStatementCount(), 2u);
    EXPECT_TRUE(PrepareAndRelease(connection, "SELECT 5"));
    EXPECT_TRUE(PrepareAndRelease(connection, "SELECT 4"));

    connection.SetMaxCachedStatements(0);
    EXPECT_EQ(connection.GetCachedStatementCount(), 0u);
    EXPECT_FALSE(PrepareAndRelease(connection, "SELECT 1"));
    // A capacity of 0 empties the cache but does not turn it off: the next text prepared is still
    // cached, so the count is 1.
    EXPECT_EQ(connection.GetCachedStatementCount(), 1u);
}

TEST_F(StatementCacheTest, AnEvictedStatementStaysUsableByItsHolder)
{
    auto instance = boost::make_shared<YInstance>(Path());
    Zyn::Db::SQLite::YDb db(instance, "");
    db.Initialize();
    auto scope = instance->GetConnection();
    scope.GetConnection()->SetMaxCachedStatements(1);
    // The query takes its statement before the eviction and steps it afterwards, so the result 7
    // shows that leaving the cache does not finalize a statement somebody holds.
    std::unique_ptr<Zyn::Db::YQueryBase> query = db.AllocateQuery("SELECT 7");
    PrepareAndRelease(*scope.GetConnection(), "SELECT 8"); // evicts "SELECT 7"
    query->Step();
    EXPECT_EQ(query->GetUint32(0), 7u);
}

TEST_F(StatementCacheTest, ThePrunerEvictsOnSchedule)
{
    auto instance = boost::make_shared<YInstance>(Path());
    instance->SetStatementPruneInterval(ZynTest::Ms(250));
    auto scope = instance->GetConnection();
    YConnectionBase& connection = *scope.GetConnection();
    PrepareAndRelease(connection, "SELECT 1");
    PrepareAndRelease(connection, "SELECT 2");
    PrepareAndRelease(connection, "SELECT 3");
    // At least 1 and not exactly 3, because on a slow machine the pruner may already have run.
    EXPECT_GE(connection.GetCachedStatementCount(), 1u);

    // The wait polls and ends as soon as the cache is empty; the 20 seconds only bound a failing
    // run. The check after the loop tells the two ways out apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connection.GetCachedStatementCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(connection.GetCachedStatementCount(), 0u);
}

TEST_F(StatementCacheTest, ReopeningCompilesEveryTextAgain)
{
    auto instance = boost::make_shared<YInstance>(Path());
    auto scope = instance->GetConnection();
    YConnectionBase& connection = *scope.GetConnection();
    PrepareAndRelease(connection, "SELECT 1");
    const unsigned long long added = Added();
    connection.Deinitialize();
    // Closing drops the one cached statement from the count, so the text prepared after Initialize
    // has to miss.
    EXPECT_EQ(Added(), added - 1);
    connection.Initialize();
    EXPECT_FALSE(PrepareAndRelease(connection, "SELECT 1"));
}

// One thread runs queries of a few texts on its connection, two at a time
// of the same text (the second gets a statement of its own), while two other
// threads keep changing the capacity between 0 and 3 and the pruner evicts
// every millisecond (until it finds the cache empty): every result is the one
// its text and bindings ask for, and the count of cached statements stays
// true.
TEST_F(StatementCacheTest, QueriesStayRightWhileOtherThreadsEvict)
{
    auto instance = boost::make_shared<YInstance>(Path());
    instance->SetStatementPruneInterval(ZynTest::Ms(1));
    instance->SetMaxCachedStatements(3);
    Zyn::Db::SQLite::YDb db(instance, "");
    db.Initialize();
    const unsigned long long addedBefore = Added();

    auto scope = instance->GetConnection();
    YConnectionBase& connection = *scope.GetConnection();
    std::atomic<bool> stop{false};
    std::vector<std::thread> evictors;
    for (unsigned int t = 0; t < 2; ++t)
        evictors.emplace_back([&instance, &stop, t]() {
            // The threads start at 0 and 1, so they tend to ask for different capacities. Wrapping
            // of n does no harm, as 4 divides the range of unsigned int.
            for (unsigned int n = t; !stop.load(); ++n)
            {
                instance->SetMaxCachedStatements(n % 4);
                std::this_thread::yield();
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int round = 0;
    for (; round < 3000 && std::chrono::steady_clock::now() < deadline; ++round)
    {
        // Seven texts against a capacity of at most 3, so texts keep being evicted and compiled
        // anew. Round 10 gives k = 3 and the text "SELECT 3, ?", with 10 bound in the outer query
        // and 11 in the inner.
        const unsigned int k = static_cast<unsigned int>(round % 7);
        const Zyn::YString sql = "SELECT " + std::to_string(k) + ", ?";
        std::unique_ptr<Zyn::Db::YQueryBase> outer = db.AllocateQuery(sql);
        outer->BindUint32(static_cast<unsigned int>(round));
        outer->Step();
        std::unique_ptr<Zyn::Db::YQueryBase> inner = db.AllocateQuery(sql);
        inner->BindUint32(static_cast<unsigned int>(round + 1));
        inner->Step();
        // The outer row is read only after the inner query was bound and stepped. If both shared
        // one statement, the outer would show round + 1 here.
        ASSERT_EQ(outer->GetUint32(0), k) << "round " << round;
        ASSERT_EQ(outer->GetUint32(1), static_cast<unsigned int>(round)) << "round " << round;
        ASSERT_EQ(inner->GetUint32(0), k) << "round " << round;
        ASSERT_EQ(inner->GetUint32(1), static_cast<unsigned int>(round + 1)) << "round " << round;
    }
    stop.store(true);
    for (std::thread& evictor : evictors)
        evictor.join();
    // The loop may end on its deadline; this makes sure that enough rounds ran for the test to
    // mean something.
    EXPECT_GE(round, 100);
    instance->SetMaxCachedStatements(3);
    EXPECT_LE(connection.GetCachedStatementCount(), 2u);
    // The difference is unsigned, so a statement subtracted twice would show as a huge number, and
    // one never subtracted as a surplus.
    EXPECT_EQ(Added() - addedBefore, connection.GetCachedStatementCount());
}

} // namespace
