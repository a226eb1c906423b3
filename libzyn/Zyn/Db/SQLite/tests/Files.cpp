#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Db/SQLite/DatabaseFiles.h"
#include "Zyn/Db/tests/DbTestSupport.h"

#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/ExpectYError.h"

using Zyn::Db::SQLite::YDb;
using Zyn::Db::SQLite::YInstance;
using Zyn::File::YPath;
using ZynDbTest::Numbers;
using ZynDbTest::PathExists;
using ZynDbTest::RunSql;

namespace
{

class DatabaseFilesTest : public ZynDbTest::DbTest
{
protected:
    YPath At(const std::string& name) const { return YPath(Zyn::YString((*m_directory / name))); }

    // A second process with the file open and a read transaction running, so
    // that no close of ours can fold the log back and remove it.
    std::unique_ptr<ZynTest::BackgroundProgram> HoldReader(const std::string& file)
    {
        return ZynDbTest::StartSqlitePeer(
            file,
            "c.execute('BEGIN')\n"
            "c.execute('SELECT count(*) FROM sqlite_master').fetchall()\n"
            "print('reading', flush=True)\n"
            "sys.stdin.readline()\n",
            "reading");
    }
};

TEST_F(DatabaseFilesTest, TruncateLeavesAnEmptyDatabaseWithoutOldCompanions)
{
    auto instance = boost::make_shared<YInstance>(Path());
    YDb db(instance, "");
    db.Initialize();
    RunSql(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    auto reader = HoldReader(m_file);
    RunSql(db, "INSERT INTO t VALUES (2);");
    ASSERT_TRUE(PathExists(m_file + "-wal"));

    instance->Truncate();
    // The other process still has the old files open: nothing of them may be
    // left to pair with the new database.
    EXPECT_FALSE(PathExists(m_file + "-wal"));
    EXPECT_FALSE(PathExists(m_file + "-shm"));
    reader.reset();
    // The old log would have brought the table back into the new file.
    EXPECT_EQ(Sqlite("SELECT count(*) FROM sqlite_master;"), "0\n");
    RunSql(db, "CREATE TABLE fresh(x); INSERT INTO fresh VALUES (7);");
    EXPECT_EQ(Numbers(db, "SELECT x FROM fresh"), std::vector<unsigned long long>{7});
    db.Deinitialize();
    instance.reset();
    EXPECT_FALSE(PathExists(m_file + "-wal"));
    EXPECT_FALSE(PathExists(m_file + "-shm"));
}

TEST_F(DatabaseFilesTest, TruncateOfAMissingFileMakesANewDatabase)
{
    auto instance = boost::make_shared<YInstance>(Path());
    instance->Truncate();
    EXPECT_TRUE(PathExists(m_file));
    // A thread inside a lease cannot truncate the database under itself.
    auto scope = instance->GetConnection();
    EXPECT_EQ(ZynTest::ExpectYError([&]() { instance->Truncate(); }).code, 58u);
}

TEST_F(DatabaseFilesTest, RenameMovesTheDatabaseWithItsData)
{
    {
        YDb db(Path(), "");
        db.Initialize();
        RunSql(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
    }
    const std::string target = (*m_directory / "moved.db");
    Zyn::Db::SQLite::RenameDatabaseFile(Path(), At("moved.db"));
    EXPECT_FALSE(PathExists(m_file));
    EXPECT_FALSE(PathExists(m_file + "-wal"));
    EXPECT_EQ(SqliteOn(target, "SELECT sum(x) FROM t;"), "3\n");
    EXPECT_EQ(SqliteOn(target, "PRAGMA integrity_check;"), "ok\n");
}

// A database this process has open is never moved from under it, by either
// of its paths.
TEST_F(DatabaseFilesTest, RenameOfAnOpenDatabaseIsRefused)
{
    YDb db(Path(), "");
    db.Initialize();
    RunSql(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    const auto from =
        ZynTest::ExpectYError([&] { Zyn::Db::SQLite::RenameDatabaseFile(Path(), At("moved.db")); });
    EXPECT_EQ(from.code, 58u);
    EXPECT_EQ(from.info, "Database is open in this process: " + m_file);
    // Through another spelling of the same file too.
    const auto spelled = ZynTest::ExpectYError([&] {
        Zyn::Db::SQLite::RenameDatabaseFile(YPath(Zyn::YString(*m_directory / "./test.db")),
                                            At("moved.db"));
    });
    EXPECT_EQ(spelled.code, 58u);
    EXPECT_TRUE(PathExists(m_file));
    EXPECT_FALSE(PathExists(*m_directory / "moved.db"));
    EXPECT_EQ(Numbers(db, "SELECT x FROM t"), std::vector<unsigned long long>{1});
}

TEST_F(DatabaseFilesTest, AFailedRenameLeavesTheDatabaseWholeAndReadable)
{
    {
        YDb db(Path(), "");
        db.Initialize();
        RunSql(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
    }
    // Only a companion of the target is in the way.
    const std::string target = (*m_directory / "moved.db");
    {
        ZynTest::RunProgram({"touch", target + "-wal"});
    }
    const ZynTest::CaughtError e = ZynTest::ExpectYError(
        [&]() { Zyn::Db::SQLite::RenameDatabaseFile(Path(), At("moved.db")); });
    EXPECT_EQ(e.code, 33u);
    EXPECT_FALSE(PathExists(target));
    EXPECT_TRUE(PathExists(m_file));
    EXPECT_EQ(Sqlite("SELECT sum(x) FROM t;"), "3\n");
}

} // namespace
