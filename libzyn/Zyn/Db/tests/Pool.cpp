/*
 * Checks how an SQLite database instance lends its connections to threads and takes them back.
 * GetConnection hands out a scope object: scopes taken on the same thread share one connection,
 * other threads get different ones, and the connection goes back to the pool when the last scope
 * on it ends. The tests end scopes in a chosen order, by block or by resetting a pointer, then
 * compare raw connection pointers and the free and used counts. Later tests cover retired
 * connections, object lifetimes, the statement limit, and when functions and collations may be
 * registered.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Db/InstanceRegistry.h"
#include "Zyn/String/IComparator.h"
#include "Zyn/Db/tests/DbTestSupport.h"

#include "ZynTest/ExpectYError.h"

using Zyn::Db::YConnectionBase;
using Zyn::Db::YInstanceBase;
using Zyn::Db::SQLite::YInstance;

namespace
{

class PoolTest : public ZynDbTest::DbTest
{
};

// Blocks each thread until all of them have arrived.
class Barrier
{
public:
    // The count must be the exact number of arriving threads. With fewer arrivals all of them wait
    // for good, and one arrival too many would wrap the unsigned count and wait as well.
    explicit Barrier(unsigned int count)
        : m_count(count)
    {
    }
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count changes and is tested under the mutex, so exactly one thread, the last, sees
        // zero and wakes the rest. The predicate sends a waiter back to sleep if it wakes too
        // early.
        if (--m_count == 0)
            m_done.notify_all();
        else
            m_done.wait(lock, [this]() { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    unsigned int m_count;
};

TEST_F(PoolTest, NestedLeasesShareOneConnectionThatReturnsWithTheLastScope)
{
    auto instance = boost::make_shared<YInstance>(Path());
    YConnectionBase* first = nullptr;
    {
        // The scopes sit behind pointers so that the outer one can end before the inner one, which
        // nested blocks could not do.
        std::unique_ptr<YInstanceBase::ConnectionScope> outer(
            new YInstanceBase::ConnectionScope(instance->GetConnection()));
        first = outer->GetConnection().get();
        std::unique_ptr<YInstanceBase::ConnectionScope> inner(
            new YInstanceBase::ConnectionScope(instance->GetConnection()));
        EXPECT_EQ(inner->GetConnection().get(), first);
        EXPECT_EQ(instance->GetCurrentConnection(), first);
        EXPECT_EQ(instance->GetUsedConnectionCount(), 1u);

        // The outer scope ends first: the lease goes on until the inner one ends.
        outer.reset();
        EXPECT_EQ(instance->GetCurrentConnection(), first);
        EXPECT_EQ(instance->GetFreeConnectionCount(), 0u);
        inner.reset();
        EXPECT_EQ(instance->GetUsedConnectionCount(), 0u);
        EXPECT_EQ(instance->GetFreeConnectionCount(), 1u);
    }
    // With no scope left on this thread there is no current connection, and asking for one is an
    // error, not a null result.
    const ZynTest::CaughtError e =
        ZynTest::ExpectYError([&]() { instance->GetCurrentConnection(); });
    EXPECT_EQ(e.code, 66u);
    EXPECT_EQ(e.info, "No connection created to db, call perform");

    // The returned connection is the one the next lease gets.
    auto again = instance->GetConnection();
    EXPECT_EQ(again.GetConnection().get(), first);
}

TEST_F(PoolTest, ConcurrentLeasesGetDistinctConnectionsAndReturnedOnesAreReusedOldestFirst)
{
    auto instance = boost::make_shared<YInstance>(Path());
    std::atomic<unsigned int> created(0);
    auto slot = instance->m_connectionCreated.Connect([&created](YConnectionBase*) { ++created; });

    const unsigned int threads = 4;
    // Without the barrier a fast thread could return its connection before a slow one asks, and
    // the pool would lend it again: fewer than four would then be created.
    Barrier holding(threads);
    std::mutex mutex;
    std::vector<YConnectionBase*> leased;
    std::vector<std::thread> workers;
    for (unsigned int i = 0; i < threads; ++i)
    {
        workers.emplace_back([&]() {
            auto scope = instance->GetConnection();
            {
                // The lock is let go before the barrier. A thread waiting there with the mutex
                // held would keep the others from ever arriving.
                std::lock_guard<std::mutex> lock(mutex);
                leased.push_back(scope.GetConnection().get());
            }
            // Every thread holds its lease at the same moment.
            holding.Arrive();
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    EXPECT_EQ(std::set<YConnectionBase*>(leased.begin(), leased.end()).size(), threads);
    EXPECT_EQ(created.load(), threads);
    EXPECT_EQ(instance->GetFreeConnectionCount(), threads);
}

TEST_F(PoolTest, TheConnectionIdleLongestIsReusedFirst)
{
    auto instance = boost::make_shared<YInstance>(Path());
    // Returned connections go to the front and leases take from the back, so
    // the connection idle longest is reused first.
    YConnectionBase* firstReturned = nullptr;
    {
        std::unique_ptr<YInstanceBase::ConnectionScope> a;
        std::unique_ptr<YInstanceBase::ConnectionScope> b;
        // Leases on one thread share a connection, so a second thread runs inside the first to get
        // two. The inner lease b goes back first and a after it: the pool then reads a, b from
        // front to back, and the next lease takes b.
        std::thread([&]() {
            a.reset(new YInstanceBase::ConnectionScope(instance->GetConnection()));
            std::thread([&]() {
                b.reset(new YInstanceBase::ConnectionScope(instance->GetConnection()));
                firstReturned = b->GetConnection().get();
                b.reset();
            }).join();
            a.reset();
        }).join();
    }
    std::thread([&]() {
        auto scope = instance->GetConnection();
        EXPECT_EQ(scope.GetConnection().get(), firstReturned);
    }).join();
    // Still two: the third thread borrowed an idle connection and gave it back, and no new one was
    // made.
    EXPECT_EQ(instance->GetFreeConnectionCount(), 2u);
}

TEST_F(PoolTest, ResetRetiresLeasedConnectionsWhenTheyComeBack)
{
    auto instance = boost::make_shared<YInstance>(Path());
    boost::weak_ptr<YConnectionBase> retired;
    {
        auto scope = instance->GetConnection();
        retired = scope.GetConnection();
        // The connection is out on lease at this point, so the reset marks it and leaves it open;
        // it is destroyed when the scope ends.
        instance->ResetConnections();
        EXPECT_TRUE(scope.GetConnection()->IsMarkedForDeletion());
        // It keeps serving its holder.
        scope.GetConnection()->Exec("CREATE TABLE t(x);");
        EXPECT_FALSE(retired.expired());
    }
    // Back from its holder, the retired connection is gone, not pooled.
    EXPECT_TRUE(retired.expired());
    EXPECT_EQ(instance->GetFreeConnectionCount(), 0u);
    EXPECT_EQ(instance->GetUsedConnectionCount(), 0u);
    auto scope = instance->GetConnection();
    EXPECT_FALSE(scope.GetConnection()->IsMarkedForDeletion());
}

TEST_F(PoolTest, LeasesOnTwoInstancesAreIndependent)
{
    auto one = boost::make_shared<YInstance>(Path());
    auto two =
        boost::make_shared<YInstance>(Zyn::File::YPath(Zyn::YString((*m_directory / "two.db"))));
    auto a = one->GetConnection();
    // This thread already holds a lease on the first instance, which must not count for the
    // second: the current connection is tracked per instance.
    EXPECT_FALSE(two->HasCurrentConnection());
    auto b = two->GetConnection();
    EXPECT_NE(a.GetConnection().get(), b.GetConnection().get());
    EXPECT_EQ(one->GetCurrentConnection(), a.GetConnection().get());
    EXPECT_EQ(two->GetCurrentConnection(), b.GetConnection().get());
}

TEST_F(PoolTest, ALeaseKeepsItsInstanceAlive)
{
    auto instance = boost::make_shared<YInstance>(Path());
    boost::weak_ptr<YInstance> watch(instance);
    {
        auto scope = instance->GetConnection();
        // Drops the test's own reference; from here the scope keeps the instance alive, and its
        // end destroys it.
        instance.reset();
        EXPECT_FALSE(watch.expired());
        scope.GetConnection()->Exec("CREATE TABLE kept(x);");
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(Sqlite("SELECT name FROM sqlite_master;"), "kept\n");
}

TEST_F(PoolTest, InstancesAreRegisteredForTheirLifetime)
{
    auto count = []() {
        unsigned int n = 0;
        Zyn::Db::IterateInstances([&n](YInstanceBase*) { ++n; });
        return n;
    };
    // Counts are compared with this baseline, so instances that already exist do not disturb the
    // result.
    const unsigned int before = count();
    {
        auto instance = boost::make_shared<YInstance>(Path());
        EXPECT_EQ(count(), before + 1);
    }
    EXPECT_EQ(count(), before);
}

TEST_F(PoolTest, MaxCachedStatementsAppliesToExistingConnectionsOnly)
{
    auto instance = boost::make_shared<YInstance>(Path());
    {
        auto scope = instance->GetConnection();
        // The limit goes to connections that exist at the time of the call and is not remembered
        // for later ones. The scope stays open below, so the second thread finds nothing idle and
        // must get a new connection.
        instance->SetMaxCachedStatements(5);
        EXPECT_EQ(scope.GetConnection()->GetMaxCachedStatements(), 5u);
        // A second thread needs a new connection: it gets the default.
        std::thread([&]() {
            auto other = instance->GetConnection();
            EXPECT_EQ(other.GetConnection()->GetMaxCachedStatements(), 100u);
        }).join();
    }
}

// A function that every connection made after its registration knows.
void Twice(sqlite3_context* context, int, sqlite3_value** values)
{
    // Reads the first argument without checking the count, which holds because the function is
    // registered with one argument. For 21 the result is 42.
    sqlite3_result_int64(context, 2 * Zyn::Db::SQLite::YDb::GetValueInt64(values[0]));
}

TEST_F(PoolTest, RegisteredFunctionsReachEveryNewConnection)
{
    auto instance = boost::make_shared<YInstance>(Path());
    Zyn::Db::SQLite::YDb db(instance, "");
    db.Initialize();
    {
        auto scope = instance->GetConnection();
        // The holder of a lease may not register: it would wait for itself.
        const auto refused = ZynTest::CatchYError(
            [&]() { instance->RegisterFunction("twice", 1, &Twice, nullptr); });
        EXPECT_EQ(refused.code, 58u);
        // Another thread may, meanwhile.
        std::thread other([&]() { instance->RegisterFunction("twice", 1, &Twice, nullptr); });
        // The join returns while the lease is still open: a registration from another thread does
        // not wait for it to end.
        other.join();
        // The connection leased during the registration does not know it...
        EXPECT_EQ(ZynTest::CatchYError([&]() { db.ExecQuery("SELECT twice(21)"); }).code, 155u);
    }
    // ...and is not handed out again; the next one knows it.
    EXPECT_EQ(ZynDbTest::Numbers(db, "SELECT twice(21)"), std::vector<unsigned long long>{42});
}

// Inside a unit of work a registration is refused at once instead of waiting
// for the unit to end.
TEST_F(PoolTest, RegistrationInsideAUnitOfWorkIsRefused)
{
    auto instance = boost::make_shared<YInstance>(Path());
    Zyn::Db::SQLite::YDb db(instance, "");
    db.Initialize();
    std::vector<unsigned int> codes;
    db.Perform(
        [&]() {
            codes.push_back(ZynTest::CatchYError([&]() {
                                instance->RegisterFunction("twice", 1, &Twice, nullptr);
                            }).code);
            codes.push_back(ZynTest::CatchYError([&]() {
                                instance->RegisterCollation(
                                    "none", boost::shared_ptr<Zyn::String::IComparator>());
                            }).code);
        },
        Zyn::Db::DEFERRED);
    // Two entries of 58 show that both calls were refused and that the first refusal did not end
    // the unit.
    EXPECT_EQ(codes, (std::vector<unsigned int>{58u, 58u}));
}

} // namespace
