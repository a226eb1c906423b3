/*
 * Exercises Perform on a real SQLite file: lost updates, nested units, retries, locks held by
 * other processes, stop requests and failing statements. The fixture supplies an error that a unit
 * can throw to provoke a retry, and a second process that holds the file's exclusive lock until
 * told to commit. Units count their own runs and record their transaction types, which shows how
 * often and in what mode Perform ran them. The result is then read back through the library with
 * Numbers or from outside with the sqlite3 program. The retry statistic is compared with a value
 * read beforehand, not with zero.
 */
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
    // Thrown by a unit itself, this error provokes a retry without any real lock conflict, so the
    // number of failures is under the test's control.
    static Zyn::Exception::YError Retry()
    {
        return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                          Zyn::ZYNERR_RETRY, __LINE__, "test", "Retry", "");
    }

    // A second process that holds "BEGIN EXCLUSIVE" on the file until it is
    // told to commit.
    std::unique_ptr<ZynTest::BackgroundProgram> HoldExclusiveLock()
    {
        // The table counter must exist already. Waiting for "locked" guarantees that the lock is
        // held on return, and the row 100 becomes visible only with the COMMIT, which is why later
        // sums include 100.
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
        // The answer is printed after the COMMIT, so once it has been read the lock is gone.
        EXPECT_EQ(holder.ReadLine(), "committed");
        EXPECT_EQ(holder.Wait(), 0);
    }
};

TEST_F(PerformTest, ConcurrentReadModifyWriteUnitsLoseNoUpdate)
{
    auto db = MakeDb("counter");
    RunSql(*db, "CREATE TABLE $table$(n INTEGER); INSERT INTO $table$ VALUES (0);");
    // Read after the setup, so that only the units under test can change the difference.
    const unsigned long long retries = Zyn::Stats::Get(Zyn::Stats::db_retries);

    // 4 threads times 500 units, each adding 1, must give 2000. Two units that read the same n and
    // both wrote n + 1 would leave the total short.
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
                        // ExecQuery returns the query already standing on its first row, so the
                        // value is read without a Step. The query is still alive while the update
                        // runs.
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
    // The database object goes first, so that the outside program reads the file after the library
    // has let go of it.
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

    // The first outer run inserts a row, and its inner unit throws. The error passes through the
    // outer body and the whole outer unit starts again, now EXCLUSIVE; the second inner run
    // succeeds and 42 comes back through Perform. Both bodies therefore run twice.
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
    // One retry error left a nested unit, so the statistic rises by exactly one.
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_retries), retries + 1);
    // The first attempt's insert was rolled back.
    EXPECT_EQ(Numbers(*db, "SELECT count(*) FROM t"), std::vector<unsigned long long>{1});
}

