// The agent database file: its name, schema, settings, reopening, the purge
// of a file SQLite calls corrupt, and the errors that must purge nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Database/YDatabase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/Profile/SharedProfiles.h"

#include "DatabaseTestSupport.h"
#include "Zyn/Db/tests/DbTestSupport.h"
#include "ZynTest/Durations.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using Corvane::Database::YDatabase;
using DatabaseTest::IntegrityCheck;
using DatabaseTest::Path;
using DatabaseTest::SameBytes;
using DatabaseTest::Sqlite;

const char kExpectedSchema[] =
    "CREATE TABLE file_info(path varchar NOT NULL UNIQUE, isDirectory boolean NOT NULL, "
    "backupSessionTime uint64 NOT NULL, metadataSize uint64 NOT NULL, databaseId uint64 NOT NULL, "
    "metadataHash varchar NOT NULL, PRIMARY KEY(path));\n"
    "CREATE INDEX backupSessionTime_index on file_info(backupSessionTime);\n"
    "CREATE TABLE commit_info(backupSessionTime uint64 NOT NULL, streamId varchar NOT NULL, "
    "commitId varchar NOT NULL,PRIMARY KEY(backupSessionTime, streamId));\n";

// The first column of the first row of sql, read on the database's own
// connection.
std::string QueryText(YDatabase& database, const std::string& sql)
{
    const Zyn::Db::IDb& db = database.GetBackingDb();
    return db.Perform(
        [&] {
            std::unique_ptr<Zyn::Db::YQueryBase> query = db.ExecQuery(sql);
            return std::string(query->GetString(0));
        },
        Zyn::Db::DEFERRED);
}

class DatabaseFileTest : public DatabaseTest::DatabaseFixture
{
};

TEST_F(DatabaseFileTest, NewDatabaseHasTheSchemaWalAndConnectionSettings)
{
    const std::string name = NewName("fresh");
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), true);
        EXPECT_EQ(FileOf(name), database.GetCurrentPath().AsUnixPath());
        EXPECT_EQ(database.GetOriginalPath(), database.GetCurrentPath());
        EXPECT_EQ("-10240", QueryText(database, "PRAGMA cache_size"));
        EXPECT_EQ("0", QueryText(database, "PRAGMA auto_vacuum"));
        // case_sensitive_like can only be seen by its effect.
        EXPECT_EQ("0", QueryText(database, "SELECT 'abc' LIKE 'ABC'"));
        EXPECT_EQ("1", QueryText(database, "SELECT 'abc' LIKE 'a%'"));
        EXPECT_FALSE(database.WasMoved());
        EXPECT_GT(database.GetSize(), 0u);
    }
    EXPECT_EQ(kExpectedSchema, Sqlite(FileOf(name), ".schema"));
    EXPECT_EQ("wal\n", Sqlite(FileOf(name), "PRAGMA journal_mode"));
    EXPECT_EQ("ok", IntegrityCheck(FileOf(name)));
}

TEST_F(DatabaseFileTest, ReopeningKeepsEveryRowAndDropsATableNamedTemp)
{
    const std::string name = NewName("keep");
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
    }
    Sqlite(FileOf(name), "INSERT INTO file_info VALUES('/a/',0,5,6,7,'h');"
                         "INSERT INTO commit_info VALUES(5,'s','c');"
                         "CREATE TABLE temp(x);");
    bool called = false;
    {
        YDatabase database(
            name, [&](const Zyn::YString&) { called = true; }, true);
    }
    EXPECT_FALSE(called);
    EXPECT_EQ("/a/|0|5|6|7|h\n", Sqlite(FileOf(name), "SELECT * FROM file_info"));
    EXPECT_EQ("5|s|c\n", Sqlite(FileOf(name), "SELECT * FROM commit_info"));
    EXPECT_EQ("", Sqlite(FileOf(name), "SELECT name FROM sqlite_master WHERE name='temp'"));
    EXPECT_EQ(kExpectedSchema, Sqlite(FileOf(name), ".schema"));
}

