/*
 * Drives queries against one SQLite database through their whole life: allocating, binding,
 * stepping, reading fields, resetting, and giving the statement back to the cache. Query work runs
 * inside InUnit, since a query needs the connection that a unit of work leases for the thread.
 * Texts can name the table through the $table$ macro, which expands to items here. Some tests
 * check a result both through the query's own getters and as Sqlite() reads the stored rows.
 * Several reuse one text on purpose, so that a cached statement serves more than one query.
 */
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Db/tests/DbTestSupport.h"
#include "Zyn/Stats/Stats.h"

#include "ZynTest/ExpectYError.h"

using Zyn::Db::DEFERRED;
using Zyn::Db::YQueryBase;
using Zyn::Memory::YHeap;
using ZynDbTest::Numbers;
using ZynDbTest::RunSql;

namespace
{

// The database is made after the base set-up and released before the base tear-down, so it does
// not outlive what the base provides.
class QueryTest : public ZynDbTest::DbTest
{
protected:
    void SetUp() override
    {
        ZynDbTest::DbTest::SetUp();
        m_db = MakeDb("items");
    }
    void TearDown() override
    {
        m_db.reset();
        ZynDbTest::DbTest::TearDown();
    }

    // Runs f in one unit of work on the test's database.
    template <typename F>
    auto InUnit(F&& f) -> decltype(f())
    {
        return m_db->Perform(std::forward<F>(f), DEFERRED);
    }

    std::unique_ptr<Zyn::Db::SQLite::YDb> m_db;
};

TEST_F(QueryTest, ExtremeNumbersAndMultiByteTextsRoundTrip)
{
    RunSql(*m_db, "CREATE TABLE $table$(a INTEGER, b INTEGER, c INTEGER, s TEXT, d BLOB);");
    // The literal is split because a hex escape takes in all the hex digits that follow it: the e
    // would become part of the last number. The text has characters of two, three and four bytes.
    const std::string text = "Gr\xC3\xBC\xC3\x9F"
                             "e \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\x89";
    YHeap<unsigned char> blob(3);
    blob.Copy(0, "\x00\xFF\x7F", 3);
    InUnit([&]() {
        auto insert = m_db->AllocateQuery("INSERT INTO $table$ VALUES (?, ?, ?, ?, ?)");
        // Numbers are stored with the same bits as signed values: 4294967295 and
        // 18446744073709551615 both become -1, and 9223372036854775808, which is 2 to the 63rd,
        // becomes the smallest signed 64-bit number. The unsigned getters turn them back.
        insert->BindUint32(4294967295u);
        insert->BindUint64(18446744073709551615ull);
        insert->BindUint64(9223372036854775808ull);
        insert->BindString(text);
        insert->BindBlob(blob);
        insert->Step();
        // An INSERT yields no rows, so one Step runs it to its end. The row count is then the
        // number of rows inserted, and there are no fields.
        EXPECT_TRUE(insert->IsEnd());
        EXPECT_EQ(insert->GetRowCount(), 1u);
        EXPECT_EQ(insert->GetFieldCount(), 0u);
    });
    InUnit([&]() {
        // ExecQuery also makes the first step, so the first row can be read at once.
        auto select = m_db->ExecQuery("SELECT a, b, c, s, d FROM $table$");
        EXPECT_EQ(select->GetFieldCount(), 5u);
        EXPECT_EQ(select->GetUint32(0), 4294967295u);
        EXPECT_EQ(select->GetUint64(1), 18446744073709551615ull);
        EXPECT_EQ(select->GetUint64(2), 9223372036854775808ull);
        EXPECT_EQ(select->GetString(3), text);
        const YHeap<unsigned char> read = select->GetBlob(4);
        // Stops here on a wrong size, as the next check reads three bytes whatever the size is.
        ASSERT_EQ(read.Size(), 3u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.Cast<unsigned char>()), 3),
                  std::string("\x00\xFF\x7F", 3));
    });
    // As another program reads them: the same bits as signed integers.
    EXPECT_EQ(Sqlite("SELECT a, b, c, s, hex(d) FROM items;"),
              "-1|-1|-9223372036854775808|" + text + "|00FF7F\n");
}

