#pragma once

// What the database tests share: the task layer the statement caches need, a
// private directory for the database file, the sqlite3 program as the outside
// reader, and an integrity check of the file after every test.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace ZynDbTest
{
// Whether a path exists (as a link, file or directory).
inline bool PathExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

class DbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Zyn::Thread::InitializeTaskLayer();
        m_directory.reset(new ZynTest::TempDir());
        m_file = *m_directory / "test.db";
    }

    void TearDown() override
    {
        // Every database object of the test has gone by now: the file is
        // checked as another program finds it.
        if (PathExists(m_file))
        {
            EXPECT_EQ(Sqlite("PRAGMA integrity_check;"), "ok\n");
        }
        Zyn::Thread::DeinitializeTaskLayer();
        m_directory.reset();
    }

    Zyn::File::YPath Path() const { return Zyn::File::YPath(Zyn::YString(m_file)); }

    // The output of the sqlite3 program running sql on the database file.
    std::string Sqlite(const std::string& sql) const { return SqliteOn(m_file, sql); }
    static std::string SqliteOn(const std::string& file, const std::string& sql)
    {
        ZynTest::ProgramResult result = ZynTest::RunProgram({"sqlite3", "-bail", file, sql});
        EXPECT_EQ(result.exitStatus, 0) << sql;
        return result.output;
    }

    // A database object on the test's file, initialised.
    std::unique_ptr<Zyn::Db::SQLite::YDb> MakeDb(const Zyn::YString& table = Zyn::YString())
    {
        std::unique_ptr<Zyn::Db::SQLite::YDb> db(new Zyn::Db::SQLite::YDb(Path(), table));
        db->Initialize();
        return db;
    }

    std::unique_ptr<ZynTest::TempDir> m_directory;
    std::string m_file;
};

// A test that holds a lease on an SQLite instance of the test's file.
class LeasedConnectionTest : public DbTest
{
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        m_instance = boost::make_shared<Zyn::Db::SQLite::YInstance>(Path());
        m_scope.reset(new Zyn::Db::YInstanceBase::ConnectionScope(m_instance->GetConnection()));
        m_connection = static_cast<Zyn::Db::SQLite::YConnection*>(m_scope->GetConnection().get());
    }
    void TearDown() override
    {
        m_scope.reset();
        m_instance.reset();
        DbTest::TearDown();
    }

    boost::shared_ptr<Zyn::Db::SQLite::YInstance> m_instance;
    std::unique_ptr<Zyn::Db::YInstanceBase::ConnectionScope> m_scope;
    Zyn::Db::SQLite::YConnection* m_connection = nullptr;
};

// Another process on the database file: python3 running body with c, a
// connection to file without automatic transactions. Returns once the
// program has printed the line ready.
inline std::unique_ptr<ZynTest::BackgroundProgram>
StartSqlitePeer(const std::string& file, const std::string& body, const std::string& ready)
{
    std::unique_ptr<ZynTest::BackgroundProgram> peer(
        new ZynTest::BackgroundProgram({ZynTest::PythonProgram(), "-c",
                                        "import sqlite3, sys\n"
                                        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n" +
                                            body,
                                        file}));
    EXPECT_EQ(peer->ReadLine(), ready);
    return peer;
}

// The sqlite3 program on the database file, holding what sql leaves open (a
// BEGIN EXCLUSIVE, say) until the returned object ends it. Returns once sql
// has run.
inline std::unique_ptr<ZynTest::BackgroundProgram> StartSqliteHolder(const std::string& file,
                                                                     const std::string& sql)
{
    std::unique_ptr<ZynTest::BackgroundProgram> holder(
        new ZynTest::BackgroundProgram({"sqlite3", "-batch", "-bail", file}));
    holder->WriteLine(sql);
    holder->WriteLine(".print holding");
    EXPECT_EQ(holder->ReadLine(), "holding") << sql;
    return holder;
}

// Runs sql, with db's macros expanded, through db in one unit of work.
inline void RunSql(const Zyn::Db::YDbBase& db, const Zyn::YString& sql)
{
    db.Perform([&db, &sql]() { db.GetCurrentConnection()->Exec(db.ExpandMacros(sql)); },
               Zyn::Db::DEFERRED);
}

// The first column of every row of sql as unsigned 64-bit numbers, read in one
// unit of work.
inline std::vector<unsigned long long> Numbers(const Zyn::Db::IDb& db, const Zyn::YString& sql)
{
    return db.Perform(
        [&db, &sql]() {
            std::vector<unsigned long long> values;
            std::unique_ptr<Zyn::Db::YQueryBase> query = db.ExecQuery(sql);
            for (; !query->IsEnd(); query->Step())
                values.push_back(query->GetUint64(0));
            return values;
        },
        Zyn::Db::DEFERRED);
}
} // namespace ZynDbTest
