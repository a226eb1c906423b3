#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Db/tests/DbTestSupport.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/YThread.h"

#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/Durations.h"
#include "ZynTest/ExpectYError.h"

using Zyn::Db::DEFERRED;
using Zyn::Db::EXCLUSIVE;
using Zyn::Db::IDb;
using Zyn::Db::YQueryBase;
using ZynDbTest::Numbers;
using ZynDbTest::RunSql;

namespace
{

class PerformTest : public ZynDbTest::DbTest
{
protected:
    static Zyn::Exception::YError Retry()
    {
        return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                          Zyn::ZYNERR_RETRY, __LINE__, "test", "Retry", "");
    }

    // A second process that holds "BEGIN EXCLUSIVE" on the file until it is
    // told to commit.
    std::unique_ptr<ZynTest::BackgroundProgram> HoldExclusiveLock()
    {
        return ZynDbTest::StartSqlitePeer(m_file,
                                          "c.execute('BEGIN EXCLUSIVE')\n"
                                          "c.execute('INSERT INTO counter VALUES (100)')\n"
                                          "print('locked', flush=True)\n"
                                          "sys.stdin.readline()\n"
                                          "c.execute('COMMIT')\n"
                                          "print('committed', flush=True)\n",
                                          "locked");
    }

    // Tells the lock holder to commit and waits for it to end.
    static void Release(ZynTest::BackgroundProgram& holder)
    {
        holder.WriteLine("commit");
        EXPECT_EQ(holder.ReadLine(), "committed");
        EXPECT_EQ(holder.Wait(), 0);
    }
};

TEST_F(PerformTest, ConcurrentReadModifyWriteUnitsLoseNoUpdate)
{
    auto db = MakeDb("counter");
    RunSql(*db, "CREATE TABLE $table$(n INTEGER); INSERT INTO $table$ VALUES (0);");
    const unsigned long long retries = Zyn::Stats::Get(Zyn::Stats::db_retries);

    const unsigned int threads = 4;
    const unsigned int units = 500;
    std::vector<std::thread> workers;
    for (unsigned int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&db]() {
            for (unsigned int i = 0; i < units; ++i)
            {
                db->Perform(
                    [&db]() {
                        std::unique_ptr<YQueryBase> read = db->ExecQuery("SELECT n FROM $table$");
                        const unsigned long long n = read->GetUint64(0);
                        std::unique_ptr<YQueryBase> write =
                            db->AllocateQuery("UPDATE $table$ SET n = ?");
                        write->BindUint64(n + 1);
                        write->Step();
                    },
                    DEFERRED);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    EXPECT_EQ(Numbers(*db, "SELECT n FROM counter"), std::vector<unsigned long long>{2000});
    // Retries raised in the outermost unit itself are not counted.
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_retries), retries);
    db.reset();
    EXPECT_EQ(Sqlite("SELECT n FROM counter;"), "2000\n");
}

TEST_F(PerformTest, ANestedRetryRestartsTheOutermostUnitAndCountsOnce)
{
    auto db = MakeDb();
    RunSql(*db, "CREATE TABLE t(x INTEGER);");
    const unsigned long long retries = Zyn::Stats::Get(Zyn::Stats::db_retries);
    unsigned int outerRuns = 0;
    unsigned int innerRuns = 0;
    std::vector<Zyn::Db::TransactionType> types;

    const unsigned int result = db->Perform(
        [&]() {
            ++outerRuns;
            types.push_back(db->GetCurrentConnection()->GetCurrentTransaction()->GetType());
            db->ExecQuery("INSERT INTO t VALUES (1)");
            db->Perform(
                [&]() {
                    ++innerRuns;
                    // Inner units join the outer transaction.
                    EXPECT_EQ(db->GetCurrentConnection()->GetTransactionCount(), 2u);
                    if (innerRuns == 1)
                        throw Retry();
                },
                DEFERRED);
            return 42u;
        },
        DEFERRED);

    EXPECT_EQ(result, 42u);
    EXPECT_EQ(outerRuns, 2u);
    EXPECT_EQ(innerRuns, 2u);
    EXPECT_EQ(types, (std::vector<Zyn::Db::TransactionType>{DEFERRED, EXCLUSIVE}));
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_retries), retries + 1);
    // The first attempt's insert was rolled back.
    EXPECT_EQ(Numbers(*db, "SELECT count(*) FROM t"), std::vector<unsigned long long>{1});
}

TEST_F(PerformTest, ErrorsOtherThanRetryEndTheUnitWithItsWorkRolledBack)
{
    auto db = MakeDb();
    RunSql(*db, "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                "CREATE TABLE child(p INTEGER REFERENCES parent(id));"
                "CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES (1);");
    struct Case
    {
        const char* sql;
        unsigned int code;
    };
    const Case cases[] = {
        {"INSERT INTO child VALUES (5)", 87}, // foreign keys are on
        {"INSERT INTO u VALUES (1)", 87},
        {"INSERT INTO nowhere VALUES (1)", 155},
    };
    for (const Case& c : cases)
    {
        unsigned int runs = 0;
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() {
            db->Perform(
                [&]() {
                    ++runs;
                    db->ExecQuery("INSERT INTO parent VALUES (NULL)");
                    db->ExecQuery(c.sql);
                },
                DEFERRED);
        });
        EXPECT_EQ(e.code, c.code) << c.sql;
        EXPECT_EQ(runs, 1u) << c.sql;
    }
    EXPECT_EQ(Numbers(*db, "SELECT count(*) FROM parent"), std::vector<unsigned long long>{0});
}