TEST_F(QueryTest, NullsAndEmptyBlobsReadAsEmpty)
{
    RunSql(*m_db, "CREATE TABLE $table$(s TEXT, d BLOB);");
    InUnit([&]() {
        auto insert = m_db->AllocateQuery("INSERT INTO $table$ VALUES (?, ?)");
        insert->BindNull();
        // An empty blob is stored as a blob of length 0, not as NULL. GetBlob gives the same for
        // both, so a caller who must tell them apart asks IsFieldNull.
        insert->BindBlob(YHeap<unsigned char>());
        insert->Step();
    });
    InUnit([&]() {
        auto select = m_db->ExecQuery("SELECT s, d FROM $table$");
        EXPECT_TRUE(select->IsFieldNull(0));
        EXPECT_EQ(select->GetString(0), "");
        EXPECT_EQ(select->GetUint32(0), 0u);
        EXPECT_EQ(select->GetBlob(0).Size(), 0u);
        EXPECT_FALSE(select->IsFieldNull(1));
        EXPECT_EQ(select->GetBlob(1).Size(), 0u);
    });
    EXPECT_EQ(Sqlite("SELECT typeof(s), typeof(d), length(d) FROM items;"), "null|blob|0\n");
}

TEST_F(QueryTest, TheStateMachineRefusesOutOfOrderCalls)
{
    InUnit([&]() {
        // Built directly, the query is not prepared yet, whereas AllocateQuery returns one that is
        // ready for binding. Step and BindNull are both refused in this state, with different
        // messages.
        Zyn::Db::SQLite::YQuery fresh(m_db.get(), "SELECT 1 AS one");
        ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { fresh.Step(); });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.info, "Invalid state of query");
        e = ZynTest::ExpectYError([&]() { fresh.BindNull(); });
        EXPECT_EQ(e.info, "Statement is not set");

        fresh.Prepare();
        e = ZynTest::ExpectYError([&]() { fresh.Prepare(); });
        EXPECT_EQ(e.info, "Invalid state of query");
        e = ZynTest::ExpectYError([&]() { fresh.GetFieldName(0); });
        EXPECT_EQ(e.info, "Query state is not active");

        fresh.Step();
        EXPECT_EQ(fresh.GetFieldName(0), "one");
        e = ZynTest::ExpectYError([&]() { fresh.GetFieldName(1); });
        EXPECT_EQ(e.info, "Field index out of range");
        e = ZynTest::ExpectYError([&]() { fresh.GetFieldIndex("one"); });
        EXPECT_EQ(e.code, 86u);

        // The second Step passes the single row and ends the query. Stepping again at the end is
        // allowed and changes nothing, but fields can no longer be read.
        fresh.Step();
        EXPECT_TRUE(fresh.IsEnd());
        fresh.Step();
        EXPECT_TRUE(fresh.IsEnd());
        e = ZynTest::ExpectYError([&]() { fresh.IsFieldNull(0); });
        EXPECT_EQ(e.info, "Invalid state of query");
    });
}

TEST_F(QueryTest, BindsFillParametersInOrderAndAnExtraBindFails)
{
    InUnit([&]() {
        // Binds go by parameter number, not by place in the text: the first bind fills ?1, which
        // is the last column here. So column 0 reads 3 and column 2 reads 1.
        auto query = m_db->AllocateQuery("SELECT ?3, ?2, ?1");
        query->BindUint32(1);
        query->BindUint32(2);
        query->BindUint32(3);
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { query->BindUint32(4); });
        EXPECT_EQ(e.code, 155u);
        EXPECT_NE(e.info.find("out of range"), std::string::npos) << e.info;
        // The refused fourth bind leaves the query usable with its first three values.
        query->Step();
        EXPECT_EQ(query->GetUint32(0), 3u);
        EXPECT_EQ(query->GetUint32(2), 1u);
    });
}

TEST_F(QueryTest, TextsWithoutAStatementFailOnFirstUse)
{
    InUnit([&]() {
        for (const char* sql : {"", "-- only a comment"})
        {
            // Allocation stands outside the checked call because it has to succeed: the error
            // comes with the first Step.
            auto query = m_db->AllocateQuery(sql);
            const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { query->Step(); });
            EXPECT_EQ(e.code, 58u);
            EXPECT_EQ(e.info, "Statement not set");
        }
        // Only the first of two statements is compiled.
        auto two = m_db->ExecQuery("SELECT 1; SELECT 2");
        EXPECT_EQ(two->GetUint32(0), 1u);
        two->Step();
        EXPECT_TRUE(two->IsEnd());
    });
}