TEST_F(DatabaseFileTest, NamesThatCouldLeaveTheDirectoryAreRefusedBeforeAnyFile)
{
    const std::vector<std::string> bad = {"",
                                          ".",
                                          "..",
                                          std::string(245, 'a'),
                                          "a/b",
                                          "../x",
                                          std::string("a\0b", 3),
                                          "a\nb",
                                          "a\x7f",
                                          "a=b",
                                          "a[b",
                                          "a]b"};
    for (const std::string& name : bad)
    {
        const ZynTest::CaughtError e = ZynTest::CatchYError(
            [&] { YDatabase database(name, YDatabase::CorruptionCallback(), true); });
        EXPECT_EQ(58u, e.code) << name;
    }
    EXPECT_EQ("", ZynTest::RunProgram({"ls", "-A", m_dir.Path()}).output);

    // The longest name allowed still has room for every companion.
    const std::string longest(244, 'l');
    YDatabase database(longest, YDatabase::CorruptionCallback(), false);
    EXPECT_EQ("ok", IntegrityCheck(FileOf(longest)));
}

TEST_F(DatabaseFileTest, ASecondLiveObjectOfOneNameIsRefused)
{
    const std::string name = NewName("twice");
    {
        YDatabase first(name, YDatabase::CorruptionCallback(), true);
        const ZynTest::CaughtError e = ZynTest::CatchYError(
            [&] { YDatabase second(name, YDatabase::CorruptionCallback(), true); });
        EXPECT_EQ(311u, e.code);
        EXPECT_EQ("0\n", Sqlite(FileOf(name), "SELECT count(*) FROM file_info"));
    }
    // Free again once the first is gone, also after a refused construction.
    YDatabase again(name, YDatabase::CorruptionCallback(), true);
}

struct CorruptCase
{
    const char* what;
    bool withCallback;
    // Damages the database file at path.
    void (*damage)(const std::string& path);
};

void RandomBytes(const std::string& path)
{
    std::string bytes;
    for (unsigned int i = 0; i < 8192; ++i)
        bytes.push_back(static_cast<char>((i * 2654435761u) >> 13));
    ZynTest::WriteFile(path, bytes);
    // Stale companions of the damaged file must not survive the purge.
    ZynTest::WriteFile(path + "-journal", "stale");
}

void OverwriteSchemaPage(const std::string& path)
{
    Sqlite(path, "PRAGMA journal_mode=DELETE; CREATE TABLE t(a); INSERT INTO t VALUES(1);");
    ZynTest::RunPython("import sys\n"
                       "f=open(sys.argv[1],'r+b')\n"
                       "f.seek(100)\n"
                       "f.write(bytes((i*7+3)%256 for i in range(3000)))\n",
                       std::string(), {path});
}

TEST_F(DatabaseFileTest, AFileSqliteCallsCorruptIsSetAsideAndReplacedByAnEmptyDatabase)
{
    const CorruptCase cases[] = {{"random bytes", true, &RandomBytes},
                                 {"schema page overwritten", true, &OverwriteSchemaPage},
                                 {"random bytes, no callback", false, &RandomBytes}};
    for (const CorruptCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string name = NewName("corrupt");
        const std::string file = FileOf(name);
        c.damage(file);
        ZynTest::RunProgram({"cp", file, file + ".before"});

        ZynTest::ScopedRecordingLogger logger({510, 0x2000015});
        std::vector<std::string> texts;
        YDatabase::CorruptionCallback callback;
        if (c.withCallback)
            callback = [&](const Zyn::YString& text) { texts.push_back(text); };
        {
            YDatabase database(name, callback, true);
            EXPECT_EQ("0", QueryText(database, "SELECT count(*) FROM file_info"));
        }

        if (c.withCallback)
        {
            ASSERT_EQ(1u, texts.size());
            EXPECT_EQ(0u, texts[0].find("General failure using SQLite database; ")) << texts[0];
            EXPECT_EQ(1u,
                      logger->LinesContaining("Database is corrupt, forcing a rebuild: " + texts[0])
                          .size());
        }
        else
        {
            EXPECT_TRUE(logger->LinesContaining("forcing a rebuild").empty());
        }
        EXPECT_EQ(1u, logger
                          ->LinesContaining("Error while opening SQLite database,  treating "
                                            "database as corrupt: ")
                          .size());
        EXPECT_EQ(
            1u,
            logger->LinesContaining("Deleting and reopening sqlite db at path: " + file).size());
        EXPECT_TRUE(SameBytes(file + ".before", file + ".corrupt"));
        EXPECT_NE(0, ::access((file + "-journal").c_str(), F_OK));
        EXPECT_EQ(kExpectedSchema, Sqlite(file, ".schema"));
        EXPECT_EQ("0\n0\n", Sqlite(file, "SELECT count(*) FROM file_info;"
                                         "SELECT count(*) FROM commit_info;"));
        EXPECT_EQ("ok", IntegrityCheck(file));
    }
}