// Another process writes between this unit's read and its write: the write
// finds its snapshot stale (SQLITE_BUSY without a wait), the unit is rolled
// back and runs again from its start, now begun EXCLUSIVE, and no update is
// lost. Only a retry handed out by a nested unit is counted.
TEST_F(PerformTest, AStaleSnapshotRetriesTheOutermostUnitAsExclusive)
{
    auto db = MakeDb();
    RunSql(*db, "CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES (0);");
    for (const bool nested : {false, true})
    {
        // The first round leaves 101 behind; both rounds must start from 0 for the same arithmetic
        // to hold.
        RunSql(*db, "UPDATE counter SET n = 0;");
        // Writes 100 on "write"; on "try" attempts the write lock without
        // waiting and reports whether it was free.
        auto peer = ZynDbTest::StartSqlitePeer(
            m_file,
            "w = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)\n"
            "print('ready', flush=True)\n"
            "for line in sys.stdin:\n"
            "    if line.strip() == 'write':\n"
            "        c.execute('UPDATE counter SET n = n + 100')\n"
            "        print('written', flush=True)\n"
            "    else:\n"
            "        try:\n"
            "            w.execute('BEGIN IMMEDIATE')\n"
            "            w.execute('ROLLBACK')\n"
            "            print('free', flush=True)\n"
            "        except sqlite3.OperationalError as e:\n"
            "            print(e, flush=True)\n",
            "ready");
        const unsigned long long retries = Zyn::Stats::Get(Zyn::Stats::db_retries);
        unsigned int runs = 0;
        std::vector<Zyn::Db::TransactionType> types;
        std::vector<std::string> writeLock;
        const auto write = [&db](unsigned long long n) {
            std::unique_ptr<YQueryBase> update = db->AllocateQuery("UPDATE counter SET n = ?");
            update->BindUint64(n);
            update->Step();
        };
        // Run 1 reads 0, the peer then makes it 100, and writing 1 fails on the stale snapshot.
        // Run 2 reads 100 and writes 101. The second round does the same with the write inside a
        // nested unit.
        db->Perform(
            [&]() {
                ++runs;
                types.push_back(db->GetCurrentConnection()->GetCurrentTransaction()->GetType());
                // Probed before the unit touches the table, so the answer shows what the BEGIN
                // alone has locked: nothing when DEFERRED, the write lock when EXCLUSIVE.
                peer->WriteLine("try");
                writeLock.push_back(peer->ReadLine());
                // The read has to precede the peer's write, because it fixes the snapshot that
                // makes the unit's own write stale.
                const unsigned long long n = db->ExecQuery("SELECT n FROM counter")->GetUint64(0);
                // Only the first run lets the peer write. In the second this unit holds the lock,
                // and the peer could not write while this thread waits for its answer.
                if (runs == 1)
                {
                    peer->WriteLine("write");
                    EXPECT_EQ(peer->ReadLine(), "written");
                }
                if (nested)
                    db->Perform([&]() { write(n + 1); }, DEFERRED);
                else
                    write(n + 1);
            },
            DEFERRED);
        EXPECT_EQ(runs, 2u) << nested;
        EXPECT_EQ(types, (std::vector<Zyn::Db::TransactionType>{DEFERRED, EXCLUSIVE})) << nested;
        // The retry holds the engine's write lock from its BEGIN.
        EXPECT_EQ(writeLock, (std::vector<std::string>{"free", "database is locked"})) << nested;
        EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_retries), retries + (nested ? 1 : 0)) << nested;
        peer.reset();
        // The peer's 100 plus this unit's 1; a lost update would leave 1.
        EXPECT_EQ(Sqlite("SELECT n FROM counter;"), "101\n") << nested;
    }
}

// Attempts after the first are EXCLUSIVE whatever was asked for; the second
// follows the first at once, and every later one comes after a pause of at
// least 10 ms.
TEST_F(PerformTest, RetriesAreExclusiveAndPausedFromTheSecondRetry)
{
    auto db = MakeDb();
    for (const Zyn::Db::TransactionType requested : {DEFERRED, EXCLUSIVE})
    {
        std::vector<Zyn::Db::TransactionType> types;
        std::vector<std::chrono::steady_clock::time_point> starts;
        const unsigned int result = db->Perform(
            [&]() {
                starts.push_back(std::chrono::steady_clock::now());
                types.push_back(db->GetCurrentConnection()->GetCurrentTransaction()->GetType());
                // The type is recorded before the check, so attempts 1 to 3 throw and the fourth
                // returns 7.
                if (types.size() < 4)
                    throw Retry();
                return 7u;
            },
            requested);
        EXPECT_EQ(result, 7u);
        EXPECT_EQ(types, (std::vector<Zyn::Db::TransactionType>{requested, EXCLUSIVE, EXCLUSIVE,
                                                                EXCLUSIVE}));
        ASSERT_EQ(starts.size(), 4u);
        // Starts at 2 because the gap between attempts 0 and 1 has no pause; the gaps from 1 to 2
        // and from 2 to 3 must each reach 10 ms.
        for (std::size_t i = 2; i < starts.size(); ++i)
            EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(10)) << i;
    }
}

