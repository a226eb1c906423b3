/*
 * Checks one SQLite connection against a real database file: its settings, the errors it raises,
 * the count of open handles and custom collations. Most tests work on the connection leased by the
 * fixture and compare what it reports with what the engine or a separate program sees. The
 * collation test gives that lease up and runs on a database object of its own.
 */
#include <cstring>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Db/SQLite/Memory.h"
#include "Zyn/Db/tests/DbTestSupport.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/String/IComparator.h"

#include "ZynTest/ExpectYError.h"

using Zyn::Db::SQLite::YConnection;
using Zyn::Db::SQLite::YInstance;

namespace
{

class ConnectionTest : public ZynDbTest::LeasedConnectionTest
{
protected:
    // The single value sql yields on the test's connection, as text.
    std::string Value(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(
            sqlite3_prepare_v2(m_connection->GetBackingConnection(), sql, -1, &statement, nullptr),
            SQLITE_OK);
        // The column text belongs to the statement, so it is copied out before the finalize below
        // frees it. Without a row the value stays empty.
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }
};

TEST_F(ConnectionTest, OpensWithTheFrameworkSettings)
{
    m_connection->Exec("CREATE TABLE t(x);");
    // The settings that live in the file, as another program reads them...
    EXPECT_EQ(Sqlite("PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(Sqlite("PRAGMA encoding;"), "UTF-8\n");
    // ...and those of the connection itself.
    EXPECT_EQ(Value("PRAGMA synchronous"), "1");
    // SQLite keeps this setting per connection, not in the file. The foreign key case of the next
    // test depends on it.
    EXPECT_EQ(Value("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(Value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(m_connection->GetPath(), Path());
}

TEST_F(ConnectionTest, ExecMapsEngineResultsToFrameworkErrors)
{
    m_connection->Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child(p INTEGER REFERENCES parent(id));"
                       "CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES (1);");
    struct Case
    {
        const char* sql;
        unsigned int code;
        const char* info;
    };
    // The first row repeats the unique value 1 and the second refers to a parent 9 that does not
    // exist yet, so both break a constraint. The third fails while it is compiled.
    const Case cases[] = {
        {"INSERT INTO u VALUES (1);", 87, ""},
        {"INSERT INTO child VALUES (9);", 87, ""},
        {"SELEC 1;", 155, "Failed to step 1 near \"SELEC\": syntax error"},
    };
    for (const Case& c : cases)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { m_connection->Exec(c.sql); });
        EXPECT_EQ(e.code, c.code) << c.sql;
        EXPECT_EQ(e.info, c.info) << c.sql;
    }
    // With parent 9 in place, the insert that failed above now succeeds.
    m_connection->Exec("INSERT INTO parent VALUES (9); INSERT INTO child VALUES (9);");
    // The parent's row id is 9, its primary key, while the child's first stored row gets 1, so the
    // result must come from the last insert.
    EXPECT_EQ(m_connection->GetLastInsertedRowId(), 1u);
}

TEST_F(ConnectionTest, DuplicatesOpenTheirOwnHandleOnTheSameFile)
{
    // Counts are compared with this starting value because the fixture's own connection is already
    // open.
    const unsigned int open = YConnection::GetConnectionCount();
    const unsigned long long objects = Zyn::Stats::Get(Zyn::Stats::db_connections);
    {
        auto copy = m_connection->Duplicate();
        auto* sqlite = static_cast<YConnection*>(copy.get());
        EXPECT_EQ(YConnection::GetConnectionCount(), open + 1);
        EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_connections), objects + 1);
        EXPECT_EQ(sqlite->GetPath(), m_connection->GetPath());
        EXPECT_NE(sqlite->GetBackingConnection(), m_connection->GetBackingConnection());
    }
    // The duplicate closed its handle when it went out of scope.
    EXPECT_EQ(YConnection::GetConnectionCount(), open);

    m_connection->Deinitialize();
    EXPECT_EQ(YConnection::GetConnectionCount(), open - 1);
    // A connection without an open handle refuses the call, and Initialize makes it usable again.
    EXPECT_EQ(ZynTest::ExpectYError([&]() { m_connection->ReleaseMemory(); }).code, 22u);
    m_connection->Initialize();
    EXPECT_EQ(YConnection::GetConnectionCount(), open);
    m_connection->ReleaseMemory();
    EXPECT_GT(Zyn::Db::SQLite::MemoryUsed(), 0);
    EXPECT_GE(Zyn::Db::SQLite::MemoryHighWater(false), Zyn::Db::SQLite::MemoryUsed());
}

TEST_F(ConnectionTest, AFileThatCannotBeOpenedRaisesTheEnginesMessage)
{
    // SQLite creates a missing file but not missing directories, so this open must fail.
    const Zyn::File::YPath missing(Zyn::YString((*m_directory / "no/such/dir/x.db")));
    const ZynTest::CaughtError e =
        ZynTest::ExpectYError([&]() { YConnection connection(m_instance.get(), missing); });
    EXPECT_EQ(e.code, 155u);
    EXPECT_EQ(e.info, " unable to open database file");
}

// Orders texts backwards.
class Reverse : public Zyn::String::IComparator
{
public:
    // SQLite passes collation texts with their lengths and does not promise a terminating NUL, so
    // the strings are built from both.
    int Compare(const void* first, int firstLength, const void* second,
                int secondLength) const override
    {
        const std::string a(static_cast<const char*>(first), static_cast<std::size_t>(firstLength));
        const std::string b(static_cast<const char*>(second),
                            static_cast<std::size_t>(secondLength));
        // Swapping the operands turns the order round: for "a" and "b" the result is positive,
        // which places "a" after "b".
        return b.compare(a);
    }
};

TEST_F(ConnectionTest, RegisteredCollationsOrderRows)
{
    m_scope.reset();
    m_instance->RegisterCollation("reverse", boost::make_shared<Reverse>());
    Zyn::Db::SQLite::YDb db(m_instance, "");
    db.Initialize();
    ZynDbTest::RunSql(db, "CREATE TABLE w(s TEXT); INSERT INTO w VALUES ('b'), ('c'), ('a');");
    const std::string order = db.Perform(
        [&db]() {
            std::string text;
            // The first row is read before any Step, as the query already stands on it when
            // ExecQuery returns.
            for (auto q = db.ExecQuery("SELECT s FROM w ORDER BY s COLLATE reverse"); !q->IsEnd();
                 q->Step())
                text += q->GetString(0);
            return text;
        },
        Zyn::Db::DEFERRED);
    // Insertion order would give "bca" and the default collation "abc", so only the registered
    // comparator explains this result.
    EXPECT_EQ(order, "cba");
}

} // namespace