// Overwrites one page of a b-tree of the database file with garbage: the
// root page of the table or index named, or (leaf) the page reached from
// that root through the right-most child pointers. Reads the schema through
// a read-only connection, so it may run while the database is open.
void DamagePage(const std::string& file, const std::string& btree, bool leaf)
{
    ZynTest::RunPython("import sqlite3, struct, sys\n"
                       "path, name, leaf = sys.argv[1], sys.argv[2], sys.argv[3] == '1'\n"
                       "c = sqlite3.connect('file:%s?mode=ro' % path, uri=True)\n"
                       "size = c.execute('PRAGMA page_size').fetchone()[0]\n"
                       "page = c.execute('SELECT rootpage FROM sqlite_master WHERE name=?', "
                       "(name,)).fetchone()[0]\n"
                       "c.close()\n"
                       "f = open(path, 'r+b')\n"
                       "def header(n):\n"
                       "    f.seek((n - 1) * size + (100 if n == 1 else 0))\n"
                       "    return f.read(12)\n"
                       "while leaf and header(page)[0] in (2, 5):\n"
                       "    page = struct.unpack('>I', header(page)[8:12])[0]\n"
                       "if leaf and header(page)[0] not in (10, 13):\n"
                       "    sys.exit('no leaf under ' + name)\n"
                       "f.seek((page - 1) * size)\n"
                       "f.write(bytes((i * 7 + 3) % 256 for i in range(size)))\n"
                       "f.close()\n",
                       std::string(), {file, btree, leaf ? "1" : "0"});
}

// A database of 500 files and a commit row, written by the agent and then
// by the sqlite3 program, closed.
void FillDatabase(const std::string& name, const std::string& file)
{
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
    }
    Sqlite(file, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                 "INSERT INTO file_info SELECT '/some/longer/directory/name/f'||i||'/',0,i,i,i,"
                 "'0123456789abcdef0123456789abcdef01234567' FROM n;"
                 "INSERT INTO commit_info VALUES(1700000000,'bs1',"
                 "'00000000-0000-0000-0000-00000000000c');");
}

// Damage the open test's own statements do not meet (an index page, a data
// page, the commit table) is found by the next open all the same: the file
// is set aside byte for byte as "<name>.db.corrupt", the callback hears of
// it once, and the database starts empty, so that its owner finds no commit
// rows and asks for a rebuild. An undamaged file keeps its rows.
TEST_F(DatabaseFileTest, DamageTheOpenTestDoesNotMeetIsFoundByTheNextOpen)
{
    struct Case
    {
        const char* btree;
        bool leaf;
        bool damaged;
    };
    const Case cases[] = {{"sqlite_autoindex_file_info_1", false, true},
                          {"sqlite_autoindex_file_info_1", true, true},
                          {"backupSessionTime_index", false, true},
                          {"file_info", true, true},
                          {"commit_info", false, true},
                          {"sqlite_autoindex_commit_info_1", false, true},
                          {"undamaged", false, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.btree) + (c.leaf ? " leaf" : " root"));
        const std::string name = NewName("damaged");
        const std::string file = FileOf(name);
        FillDatabase(name, file);
        if (c.damaged)
            DamagePage(file, c.btree, c.leaf);
        ZynTest::RunProgram({"cp", file, file + ".before"});

        ZynTest::ScopedRecordingLogger logger({510, 0x2000015});
        std::vector<std::string> texts;
        YDatabase database(
            name, [&](const Zyn::YString& text) { texts.push_back(text); }, false);
        if (!c.damaged)
        {
            EXPECT_TRUE(texts.empty());
            EXPECT_EQ("500", QueryText(database, "SELECT count(*) FROM file_info"));
            EXPECT_TRUE(database.Find(Path("/some/longer/directory/name/f7")));
            EXPECT_EQ(1u, database.GetCommits().size());
            EXPECT_NE(0, ::access((file + ".corrupt").c_str(), F_OK));
            continue;
        }
        ASSERT_EQ(1u, texts.size());
        EXPECT_EQ(0u, texts[0].find("General failure using SQLite database; ")) << texts[0];
        EXPECT_EQ(1u, logger
                          ->LinesContaining("Error while opening SQLite database,  treating "
                                            "database as corrupt: ")
                          .size());
        EXPECT_EQ(1u, logger->LinesContaining("Database is corrupt, forcing a rebuild: ").size());
        EXPECT_EQ(
            1u,
            logger->LinesContaining("Deleting and reopening sqlite db at path: " + file).size());
        EXPECT_TRUE(SameBytes(file + ".before", file + ".corrupt"));
        EXPECT_EQ("0", QueryText(database, "SELECT count(*) FROM file_info"));
        EXPECT_FALSE(database.Find(Path("/some/longer/directory/name/f7")));
        EXPECT_TRUE(database.GetCommits().empty());
        EXPECT_EQ(kExpectedSchema, Sqlite(file, ".schema"));
        EXPECT_EQ("ok", IntegrityCheck(file));
    }
}