TEST_F(QueryTest, ANestedQueryWithTheSameTextSeesEveryOuterRowOnce)
{
    RunSql(*m_db, "CREATE TABLE $table$(n INTEGER);"
                  "INSERT INTO $table$ VALUES (1), (2), (3), (4), (5);");
    const char* sql = "SELECT n FROM $table$ ORDER BY n";
    std::vector<unsigned long long> outerRows;
    unsigned int innerRows = 0;
    InUnit([&]() {
        // Both loops use the same text at the same time. The inner query needs a statement of its
        // own; stepping a shared one would move the outer loop's position and lose rows.
        for (auto outer = m_db->ExecQuery(sql); !outer->IsEnd(); outer->Step())
        {
            outerRows.push_back(outer->GetUint64(0));
            for (auto inner = m_db->ExecQuery(sql); !inner->IsEnd(); inner->Step())
                ++innerRows;
        }
    });
    EXPECT_EQ(outerRows, (std::vector<unsigned long long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(innerRows, 25u);
}

TEST_F(QueryTest, ARepeatedQueryStartsFromAResetStatementWithoutOldBindings)
{
    RunSql(*m_db, "CREATE TABLE $table$(n INTEGER, m INTEGER);");
    const char* sql = "INSERT INTO $table$ VALUES (?, ?)";
    InUnit([&]() {
        auto first = m_db->AllocateQuery(sql);
        first->BindUint32(1);
        first->BindUint32(2);
        first->Step();
    });
    InUnit([&]() {
        auto second = m_db->AllocateQuery(sql);
        // The second parameter stays unbound. A binding left over from the query before would give
        // 3|2 instead of 3|NULL.
        second->BindUint32(3);
        second->Step();
    });
    EXPECT_EQ(Sqlite("SELECT n, quote(m) FROM items ORDER BY n;"), "1|2\n3|NULL\n");
}

// Statements go back to the cache with their small bindings in place (the
// next query's binds reuse their memory): whatever each query leaves unbound
// is NULL, texts of every length come out as bound, and a large value is let
// go with its query rather than kept in the cache.
TEST_F(QueryTest, EachQueryOfACachedStatementSeesOnlyItsOwnBindings)
{
    RunSql(*m_db, "CREATE TABLE $table$(n INTEGER, s TEXT);");
    // The table is named outright because the same text is handed to PrepareStatement below and
    // has to find the statement that the queries used.
    const char* sql = "INSERT INTO items VALUES (?, ?)";
    const Zyn::YString small("a small text");
    const Zyn::YString longer("a text longer than the small one before it");
    const Zyn::YString large(std::string(64 * 1024, 'x'));
    // Each query binds n, and s when there is a text; the rows run in order.
    const struct
    {
        unsigned int n;
        const Zyn::YString* text;
    } rows[] = {{1, &small}, {2, nullptr}, {3, &longer}, {4, &large}, {5, nullptr}};
    InUnit([&]() {
        // The order matters: an unbound text follows a small one and a large one, and a longer
        // text comes after a small one, so a leftover value or length would show.
        for (const auto& row : rows)
        {
            auto insert = m_db->AllocateQuery(sql);
            insert->BindUint32(row.n);
            if (row.text)
                insert->BindString(*row.text);
            insert->Step();
        }
        // The bindings of the statement as the next query gets it from the
        // cache (the lease is given back before the next query).
        const auto cachedBindings = [&]() {
            const boost::shared_ptr<Zyn::Db::YStatementBase> statement =
                m_db->GetCurrentConnection()->PrepareStatement(sql);
            // sqlite3_expanded_sql gives the text with the bound values filled in, in memory that
            // sqlite3_free has to release, so it is copied first. It can return null, hence the
            // fallback text.
            char* text = sqlite3_expanded_sql(
                static_cast<Zyn::Db::SQLite::YStatement&>(*statement).GetBackingStatement());
            const std::string expanded = text ? text : "(none)";
            sqlite3_free(text);
            return expanded;
        };
        // The cached statement itself (a fresh one would show no bindings):
        // the last query's small value is still bound, its unbound one NULL.
        EXPECT_EQ(cachedBindings(), "INSERT INTO items VALUES (5, NULL)");
        // A large value bound last is not kept either, stepped or not.
        for (const bool step : {true, false})
        {
            {
                auto insert = m_db->AllocateQuery(sql);
                // Both runs must end with the two parameters cleared: the large text takes the
                // small n with it.
                insert->BindUint32(step ? 6 : 7);
                insert->BindString(large);
                if (step)
                    insert->Step();
            }
            EXPECT_EQ(cachedBindings(), "INSERT INTO items VALUES (NULL, NULL)") << step;
        }
    });
    // The length of NULL is NULL and prints as nothing, so rows 2 and 5 end in an empty field.
    // There is no row 7, as that query was never stepped.
    EXPECT_EQ(
        Sqlite("SELECT n, ifnull(substr(s, 1, 20), 'NULL'), length(s) FROM items ORDER BY n;"),
        "1|a small text|12\n2|NULL|\n3|a text longer than t|42\n4|xxxxxxxxxxxxxxxxxxxx|65536\n"
        "5|NULL|\n6|xxxxxxxxxxxxxxxxxxxx|65536\n");
}

// One query run again after Reset: each run binds from the first parameter,
// keeps no binding of the run before, and a reset in the middle of the rows
// starts the rows again.
TEST_F(QueryTest, AResetQueryRunsAgainWithFreshBindings)
{
    RunSql(*m_db, "CREATE TABLE $table$(n INTEGER, m INTEGER);");
    InUnit([&]() {
        auto insert = m_db->AllocateQuery("INSERT INTO $table$ VALUES (?, ?)");
        ZynTest::CaughtError e = ZynTest::ExpectYError([&]() {
            Zyn::Db::SQLite::YQuery fresh(m_db.get(), "SELECT 1");
            fresh.Reset();
        });
        EXPECT_EQ(e.info, "Invalid state of query");
        insert->BindUint32(1);
        insert->BindUint32(2);
        insert->Step();
        EXPECT_TRUE(insert->IsEnd());
        // Reset goes back to the prepared state and to the first parameter, so the next bind fills
        // n again.
        insert->Reset();
        EXPECT_EQ(insert->GetState(), YQueryBase::STATE_PREPARED);
        insert->BindUint32(3);
        insert->Step();
        // Counts the rows of this run alone: 1, not 2.
        EXPECT_EQ(insert->GetRowCount(), 1u);
        insert->Reset();
        insert->BindUint32(4);
        insert->BindUint32(5);
        insert->Step();

        auto select = m_db->ExecQuery("SELECT n FROM $table$ ORDER BY n");
        // ExecQuery stands on row 1 and this Step moves to 3. After Reset the query stands before
        // the rows, so it takes one Step to reach 1 again.
        select->Step();
        EXPECT_EQ(select->GetUint64(0), 3u);
        select->Reset();
        select->Step();
        EXPECT_EQ(select->GetUint64(0), 1u);
    });
    EXPECT_EQ(Sqlite("SELECT n, quote(m) FROM items ORDER BY n;"), "1|2\n3|NULL\n4|5\n");
}

TEST_F(QueryTest, ColumnListsBindTheTableName)
{
    RunSql(*m_db, "CREATE TABLE $table$(id INTEGER, \"na me\" TEXT, last BLOB);");
    // Called without InUnit, so GetColumnList has to see to its own connection. The names come in
    // the order in which the table declares them.
    EXPECT_EQ(m_db->GetColumnList("items"), (std::list<Zyn::YString>{"id", "na me", "last"}));
    // A name is a value, never SQL.
    EXPECT_TRUE(m_db->GetColumnList("items) UNION SELECT 'x' --").empty());
    EXPECT_TRUE(m_db->GetColumnList("missing").empty());
}

TEST_F(QueryTest, MacrosExpandOnlyTheirOwnKeys)
{
    EXPECT_EQ(m_db->GetTableName(), "items");
    m_db->RegisterMacro("other", "t2");
    EXPECT_TRUE(m_db->IsMacroSet("$other$"));
    EXPECT_EQ(m_db->ExpandMacros("$table$ $other$ $unknown$"), "items t2 $unknown$");

    // The table name is fixed once the database is initialized; the refused call leaves the old
    // one in place.
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { m_db->SetTableName("x"); });
    EXPECT_EQ(e.code, 17u);
    EXPECT_EQ(e.info, "Cannot set table name after db was initialized x");
    EXPECT_EQ(m_db->GetTableName(), "items");

    Zyn::Db::SQLite::YDb unnamed(Path(), "");
    EXPECT_EQ(unnamed.GetTableName(), "$table$");
}

// A query runs, and GetSql gives, the text it was made with, whether the
// caller's string is then changed or freed, the text was expanded from
// macros, or the cache dropped the statement between two runs. The texts are
// longer than a short string's inline buffer, so that a text read from freed
// memory shows under the address sanitizer.
TEST_F(QueryTest, AQueryKeepsTheTextItRunsWhateverBecomesOfTheCallersString)
{
    RunSql(*m_db, "CREATE TABLE $table$(v TEXT);");
    const std::string insert = "INSERT INTO items(v) VALUES (?) -- past the inline buffer";
    using Make = std::function<std::unique_ptr<YQueryBase>()>;
    const struct
    {
        const char* name;
        Make make;
    } cases[] = {
        {"changed",
         [&]() {
             Zyn::YString text(insert);
             std::unique_ptr<YQueryBase> query = m_db->AllocateQuery(text);
             // Changes the caller's string after the query was made. A query that still read from
             // it would no longer find its statement there.
             text.assign(std::string(text.size(), 'x'));
             return query;
         }},
        {"freed", [&]() { return m_db->AllocateQuery(Zyn::YString(insert)); }},
        {"expanded",
         [&]() {
             // Here the caller's text differs from what runs: GetSql has to give the expanded
             // text, which equals insert.
             Zyn::YString text("INSERT INTO $table$(v) VALUES (?) -- past the inline buffer");
             std::unique_ptr<YQueryBase> query = m_db->AllocateQuery(text);
             text.assign(std::string(text.size(), 'x'));
             return query;
         }},
        {"made to keep it, prepared later",
         [&]() {
             // The temporary string is gone at the end of this statement, and another query runs
             // before Prepare, so the text must come from what the query itself keeps.
             std::unique_ptr<YQueryBase> query(
                 new Zyn::Db::SQLite::YQuery(m_db.get(), Zyn::YString(insert)));
             m_db->ExecQuery("SELECT 'something else in between'");
             query->Prepare();
             return query;
         }},
    };
    std::string expected;
    for (const auto& c : cases)
    {
        InUnit([&]() {
            // The case before may have left the limit at 1 on this pooled connection, so it is
            // raised again before the query is made.
            m_db->GetCurrentConnection()->SetMaxCachedStatements(100);
            std::unique_ptr<YQueryBase> query = c.make();
            for (int run = 0; run < 2; ++run)
            {
                if (run == 1)
                {
                    // Another text takes the only place in the cache.
                    m_db->GetCurrentConnection()->SetMaxCachedStatements(1);
                    m_db->ExecQuery("SELECT 'another text'");
                    // The second run must work although the cache had no room for this statement,
                    // so it depends on the text that the query kept.
                    query->Reset();
                }
                const std::string value = std::string(c.name) + " " + std::to_string(run);
                query->BindString(value);
                query->Step();
                EXPECT_TRUE(query->IsEnd()) << value;
                EXPECT_EQ(query->GetRowCount(), 1u) << value;
                EXPECT_EQ(query->GetSql(), insert) << value;
                // Collects the values in insertion order, beginning with "changed 0" and "changed
                // 1", to match the final read by rowid: four cases with two runs make eight lines.
                expected += value + "\n";
            }
        });
    }
    InUnit([&]() { m_db->GetCurrentConnection()->SetMaxCachedStatements(100); });
    EXPECT_EQ(Sqlite("SELECT v FROM items ORDER BY rowid;"), expected);
}

TEST_F(QueryTest, AQueryOutsideALeaseFindsNoConnection)
{
    // AllocateQuery itself fails, before any bind or step, since this thread has no current
    // connection.
    const ZynTest::CaughtError e =
        ZynTest::ExpectYError([&]() { m_db->AllocateQuery("SELECT 1"); });
    EXPECT_EQ(e.code, 66u);
    EXPECT_EQ(e.info, "No connection created to db, call perform");
}

TEST_F(QueryTest, LiveQueriesAreCounted)
{
    // The counter is compared with its value beforehand. It drops back when the query is destroyed
    // at the end of the unit's body.
    const unsigned long long before = Zyn::Stats::Get(Zyn::Stats::db_queries);
    InUnit([&]() {
        auto query = m_db->ExecQuery("SELECT 1");
        EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_queries), before + 1);
    });
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::db_queries), before);
}

} // namespace
