#pragma once

// Shared by the agent database tests: a private database directory per
// test, and the database file read back by tools nobody here wrote (the
// sqlite3 program and Python's sqlite3 module).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Database/YDatabase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace DatabaseTest
{
inline Zyn::File::YPath Path(const std::string& text)
{
    return Zyn::File::YPath(Zyn::YString(text));
}

// The output of `sqlite3 -batch file sql`; the test fails when sqlite3 does.
inline std::string Sqlite(const std::string& file, const std::string& sql)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram({"sqlite3", "-batch", file, sql});
    EXPECT_EQ(0, result.exitStatus) << sql;
    return result.output;
}

// Python's verdict: "ok" when PRAGMA integrity_check finds nothing.
inline std::string IntegrityCheck(const std::string& file)
{
    return ZynTest::RunPython("import sqlite3,sys\n"
                              "c=sqlite3.connect(sys.argv[1])\n"
                              "print(c.execute('PRAGMA integrity_check').fetchone()[0],end='')\n",
                              std::string(), {file});
}

// The [fileStores] value of name in config.ini as Python's configparser reads
// it; "<none>" without one.
inline std::string StoredPath(const std::string& name)
{
    const std::string config = Zyn::File::GetPathMap(6).AsUnixPath() + "/" +
                               std::string(Zyn::Profile::GetSystemProfileName());
    return ZynTest::RunPython("import configparser,sys\n"
                              "p=configparser.ConfigParser(interpolation=None,strict=False)\n"
                              "p.optionxform=str\n"
                              "p.read(sys.argv[1])\n"
                              "print(p.get('fileStores',sys.argv[2],fallback='<none>'),end='')\n",
                              std::string(), {config, name});
}

// Whether the two files hold the same bytes (cmp).
// The number of rows in the database's file_info table, as text.
inline std::string RowCount(const Corvane::Database::YDatabase& database)
{
    const Zyn::Db::IDb& db = database.GetBackingDb();
    return db.Perform(
        [&] { return std::string(db.ExecQuery("SELECT count(*) FROM file_info")->GetString(0)); },
        Zyn::Db::DEFERRED);
}

inline bool SameBytes(const std::string& first, const std::string& second)
{
    return ZynTest::RunProgram({"cmp", "-s", first, second}).exitStatus == 0;
}

// The task layer (timers of the connection pool) for the test's life.
class TaskLayerTest : public ::testing::Test
{
protected:
    void SetUp() override { Zyn::Thread::InitializeTaskLayer(); }
    void TearDown() override { Zyn::Thread::DeinitializeTaskLayer(); }
};

// Points the database directory (path id 9) at a directory of the test's own
// for its life, and gives each database a fresh name.
class DatabaseFixture : public TaskLayerTest
{
protected:
    void SetUp() override
    {
        TaskLayerTest::SetUp();
        m_saved = Zyn::File::GetPathMap(9);
        Zyn::File::SetPathMap(9, Path(m_dir.Path()));
    }
    void TearDown() override
    {
        Zyn::File::SetPathMap(9, m_saved);
        TaskLayerTest::TearDown();
    }

    // A name not used before in this program.
    static std::string NewName(const std::string& stem)
    {
        static unsigned int s_counter = 0;
        return stem + std::to_string(++s_counter);
    }
    std::string FileOf(const std::string& name) const { return m_dir / (name + ".db"); }

    ZynTest::TempDir m_dir;

private:
    Zyn::File::YPath m_saved{Zyn::YString()};
};
} // namespace DatabaseTest