TEST_F(PerformTest, AFailedCommitLeavesNoOpenTransaction)
{
    auto db = MakeDb();
    RunSql(*db,
           "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
           "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    // The deferred key is checked by COMMIT, which fails.
    const ZynTest::CaughtError e =
        ZynTest::ExpectYError([&]() { RunSql(*db, "INSERT INTO child VALUES (5);"); });
    EXPECT_EQ(e.code, 87u);

    // The same pooled connection comes back outside any transaction...
    auto instance = db->GetBackingInstance();
    {
        auto scope = instance->GetConnection();
        auto* connection = static_cast<Zyn::Db::SQLite::YConnection*>(scope.GetConnection().get());
        EXPECT_EQ(sqlite3_get_autocommit(connection->GetBackingConnection()), 1);
    }
    // ...and holds no lock: another process writes at once (it has no busy
    // timeout, so a held lock would fail it).
    EXPECT_EQ(Sqlite("INSERT INTO parent VALUES (1); SELECT count(*) FROM child;"), "0\n");
}

TEST_F(PerformTest, WaitsForAnotherProcessesLockAndThenSucceeds)
{
    auto db = MakeDb();
    RunSql(*db, "CREATE TABLE counter(n INTEGER);");
    auto holder = HoldExclusiveLock();

    std::atomic<bool> released(false);
    std::atomic<bool> doneAfterRelease(false);
    std::thread worker([&]() {
        RunSql(*db, "INSERT INTO counter VALUES (1);");
        doneAfterRelease = released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    Release(*holder);
    worker.join();
    EXPECT_TRUE(doneAfterRelease);
    EXPECT_EQ(Numbers(*db, "SELECT sum(n) FROM counter"), std::vector<unsigned long long>{101});
}

TEST_F(PerformTest, GivesUpWithDeadlockAfterTheBusyLimit)
{
    auto db = MakeDb();
    RunSql(*db, "CREATE TABLE counter(n INTEGER);");
    db->GetBackingInstance()->SetBusyTimeLimit(ZynTest::Ms(200));
    auto holder = HoldExclusiveLock();

    unsigned int runs = 0;
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() {
        db->Perform(
            [&]() {
                ++runs;
                db->ExecQuery("INSERT INTO counter VALUES (1)");
            },
            DEFERRED);
    });
    EXPECT_EQ(e.code, 89u);
    EXPECT_EQ(e.info, "INSERT INTO counter VALUES (1)");
    EXPECT_EQ(runs, 1u);

    Release(*holder);
    EXPECT_EQ(Numbers(*db, "SELECT sum(n) FROM counter"), std::vector<unsigned long long>{100});
}

TEST_F(PerformTest, AStopRequestEndsAPacedLongQueryWithOperatorCancel)
{
    auto db = MakeDb();
    // One pause of a millisecond every thousand instructions: a statement
    // over a billion rows runs for hours unless it is stopped.
    db->SetPerformanceDispatch(1000, ZynTest::Ms(1));
    std::atomic<bool> started(false);
    std::atomic<unsigned int> code(0);
    Zyn::Thread::YThread thread("long query", [&]() {
        try
        {
            db->Perform(
                [&]() {
                    started = true;
                    db->ExecQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                  "WHERE x < 1000000000) SELECT count(*) FROM c");
                },
                DEFERRED);
        }
        catch (const Zyn::Exception::YError& e)
        {
            code = e.GetCcode();
        }
    });
    thread.Start();
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread.Stop(true);
    EXPECT_EQ(code.load(), 68u);
}

TEST_F(PerformTest, ANestedUnitDoesNotQueueBehindAWaitingWriter)
{
    auto instance = boost::make_shared<Zyn::Db::SQLite::YInstance>(Path());
    Zyn::Db::SQLite::YDb db(instance, "");
    db.Initialize();
    std::atomic<bool> writerStarted(false);
    std::thread writer;
    db.Perform(
        [&]() {
            // A writer of the instance lock queues behind this unit...
            writer = std::thread([&]() {
                writerStarted = true;
                auto lock = instance->GetLock().WriteLock();
            });
            while (!writerStarted)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // ...and a nested unit still runs.
            db.Perform([&]() { db.GetCurrentConnection()->Exec("CREATE TABLE t(x);"); }, DEFERRED);
        },
        DEFERRED);
    writer.join();
}

TEST_F(PerformTest, WithoutAnInstanceItFailsAsNotInitialized)
{
    Zyn::Db::SQLite::YDb db(Path(), "");
    db.Deinitialize();
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { RunSql(db, "SELECT 1"); });
    EXPECT_EQ(e.code, 22u);
    EXPECT_EQ(e.info, "Backing instance not set");
}

} // namespace
