#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Db/SQLite/YSQLiteError.h"
#include "Zyn/Db/tests/DbTestSupport.h"
#include "Zyn/JSON/YValueError.h"

#include "ZynTest/Durations.h"
#include "ZynTest/Privileges.h"

using Zyn::Db::SQLite::GetPrimaryResultCode;
using Zyn::Db::SQLite::IsDamagedDatabaseError;
using Zyn::Db::SQLite::YSQLiteError;

namespace
{

// What a database call raised, with the engine's verdict read from the error.
struct Outcome
{
    unsigned int code = 0;
    int primary = -1;
    bool damaged = false;
};

class ResultCodeTest : public ZynDbTest::DbTest
{
protected:
    std::string Contents() const
    {
        std::ifstream in(m_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Write(const std::string& bytes) const
    {
        std::ofstream(m_file, std::ios::binary | std::ios::trunc) << bytes;
    }

    // What fn raised, with the engine's verdict read from the error.
    template <typename F>
    static Outcome OutcomeOf(F fn)
    {
        Outcome outcome;
        try
        {
            fn();
        }
        catch (const Zyn::Exception::YError& e)
        {
            outcome.code = e.GetCcode();
            outcome.primary = GetPrimaryResultCode(e);
            outcome.damaged = IsDamagedDatabaseError(e);
        }
        return outcome;
    }

    // What the usual first unit of work on a file (a read of the schema and
    // a write) raises through a new database object on the test's file.
    Outcome OpenAndWrite(unsigned int busyLimitMs = 0)
    {
        return OutcomeOf([&]() {
            auto instance = boost::make_shared<Zyn::Db::SQLite::YInstance>(Path());
            if (busyLimitMs != 0)
                instance->SetBusyTimeLimit(ZynTest::Ms(busyLimitMs));
            Zyn::Db::SQLite::YDb db(instance, "");
            db.Initialize();
            db.Perform(
                [&db]() {
                    db.ExecQuery("SELECT * FROM sqlite_master");
                    db.ExecQuery("CREATE TABLE probe(x)");
                    db.ExecQuery("DROP TABLE probe");
                },
                Zyn::Db::DEFERRED);
        });
    }

    // A database made by the sqlite3 program, in its own journal mode.
    void MakeForeignDatabase() const
    {
        Sqlite("CREATE TABLE a(x); CREATE TABLE b(y); INSERT INTO a VALUES (1);");
    }
};

// Only the engine's own verdict on the file counts as damage: a file of
// random bytes and a file whose schema page was overwritten are, a file that
// cannot be written or opened and a file locked by another process are not;
// none of these files is changed.
TEST_F(ResultCodeTest, TheEngineVerdictTravelsWithTheError)
{
    std::string random(8192, '\0');
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>((i * 2654435761u) >> 13);
    Write(random);
    Outcome outcome = OpenAndWrite();
    EXPECT_EQ(outcome.code, 155u);
    EXPECT_EQ(outcome.primary, SQLITE_NOTADB);
    EXPECT_TRUE(outcome.damaged);
    EXPECT_EQ(Contents(), random);

    ::unlink(m_file.c_str());
    MakeForeignDatabase();
    std::string damaged = Contents();
    // Page 1 past the file header is the schema table's page.
    damaged.replace(100, 4096 - 100, std::string(4096 - 100, '\xff'));
    Write(damaged);
    outcome = OpenAndWrite();
    EXPECT_EQ(outcome.code, 155u);
    EXPECT_EQ(outcome.primary, SQLITE_CORRUPT);
    EXPECT_TRUE(outcome.damaged);
    ::unlink(m_file.c_str());
}

TEST_F(ResultCodeTest, FilesThatCannotBeWrittenOrReadAreNotDamaged)
{
    MakeForeignDatabase();
    const std::string before = Contents();
    struct Case
    {
        mode_t directoryMode;
        int primary;
    };
    // A readable file in a directory where the log cannot be made, and a
    // directory that cannot be entered at all.
    const Case cases[] = {{0755, SQLITE_READONLY}, {0700, SQLITE_CANTOPEN}};
    for (const Case& c : cases)
    {
        ASSERT_EQ(::chmod(m_directory->Path().c_str(), c.directoryMode), 0);
        Outcome outcome;
        ZynTest::AsNobody([&]() { outcome = OpenAndWrite(); });
        EXPECT_EQ(outcome.code, 155u) << c.directoryMode;
        EXPECT_EQ(outcome.primary, c.primary) << c.directoryMode;
        EXPECT_FALSE(outcome.damaged) << c.directoryMode;
        EXPECT_EQ(Contents(), before) << c.directoryMode;
    }
    ASSERT_EQ(::chmod(m_directory->Path().c_str(), 0700), 0);
}

TEST_F(ResultCodeTest, ALockHeldByAnotherProcessIsBusyNotDamage)
{
    auto db = MakeDb();
    ZynDbTest::RunSql(*db, "CREATE TABLE t(x);");
    db.reset();
    auto holder = ZynDbTest::StartSqlitePeer(m_file,
                                             "c.execute('BEGIN EXCLUSIVE')\n"
                                             "c.execute('INSERT INTO t VALUES (1)')\n"
                                             "print('locked', flush=True)\n"
                                             "sys.stdin.readline()\n",
                                             "locked");
    const Outcome outcome = OpenAndWrite(200);
    EXPECT_EQ(outcome.code, 89u);
    EXPECT_EQ(outcome.primary, SQLITE_BUSY);
    EXPECT_FALSE(outcome.damaged);
    holder.reset();
    // The holder's transaction never committed.
    EXPECT_EQ(Sqlite("SELECT count(*) FROM t;"), "0\n");
}

// A file in the rollback journal that the sqlite3 program holds EXCLUSIVE
// cannot even be read: the open's switch to WAL waits the busy limit, then
// the open gives up with DEADLOCK instead of repeating for ever, and the file
// stays as it was. Without the lock the same open succeeds.
TEST_F(ResultCodeTest, AnOpenThatMeetsAnExclusiveLockGivesUpAfterTheBusyLimit)
{
    Sqlite("PRAGMA journal_mode=DELETE; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    const std::string before = Contents();
    {
        auto holder =
            ZynDbTest::StartSqliteHolder(m_file, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);");
        const Outcome outcome =
            OutcomeOf([this]() { Zyn::Db::SQLite::YInstance instance(Path(), ZynTest::Ms(300)); });
        EXPECT_EQ(outcome.code, 89u);
        EXPECT_EQ(outcome.primary, SQLITE_BUSY);
        EXPECT_FALSE(outcome.damaged);
        EXPECT_EQ(Contents(), before);
    }
    {
        Zyn::Db::SQLite::YInstance instance(Path(), ZynTest::Ms(300));
    }
    EXPECT_EQ(Sqlite("PRAGMA journal_mode; SELECT x FROM t;"), "wal\n1\n");
}

TEST_F(ResultCodeTest, EveryEngineErrorCarriesItsCodeAndOthersNone)
{
    auto db = MakeDb();
    ZynDbTest::RunSql(*db, "CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES (1);");
    struct Case
    {
        const char* sql;
        unsigned int code;
        int primary;
    };
    const Case cases[] = {
        {"INSERT INTO u VALUES (1)", 87, SQLITE_CONSTRAINT},
        {"INSERT INTO nowhere VALUES (1)", 155, SQLITE_ERROR},
        {"SELECT", 155, SQLITE_ERROR},
    };
    for (const Case& c : cases)
    {
        for (const bool throughExec : {false, true})
        {
            try
            {
                db->Perform(
                    [&]() {
                        if (throughExec)
                            db->GetCurrentConnection()->Exec(c.sql);
                        else
                            db->ExecQuery(c.sql);
                    },
                    Zyn::Db::DEFERRED);
                ADD_FAILURE() << c.sql;
            }
            catch (const Zyn::Exception::YError& e)
            {
                EXPECT_EQ(e.GetCcode(), c.code) << c.sql;
                EXPECT_EQ(GetPrimaryResultCode(e), c.primary) << c.sql << throughExec;
                EXPECT_FALSE(IsDamagedDatabaseError(e));

                // Copies of the class keep the code; a plain copy, and the
                // error's JSON form, are those of any other error.
                const YSQLiteError* engineError = dynamic_cast<const YSQLiteError*>(&e);
                ASSERT_NE(engineError, nullptr);
                const YSQLiteError copy(*engineError);
                EXPECT_EQ(GetPrimaryResultCode(copy), c.primary);
                const Zyn::Exception::YError plain(e);
                EXPECT_EQ(GetPrimaryResultCode(plain), SQLITE_OK);
                EXPECT_EQ(
                    Zyn::JSON::YValue::Create<Zyn::Exception::YError>(e)->Stringify(false),
                    Zyn::JSON::YValue::Create<Zyn::Exception::YError>(plain)->Stringify(false));
                try
                {
                    copy.ThrowIfSet();
                }
                catch (const Zyn::Exception::YError& rethrown)
                {
                    EXPECT_EQ(GetPrimaryResultCode(rethrown), c.primary);
                }
            }
        }
    }
    // An error the engine did not give.
    const Zyn::Exception::YError other = Zyn::Exception::MakeYError(
        Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, 155, __LINE__, "test", "test", "");
    EXPECT_EQ(GetPrimaryResultCode(other), SQLITE_OK);
    EXPECT_FALSE(IsDamagedDatabaseError(other));
}

} // namespace