// A thread asked to stop while its unit keeps being retried ends with
// OPERATOR_CANCEL at the next failed attempt instead of retrying for ever.
TEST_F(PerformTest, AStopRequestEndsARetryingUnitWithOperatorCancel)
{
    auto db = MakeDb();
    RunSql(*db, "CREATE TABLE t(x INTEGER);");
    std::atomic<unsigned int> runs(0);
    std::atomic<unsigned int> code(0);
    Zyn::Thread::YThread thread("retrying unit", [&]() {
        try
        {
            db->Perform(
                [&]() {
                    ++runs;
                    db->ExecQuery("INSERT INTO t VALUES (1)");
                    throw Retry();
                },
                DEFERRED);
        }
        catch (const Zyn::Exception::YError& e)
        {
            // Caught within the thread's own function and passed out as a number; 0 would mean
            // that the unit ended without an error.
            code = e.GetCcode();
        }
    });
    thread.Start();
    // Three runs prove that the unit is in its retry loop, past the immediate first retry, before
    // the stop is requested.
    while (runs < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The checks below rely on the thread having ended when this returns.
    thread.Stop(true);
    EXPECT_EQ(code.load(), 68u);
    // Every attempt inserted a row before it threw, so an empty table shows that each one was
    // rolled back, the cancelled last one included.
    EXPECT_EQ(Numbers(*db, "SELECT count(*) FROM t"), std::vector<unsigned long long>{0});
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
    // The first two statements violate a constraint and the third names a table that does not
    // exist. Parent 5 is missing because the unit's own insert into the empty parent table gets id
    // 1.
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
                    // This insert succeeds before the failing statement, so the final count of 0
                    // parents proves that the unit's earlier work was undone too.
                    db->ExecQuery("INSERT INTO parent VALUES (NULL)");
                    db->ExecQuery(c.sql);
                },
                DEFERRED);
        });
        EXPECT_EQ(e.code, c.code) << c.sql;
        // A single run shows that these errors are not taken for a reason to retry.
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
        // SQLite reports 1 here when no transaction is open and 0 inside one.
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
    // Gives the worker time to run into the lock, so that it really has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the lock is released: a worker that waited must see true when it finishes, while
    // one that slipped past the lock would record false.
    released = true;
    Release(*holder);
    worker.join();
    EXPECT_TRUE(doneAfterRelease);
    // The holder's 100 plus the worker's 1, so both writes survived.
    EXPECT_EQ(Numbers(*db, "SELECT sum(n) FROM counter"), std::vector<unsigned long long>{101});
}

TEST_F(PerformTest, GivesUpWithDeadlockAfterTheBusyLimit)
{
    auto db = MakeDb();
    RunSql(*db, "CREATE TABLE counter(n INTEGER);");
    // Shortened only after the setup, so that the wait on the holder's lock ends after 200 ms.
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
    // A DEFERRED transaction takes no lock at its BEGIN, so the INSERT is the statement that meets
    // the lock and is named in the error.
    EXPECT_EQ(e.info, "INSERT INTO counter VALUES (1)");
    // Running out of the busy limit ends the unit; it does not start another attempt.
    EXPECT_EQ(runs, 1u);

    Release(*holder);
    // Only the holder's row is there, so the unit that gave up left nothing behind.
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
                    // The count is the only row and needs all billion inner rows first, so the
                    // stop has to take effect in the middle of a single step.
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
    // The flag is raised just before the query starts; this pause lets the statement get under
    // way, so the stop meets a running query.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread.Stop(true);
    EXPECT_EQ(code.load(), 68u);
}

TEST_F(PerformTest, ANestedUnitDoesNotQueueBehindAWaitingWriter)
{
    // The test makes the instance itself and shares it with the database object, so that the
    // writer thread can reach the same instance lock.
    auto instance = boost::make_shared<Zyn::Db::SQLite::YInstance>(Path());
    Zyn::Db::SQLite::YDb db(instance, "");
    db.Initialize();
    std::atomic<bool> writerStarted(false);
    std::thread writer;
    db.Perform(
        [&]() {
            // A writer of the instance lock queues behind this unit...
            writer = std::thread([&]() {
                // Raised before the lock is requested, since the request blocks as long as the
                // outer unit runs. The sleep after the wait loop gives the thread time to queue.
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
    // Joined only after the outer unit has ended, because until then the writer cannot get its
    // lock.
    writer.join();
}

TEST_F(PerformTest, WithoutAnInstanceItFailsAsNotInitialized)
{
    Zyn::Db::SQLite::YDb db(Path(), "");
    // Takes the backing instance away, so the unit is refused with an error of its own instead of
    // reaching the SQL.
    db.Deinitialize();
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { RunSql(db, "SELECT 1"); });
    EXPECT_EQ(e.code, 22u);
    EXPECT_EQ(e.info, "Backing instance not set");
}

} // namespace