// Damage that appears while the database is open: the first statement that
// meets it (on a new connection, which has none of the pages cached)
// reports it once through the callback, and the next open sets the file
// aside and starts empty.
TEST_F(DatabaseFileTest, DamageFoundAfterTheOpenIsReportedAndTheNextOpenSetsTheFileAside)
{
    const std::string name = NewName("damaged");
    const std::string file = FileOf(name);
    FillDatabase(name, file);

    ZynTest::ScopedRecordingLogger logger({510, 0x2000015});
    std::vector<std::string> texts;
    YDatabase database(
        name, [&](const Zyn::YString& text) { texts.push_back(text); }, false);
    EXPECT_TRUE(texts.empty());
    DamagePage(file, "sqlite_autoindex_file_info_1", false);
    // This thread's connection (which has the pages cached) stays busy, so
    // the other thread's statements run on a new one.
    const Zyn::Db::IDb& db = database.GetBackingDb();
    db.Perform(
        [&] {
            std::thread([&] {
                for (int i = 0; i < 3; ++i)
                    EXPECT_TRUE(ZynTest::CatchYError([&] {
                                    database.Find(Path("/some/longer/directory/name/f7"));
                                }).raised);
            }).join();
        },
        Zyn::Db::DEFERRED);
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(0u, texts[0].find("General failure using SQLite database; ")) << texts[0];
    EXPECT_EQ(1u, logger->LinesContaining("Database is corrupt, forcing a rebuild: ").size());

    // The damaged file is kept aside, and the database starts empty.
    database.Open();
    ASSERT_EQ(0, ::access((file + ".corrupt").c_str(), F_OK));
    EXPECT_NE("ok\n", ZynTest::RunProgram(
                          {"sqlite3", "-batch", file + ".corrupt", "PRAGMA integrity_check"})
                          .output);
    EXPECT_EQ("0", QueryText(database, "SELECT count(*) FROM file_info"));
    EXPECT_FALSE(database.Find(Path("/some/longer/directory/name/f7")));
    EXPECT_EQ(1u, texts.size());
    EXPECT_EQ("ok", IntegrityCheck(file));
}

// A database that is not the agent's is refused by read-only checks, before
// a connection changes a byte of it; it is no corruption either.
TEST_F(DatabaseFileTest, AForeignDatabaseIsRefusedAndStaysByteForByte)
{
    const char* const schemas[] = {
        "CREATE TABLE other(a); INSERT INTO other VALUES(1);",
        "CREATE TABLE file_info(x); INSERT INTO file_info VALUES(1);",
        "CREATE TABLE file_info(path varchar NOT NULL UNIQUE, isDirectory boolean NOT NULL, "
        "backupSessionTime uint64 NOT NULL, metadataSize uint64 NOT NULL, databaseId uint64 NOT "
        "NULL, metadataHash varchar NOT NULL, PRIMARY KEY(path)); CREATE TABLE log(x); CREATE "
        "TRIGGER "
        "t AFTER INSERT ON file_info BEGIN INSERT INTO log VALUES(new.path); END;"};
    for (const char* schema : schemas)
    {
        SCOPED_TRACE(schema);
        const std::string name = NewName("foreign");
        const std::string file = FileOf(name);
        Sqlite(file, std::string("PRAGMA journal_mode=DELETE; ") + schema);
        ZynTest::RunProgram({"cp", file, file + ".before"});
        bool called = false;
        const ZynTest::CaughtError e = ZynTest::CatchYError([&] {
            YDatabase database(
                name, [&](const Zyn::YString&) { called = true; }, true);
        });
        EXPECT_EQ(155u, e.code);
        EXPECT_FALSE(called);
        EXPECT_TRUE(SameBytes(file + ".before", file));
        for (const char* suffix : {".corrupt", "-wal", "-shm", "-journal"})
            EXPECT_NE(0, ::access((file + suffix).c_str(), F_OK)) << suffix;
    }
}

