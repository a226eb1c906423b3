/*
 * Checks how nested transactions on one SQLite connection map to the engine's single transaction,
 * and which state changes are refused. The fixture creates a table and counts the instance's
 * commit signals; the tests then compare three views: the wrapper's own state and counts, the
 * engine's autocommit flag, and the rows left in the table.
 */
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Db/tests/DbTestSupport.h"
#include "Zyn/Stats/Stats.h"

#include "ZynTest/ExpectYError.h"

using Zyn::Db::DEFERRED;
using Zyn::Db::EXCLUSIVE;
using Zyn::Db::YTransactionBase;
using Zyn::Db::SQLite::YConnection;
using Zyn::Db::SQLite::YInstance;

namespace
{

class TransactionTest : public ZynDbTest::LeasedConnectionTest
{
protected:
    void SetUp() override
    {
        // The base has to run first, as the lines below use the connection and the instance.
        ZynDbTest::LeasedConnectionTest::SetUp();
        m_connection->Exec("CREATE TABLE t(x);");
        m_slot =
            m_instance->m_transactionCommitted.Connect([this](YTransactionBase*) { ++m_commits; });
    }
    void TearDown() override
    {
        // The slot's lambda captures this fixture, so it is let go before the base takes its own
        // parts down.
        m_slot.reset();
        ZynDbTest::LeasedConnectionTest::TearDown();
    }

    // Whether the engine is inside a transaction on the connection.
    bool InEngineTransaction() const
    {
        // SQLite switches autocommit off at BEGIN and on again at COMMIT or ROLLBACK, so 0 means a
        // transaction is open whatever the wrapper believes.
        return sqlite3_get_autocommit(m_connection->GetBackingConnection()) == 0;
    }

    boost::shared_ptr<Zyn::Signal::YConnection> m_slot;
    unsigned int m_commits = 0;
};

TEST_F(TransactionTest, OnlyTheOutermostTransactionReachesTheEngine)
{
    const unsigned long long alive = Zyn::Stats::Get(Zyn::Stats::db_transactions);
    auto outer = m_connection->AllocateTransaction(DEFERRED);
    EXPECT_TRUE(InEngineTransaction());
    {
        // SQLite refuses a BEGIN inside a transaction, so the nested request cannot reach it, and
        // its EXCLUSIVE mode does not replace the outer DEFERRED. The current transaction stays
        // the outer one.
        auto inner = m_connection->AllocateTransaction(EXCLUSIVE);
        EXPECT_EQ(m_connection->GetTransactionCount(), 2u);
        EXPECT_EQ(m_connection->GetCurrentTransaction(), outer.get());
        EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_transactions), alive + 2);
        m_connection->Exec("INSERT INTO t VALUES (1);");
        inner->Commit();
        EXPECT_EQ(inner->GetState(), YTransactionBase::STATE_COMMITTED);
        EXPECT_TRUE(InEngineTransaction());
        EXPECT_EQ(m_commits, 0u);
    }
    {
        // A nested abort rolls nothing back.
        auto inner = m_connection->AllocateTransaction(DEFERRED);
        inner->Abort();
        EXPECT_EQ(inner->GetState(), YTransactionBase::STATE_ABORTED);
        EXPECT_TRUE(InEngineTransaction());
    }
    outer->Commit();
    EXPECT_FALSE(InEngineTransaction());
    EXPECT_EQ(m_commits, 1u);
    outer.reset();
    EXPECT_EQ(m_connection->GetTransactionCount(), 0u);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_transactions), alive);
    // The row inserted under the first nested transaction is there: the later nested abort did not
    // undo it.
    EXPECT_EQ(Sqlite("SELECT count(*) FROM t;"), "1\n");
}

TEST_F(TransactionTest, DroppingAnActiveOutermostTransactionRollsBack)
{
    {
        // Leaving the block destroys the transaction with neither Commit nor Abort called, which
        // has to undo the insert and send no commit signal.
        auto transaction = m_connection->AllocateTransaction(EXCLUSIVE);
        m_connection->Exec("INSERT INTO t VALUES (1);");
    }
    EXPECT_FALSE(InEngineTransaction());
    EXPECT_EQ(m_commits, 0u);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM t;"), "0\n");
}

TEST_F(TransactionTest, StateTransitionsOutsideTheTableAreRefusedOrIgnored)
{
    auto transaction = m_connection->AllocateTransaction(DEFERRED);
    // AllocateTransaction has already begun the transaction, so a second Begin is an error.
    const ZynTest::CaughtError begin = ZynTest::ExpectYError([&]() { transaction->Begin(); });
    EXPECT_EQ(begin.code, 58u);
    EXPECT_EQ(begin.info, "Invalid transaction state");
    EXPECT_EQ(begin.mask, 510u);
    transaction->Commit();
    const ZynTest::CaughtError again = ZynTest::ExpectYError([&]() { transaction->Commit(); });
    EXPECT_EQ(again.code, 58u);
    EXPECT_EQ(transaction->GetState(), YTransactionBase::STATE_COMMITTED);
    // Unlike a second Commit, a late Abort raises nothing and leaves the state alone. The signal
    // count stays at 1 through both.
    transaction->Abort();
    EXPECT_EQ(transaction->GetState(), YTransactionBase::STATE_COMMITTED);
    EXPECT_EQ(m_commits, 1u);
}

TEST_F(TransactionTest, GetCurrentTransactionWithoutOneIsNotFound)
{
    const ZynTest::CaughtError e =
        ZynTest::ExpectYError([&]() { m_connection->GetCurrentTransaction(); });
    EXPECT_EQ(e.code, 66u);
    EXPECT_EQ(e.info, "No transaction was found");
}

} // namespace