TEST_F(DatabaseFileTest, AFileANonRootUserCannotWriteGivesItsErrorAndStaysAsItWas)
{
    const std::string name = NewName("readonly");
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
    }
    const std::string file = FileOf(name);
    Sqlite(file, "INSERT INTO file_info VALUES('/a/',0,5,6,7,'h');");
    ZynTest::RunProgram({"cp", file, file + ".before"});
    ASSERT_EQ(0, ::chmod(m_dir.Path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0444));
    // The profile is read once as root, so the user's thread finds it cached.
    (void)Zyn::Profile::OpenSystem();

    bool called = false;
    ZynTest::CaughtError e;
    ZynTest::AsNobody([&] {
        e = ZynTest::CatchYError([&] {
            YDatabase database(
                name, [&](const Zyn::YString&) { called = true; }, false);
        });
    });
    EXPECT_TRUE(e.raised);
    EXPECT_FALSE(called);
    EXPECT_TRUE(SameBytes(file + ".before", file));
    EXPECT_NE(0, ::access((file + ".corrupt").c_str(), F_OK));
}

// The sqlite3 program holding the database's write lock (BEGIN EXCLUSIVE):
// an open and a commit give the busy error 89 once the busy limit has
// passed; nothing is purged or changed, and the commit's records wait in
// memory for the retry that succeeds once the lock is gone.
TEST_F(DatabaseFileTest, ALockHeldByAnotherProcessGivesItsErrorAndPurgesNothing)
{
    const std::string name = NewName("locked");
    const std::string file = FileOf(name);
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
    }
    Sqlite(file, "INSERT INTO file_info VALUES('/a/',0,5,6,7,'h');");
    ZynTest::RunProgram({"cp", file, file + ".before"});
    const Zyn::Time::YDuration savedLimit = YDatabase::GetBusyTimeLimit();
    YDatabase::SetBusyTimeLimit(ZynTest::Ms(300));

    bool called = false;
    const YDatabase::CorruptionCallback callback = [&](const Zyn::YString&) { called = true; };
    {
        const auto holder = ZynDbTest::StartSqliteHolder(
            file, "BEGIN EXCLUSIVE; INSERT INTO file_info VALUES('/b/',0,5,6,8,'h');");
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { YDatabase database(name, callback, false); });
        EXPECT_EQ(89u, e.code);
        EXPECT_TRUE(SameBytes(file + ".before", file));
    }

    const Zyn::Time::YUtc session(1700000000);
    const Zyn::Type::YUuid commit(Zyn::YString("00000000-0000-0000-0000-00000000000c"));
    YDatabase database(name, callback, false);
    database.Update(Corvane::Database::YFileRecord(Path("/c"), false, session, 1, 9, "h", "s", 1));
    {
        const auto holder = ZynDbTest::StartSqliteHolder(file, "BEGIN EXCLUSIVE;");
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { database.CommitToDisk(session, "s", 1, commit); });
        EXPECT_EQ(89u, e.code);
        Corvane::Database::YFileRecord record;
        ASSERT_TRUE(database.Find(Path("/c"), record));
        EXPECT_EQ("s", record.streamId);
    }
    database.CommitToDisk(session, "s", 1, commit);
    YDatabase::SetBusyTimeLimit(savedLimit);

    EXPECT_FALSE(called);
    EXPECT_NE(0, ::access((file + ".corrupt").c_str(), F_OK));
    EXPECT_EQ("/a/\n/c/\n", Sqlite(file, "SELECT path FROM file_info ORDER BY path"));
    EXPECT_EQ("1700000000|s|00000000-0000-0000-0000-00000000000c\n",
              Sqlite(file, "SELECT * FROM commit_info"));
    EXPECT_EQ("ok", IntegrityCheck(file));
}

} // namespace
