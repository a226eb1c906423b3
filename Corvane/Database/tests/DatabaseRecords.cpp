// The in-memory file table, its writes to file_info, the queued removals and
// the commits, read back with Python's sqlite3 module (paths as bytes).

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Database/YDatabase.h"
#include "Corvane/Database/YDatabaseIterator.h"
#include "Zyn/Profile/SystemProfile.h"

#include "DatabaseTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using Corvane::Database::YCommitRecord;
using Corvane::Database::YDatabase;
using Corvane::Database::YFileRecord;
using DatabaseTest::IntegrityCheck;
using DatabaseTest::Path;
using DatabaseTest::Sqlite;

// Both the session time of the records built here and the one most commits use. The commit test
// departs from it with 5 and 1700000001 to show what another session's time does to the stored
// rows.
const Zyn::Time::YUtc kSession(1700000000);

// Group 0 makes a record count as unchanged, a higher group as changed, and id 0 stands for a
// record that has no database id yet. The id also shapes the hash, so a row shows which record
// wrote it: id 12 gives the row values 1700000000, 10, 12 and hash12.
YFileRecord Record(const std::string& path, const std::string& stream, unsigned int group,
                   unsigned long long id, bool directory = false)
{
    return YFileRecord(Path(path), directory, kSession, 10, id, "hash" + std::to_string(id), stream,
                       group);
}

Zyn::Type::YUuid Uuid(const std::string& text)
{
    return Zyn::Type::YUuid(Zyn::YString(text));
}

// file_info as Python's sqlite3 reads it: one "path|databaseId" line per
// row in path order, the path as the repr of its bytes.
std::string FileInfo(const std::string& file)
{
    // Python opens its own connection, so it sees committed rows and nothing that is still in the
    // database's memory. text_factory=bytes keeps paths that are not valid UTF-8 readable, and an
    // empty table gives an empty string.
    return ZynTest::RunPython(
        "import sqlite3,sys\n"
        "c=sqlite3.connect(sys.argv[1])\n"
        "c.text_factory=bytes\n"
        "for p,i in c.execute('SELECT path,databaseId FROM file_info ORDER BY path'):\n"
        "  print('%r|%d'%(p,i))\n",
        std::string(), {file});
}

class DatabaseRecordsTest : public DatabaseTest::DatabaseFixture
{
protected:
    // The base class goes first: it starts the task layer and points the database directory at the
    // test's own, and both must be in place before the database is opened.
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        m_name = NewName("records");
        m_database.reset(new YDatabase(m_name, YDatabase::CorruptionCallback(), false));
    }
    void TearDown() override
    {
        // The database is closed before Python checks the file, so the check also covers whatever
        // closing writes. The base class comes last because it restores the directory and stops
        // the task layer the database ran on.
        m_database.reset();
        EXPECT_EQ("ok", IntegrityCheck(FileOf(m_name)));
        // The threshold lives in the profile and not in the fixture, so a value of 3 or 0 set by
        // one test would otherwise carry over into the next.
        Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "10000");
        DatabaseFixture::TearDown();
    }
    std::string File() const { return FileOf(m_name); }
    // Find alone cannot tell memory from disk, as it answers from both. A record read from disk
    // comes back with an empty stream id, so a non-empty one proves a hit in memory. This holds as
    // long as the tests give their records a stream id.
    bool InMemory(const std::string& path)
    {
        YFileRecord found;
        return m_database->Find(Path(path), found) && !found.streamId.empty();
    }

    // Kept apart from the database because TearDown still needs the file's path once the database
    // is gone.
    std::string m_name;
    std::unique_ptr<YDatabase> m_database;
};

TEST_F(DatabaseRecordsTest, FindAnswersFromMemoryThenFromDisk)
{
    YDatabase& db = *m_database;
    db.Add(Record("/mem/file", "s", 4, 0));
    // The row is written past the open database, so Find can get it from disk alone. Stored paths
    // end in a slash, while the lookup below and the path it returns have none.
    Sqlite(File(), "INSERT INTO file_info VALUES('/disk/file/',1,7,8,9,'hh')");

    YFileRecord record;
    ASSERT_TRUE(db.Find(Path("/mem/file"), record));
    EXPECT_EQ("s", record.streamId);
    EXPECT_EQ(4u, record.groupId);
    ASSERT_TRUE(db.Find(Path("/disk/file"), record));
    EXPECT_EQ("/disk/file", record.path.AsUnixPath());
    EXPECT_TRUE(record.isDirectory);
    EXPECT_EQ(9u, record.databaseId);
    // file_info has no column for the stream or the group, so both come back empty. InMemory
    // relies on this.
    EXPECT_EQ("", record.streamId);
    EXPECT_EQ(0u, record.groupId);
    // The record is filled beforehand to show that a failed Find leaves the caller's object as it
    // was.
    YFileRecord untouched = Record("/keep", "k", 1, 1);
    EXPECT_FALSE(db.Find(Path("/absent"), untouched));
    EXPECT_EQ("/keep", untouched.path.AsUnixPath());
    EXPECT_FALSE(db.Find(Path("/absent")));

    // Add refuses a path already in memory; Update replaces it.
    EXPECT_EQ(58u, ZynTest::CatchYError([&] { db.Add(Record("/mem/file", "t", 9, 0)); }).code);
    ASSERT_TRUE(db.Find(Path("/mem/file"), record));
    EXPECT_EQ("s", record.streamId);
    db.Update(Record("/mem/file", "t", 9, 0));
    ASSERT_TRUE(db.Find(Path("/mem/file"), record));
    EXPECT_EQ("t", record.streamId);
}

TEST_F(DatabaseRecordsTest, UnchangedRecordsGoToDiskInBatchesOfTheConfiguredThreshold)
{
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "3");
    YDatabase& db = *m_database;
    db.Update(Record("/u/1", "s", 0, 1));
    db.Update(Record("/u/2", "s", 0, 2));
    db.Update(Record("/c/1", "s", 2, 0));
    // Three unchanged records are now in memory and the threshold is 3, yet nothing is written:
    // the count is kept per stream, with two for s and one for t. The record of group 2 does not
    // count.
    db.Update(Record("/t/1", "t", 0, 11));
    EXPECT_EQ(2u, db.NumOfUnchangedRecordsInMemory("s"));
    EXPECT_EQ("", FileInfo(File()));
    db.Update(Record("/u/3", "s", 0, 3));
    // The third unchanged update of s writes s's group-0 records only.
    EXPECT_EQ("b'/u/1/'|1\nb'/u/2/'|2\nb'/u/3/'|3\n", FileInfo(File()));
    EXPECT_EQ(0u, db.NumOfUnchangedRecordsInMemory("s"));
    EXPECT_EQ(1u, db.NumOfUnchangedRecordsInMemory("t"));
    EXPECT_TRUE(InMemory("/c/1"));
    EXPECT_TRUE(InMemory("/t/1"));
    // A stream the table does not know is an error and not a count of 0. Stream s gave 0 above
    // because a batch write leaves the stream known.
    EXPECT_EQ(58u, ZynTest::CatchYError([&] { db.NumOfUnchangedRecordsInMemory("x"); }).code);

    // With a threshold of 0 every unchanged update writes every stream's.
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "0");
    // The single record of t is written although t got no update here. The record of group 2
    // stays, as it is not an unchanged one.
    db.Update(Record("/u/4", "s", 0, 4));
    EXPECT_FALSE(InMemory("/t/1"));
    EXPECT_TRUE(InMemory("/c/1"));
    EXPECT_EQ("b'/t/1/'|11\nb'/u/1/'|1\nb'/u/2/'|2\nb'/u/3/'|3\nb'/u/4/'|4\n", FileInfo(File()));
}

TEST_F(DatabaseRecordsTest, AThresholdChangedDuringAJobHoldsFromTheNextWrite)
{
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "3");
    YDatabase& db = *m_database;
    db.Update(Record("/u/1", "s", 0, 1));
    // Lowered within a batch: the batch keeps the threshold it began with.
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "1");
    // The count reaches 2, which would have caused a write had the lowered threshold of 1 been in
    // force. The batch began with 3, so it takes the third update to write its three rows.
    db.Update(Record("/u/2", "s", 0, 2));
    EXPECT_EQ(2u, db.NumOfUnchangedRecordsInMemory("s"));
    EXPECT_EQ("", FileInfo(File()));
    db.Update(Record("/u/3", "s", 0, 3));
    EXPECT_EQ(3u, ZynTest::Lines(FileInfo(File())).size());
    // After that write the new threshold holds: every update writes.
    db.Update(Record("/u/4", "s", 0, 4));
    EXPECT_EQ(4u, ZynTest::Lines(FileInfo(File())).size());
    EXPECT_EQ(0u, db.NumOfUnchangedRecordsInMemory("s"));

    // Any write to file_info starts a new batch, a changed group's too.
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "3");
    // The last write happened while the setting was 1, yet this record stays in memory. So the
    // threshold is read at the first update after a write, when it is already 3, and not at the
    // write itself.
    db.Update(Record("/u/5", "s", 0, 5));
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "2");
    db.Update(Record("/c/1", "t", 1, 21));
    // Writes the changed record of t, the fifth row, and leaves /u/5 where it is. The batch of s
    // is restarted all the same, which the next update shows.
    db.ProcessFileRecordsToDisk("t", 1);
    EXPECT_EQ(5u, ZynTest::Lines(FileInfo(File())).size());
    EXPECT_TRUE(InMemory("/u/5"));
    // The threshold is read anew as 2, and /u/5 with /u/6 makes two, so both are written: 5 rows
    // become 7. With the old threshold of 3 they would have stayed in memory.
    db.Update(Record("/u/6", "s", 0, 6));
    EXPECT_EQ(7u, ZynTest::Lines(FileInfo(File())).size());
    EXPECT_FALSE(InMemory("/u/5"));
    EXPECT_FALSE(InMemory("/u/6"));
}

TEST_F(DatabaseRecordsTest, ARangeGoesToDiskWholeOrNotAtAll)
{
    YDatabase& db = *m_database;
    for (unsigned int group = 0; group <= 7; ++group)
        db.Update(Record("/s/" + std::to_string(group), "s", group, 100 + group));
    db.Update(Record("/other", "s2", 1, 50));
    // The range runs from group 0 up to and including group 5, which gives the ids 100 to 105. The
    // record of s2 has group 1 and would fit by number, but it belongs to another stream.
    db.ProcessFileRecordsToDisk("s", 5);
    EXPECT_EQ("b'/s/0/'|100\nb'/s/1/'|101\nb'/s/2/'|102\nb'/s/3/'|103\nb'/s/4/'|104\n"
              "b'/s/5/'|105\n",
              FileInfo(File()));
    EXPECT_TRUE(InMemory("/s/6"));
    EXPECT_TRUE(InMemory("/other"));

    // A record without its id fails the whole range: nothing of it is written.
    db.Update(Record("/s/late", "s", 6, 0));
    EXPECT_EQ(58u, ZynTest::CatchYError([&] { db.ProcessFileRecordsToDisk("s", 7); }).code);
    EXPECT_TRUE(InMemory("/s/6"));
    EXPECT_TRUE(InMemory("/s/7"));
    EXPECT_TRUE(InMemory("/s/late"));
    EXPECT_EQ(6u, ZynTest::Lines(FileInfo(File())).size());

    // Partial SetDatabaseIds: the pairs before a failing one stay applied.
    const std::vector<std::pair<Zyn::File::YPath, unsigned long long>> ids = {
        {Path("/s/late"), 777}, {Path("/nowhere"), 778}, {Path("/s/7"), 779}};
    // The first pair is applied, the second fails and the third is not reached: /s/late gets 777
    // while /s/7 keeps 107 instead of 779.
    const ZynTest::CaughtError missing = ZynTest::CatchYError([&] { db.SetDatabaseIds(ids); });
    EXPECT_EQ(58u, missing.code);
    EXPECT_EQ("cannot find path to update database Id: /nowhere", missing.info);
    YFileRecord record;
    ASSERT_TRUE(db.Find(Path("/s/late"), record));
    EXPECT_EQ(777u, record.databaseId);
    ASSERT_TRUE(db.Find(Path("/s/7"), record));
    EXPECT_EQ(107u, record.databaseId);
    // The record of /s/0 has already gone to disk. Ids can be set on records in memory alone, so
    // its path fails just like an unknown one.
    EXPECT_EQ(58u, ZynTest::CatchYError([&] { db.SetDatabaseIds({{Path("/s/0"), 1}}); }).code);

    // The range that failed before succeeds now that /s/late has its id 777. Nothing had to be
    // added again, because the failure left the records in memory.
    db.ProcessFileRecordsToDisk("s", 7);
    EXPECT_EQ("b'/s/0/'|100\nb'/s/1/'|101\nb'/s/2/'|102\nb'/s/3/'|103\nb'/s/4/'|104\n"
              "b'/s/5/'|105\nb'/s/6/'|106\nb'/s/7/'|107\nb'/s/late/'|777\n",
              FileInfo(File()));
}

TEST_F(DatabaseRecordsTest, PendingRecordsForbidTheFlushOfChangesAndTheWalk)
{
    YDatabase& db = *m_database;
    // With nothing in memory the flush is a quiet no-op and not an error.
    db.FlushUnchangedEntriesToDisk();
    db.Update(Record("/changed", "s", 3, 5));
    // A record of group 3 is a change that waits for its commit, so the flush refuses with 521. It
    // neither writes the record nor drops it.
    const ZynTest::CaughtError flush =
        ZynTest::CatchYError([&] { db.FlushUnchangedEntriesToDisk(); });
    EXPECT_EQ(521u, flush.code);
    EXPECT_EQ("", FileInfo(File()));
    EXPECT_TRUE(InMemory("/changed"));
    // The caller's text opens the error message and the number of records in memory follows it.
    // IterateItems is refused with the same code while a record is pending.
    const ZynTest::CaughtError walk =
        ZynTest::CatchYError([&] { db.RequireInMemoryTableIsEmpty("Walk"); });
    EXPECT_EQ(521u, walk.code);
    EXPECT_EQ("Walk (in memory row count is 1)", walk.info);
    EXPECT_EQ(521u, ZynTest::CatchYError([&] { db.IterateItems(YDatabase::ItemType(0), 8); }).code);

    // Drops the changed record without writing it, which clears the way for the flush. No row of
    // /changed appears on disk afterwards.
    db.RemoveImmediatelyFromMemory(Path("/changed"));
    db.Update(Record("/same", "s", 0, 6));
    db.FlushUnchangedEntriesToDisk();
    EXPECT_EQ("b'/same/'|6\n", FileInfo(File()));
    db.RequireInMemoryTableIsEmpty("Walk");
    // Unlike a batch write, which leaves a count of 0, the full flush makes the table forget the
    // stream, so asking for it is an error again.
    EXPECT_EQ(58u, ZynTest::CatchYError([&] { db.NumOfUnchangedRecordsInMemory("s"); }).code);

    // Every stream's records are written, one moved to another stream with
    // its newer numbers; a row of the path already there gets every column
    // anew. A record without its id fails the flush and nothing is written.
    Sqlite(File(), "INSERT INTO file_info VALUES('/u/b/',1,5,99,99,'old')");
    db.Update(Record("/u/a", "s0", 0, 11));
    db.Update(Record("/u/b", "s1", 0, 12));
    db.Update(Record("/u/c", "s1", 0, 13));
    db.Update(Record("/u/c", "s2", 0, 14));
    // Id 0 makes this one record block the flush of every stream: the row of /u/b still shows 99
    // afterwards, and the good records remain in memory.
    db.Update(Record("/u/d", "s0", 0, 0));
    EXPECT_EQ(58u, ZynTest::CatchYError([&] { db.FlushUnchangedEntriesToDisk(); }).code);
    EXPECT_EQ("b'/same/'|6\nb'/u/b/'|99\n", FileInfo(File()));
    EXPECT_TRUE(InMemory("/u/a"));
    db.RemoveImmediatelyFromMemory(Path("/u/d"));
    db.FlushUnchangedEntriesToDisk();
    EXPECT_EQ("b'/same/'|6\nb'/u/a/'|11\nb'/u/b/'|12\nb'/u/c/'|14\n", FileInfo(File()));
    // The old row was a directory with the numbers 5, 99, 99 and the hash old. No column of it
    // survives.
    EXPECT_EQ("/u/b/|0|1700000000|10|12|hash12\n",
              Sqlite(File(), "SELECT * FROM file_info WHERE path = '/u/b/'"));
    db.RequireInMemoryTableIsEmpty("Walk");
}

TEST_F(DatabaseRecordsTest, RemovalsRunInOrderAtTheirGroupsCommitAndDeleteOnlyWhatWasQueued)
{
    YDatabase& db = *m_database;
    Sqlite(File(), "INSERT INTO file_info VALUES('/r/a/',0,1,1,31,'h'),('/r/b/',0,1,1,32,'h'),"
                   "('/r/c/',0,1,1,33,'h'),('/r/d/',0,1,1,34,'h')");
    ZynTest::ScopedRecordingLogger logger({510});
    // The result is the database id that was queued, or 0 when nothing was.
    EXPECT_EQ(0u, db.RemoveIfExists(Path("/r/none"), "s", 3));
    EXPECT_EQ(32u, db.RemoveIfExists(Path("/r/b"), "s", 3));
    EXPECT_EQ(31u, db.RemoveIfExists(Path("/r/a"), "s", 3));
    EXPECT_EQ(33u, db.RemoveIfExists(Path("/r/c"), "s", 7));
    EXPECT_EQ(0u, db.RemoveIfExists(Path("/r/a"), "s", 4)); // id already queued
    EXPECT_TRUE(db.IsQueuedForRemove(31));
    // An in-memory record without its id is never queued.
    db.Add(Record("/r/new", "s", 2, 0));
    EXPECT_EQ(0u, db.RemoveIfExists(Path("/r/new"), "s", 3));
    EXPECT_FALSE(db.IsQueuedForRemove(0));
    db.RemoveImmediatelyFromMemory(Path("/r/new"));

    // The removals wait for groups 3 and 7, so a commit up to group 2 deletes nothing. The one up
    // to group 5 runs those of group 3 and leaves id 33 queued.
    db.CommitToDisk(kSession, "s", 2, Uuid("00000000-0000-0000-0000-000000000001"));
    EXPECT_EQ(4u, ZynTest::Lines(FileInfo(File())).size());
    db.CommitToDisk(kSession, "s", 5, Uuid("00000000-0000-0000-0000-000000000002"));
    EXPECT_EQ("b'/r/c/'|33\nb'/r/d/'|34\n", FileInfo(File()));
    EXPECT_FALSE(db.IsQueuedForRemove(31));
    EXPECT_TRUE(db.IsQueuedForRemove(33));

    // A newer row that a commit wrote for a queued path stays.
    db.Update(Record("/r/c", "s", 6, 99));
    db.CommitToDisk(kSession, "s", 7, Uuid("00000000-0000-0000-0000-000000000003"));
    EXPECT_EQ("b'/r/c/'|99\nb'/r/d/'|34\n", FileInfo(File()));
    EXPECT_FALSE(db.IsQueuedForRemove(33));

    // One entry for the same removal queued twice; two for two groups.
    db.Remove(Path("/r/d"), 34, "s", 8);
    db.Remove(Path("/r/d"), 34, "s", 8);
    db.CommitToDisk(kSession, "s", 8, Uuid("00000000-0000-0000-0000-000000000004"));
    EXPECT_EQ("b'/r/c/'|99\n", FileInfo(File()));
    // The logger has been recording since the first removal, so this also covers id 33, whose row
    // had been replaced by the time its removal ran.
    EXPECT_TRUE(logger->LinesContaining("Error removing").empty());
}

TEST_F(DatabaseRecordsTest, ACommitIsOneTransactionAndKeepsEverythingForARetryOnFailure)
{
    YDatabase& db = *m_database;
    Sqlite(File(), "INSERT INTO file_info VALUES('/gone/',0,1,1,41,'h')");
    db.Update(Record("/x/1", "s", 1, 1));
    db.Update(Record("/x/2", "s", 2, 2));
    EXPECT_EQ(41u, db.RemoveIfExists(Path("/gone"), "s", 1));
    // The commit row cannot be written: nothing of the commit may land.
    Sqlite(File(), "CREATE TRIGGER refuse BEFORE INSERT ON commit_info BEGIN "
                   "SELECT RAISE(FAIL,'refused'); END;");
    ZynTest::ScopedRecordingLogger logger({510});
    EXPECT_TRUE(ZynTest::CatchYError([&] {
                    db.CommitToDisk(kSession, "s", 2, Uuid("00000000-0000-0000-0000-00000000000a"));
                }).raised);
    EXPECT_EQ(1u, logger->LinesContaining("CommitToDisk failed.  Error: ").size());
    EXPECT_EQ(1u, logger->LinesContaining("Error adding commit info to DB").size());
    EXPECT_EQ("b'/gone/'|41\n", FileInfo(File()));
    EXPECT_EQ("", Sqlite(File(), "SELECT * FROM commit_info"));
    EXPECT_TRUE(InMemory("/x/1"));
    EXPECT_TRUE(db.IsQueuedForRemove(41));

    Sqlite(File(), "DROP TRIGGER refuse");
    // The same call with the same commit id completes the work, since the records and the queued
    // removal were kept. Only now do they leave memory and the queue.
    db.CommitToDisk(kSession, "s", 2, Uuid("00000000-0000-0000-0000-00000000000a"));
    EXPECT_EQ("b'/x/1/'|1\nb'/x/2/'|2\n", FileInfo(File()));
    EXPECT_EQ("1700000000|s|00000000-0000-0000-0000-00000000000a\n",
              Sqlite(File(), "SELECT * FROM commit_info"));
    EXPECT_FALSE(InMemory("/x/1"));
    EXPECT_FALSE(db.IsQueuedForRemove(41));
}

TEST_F(DatabaseRecordsTest, CommitRowsKeepOneSessionAndComeBackInRecordOrder)
{
    YDatabase& db = *m_database;
    // The row of session time 5 is replaced by the next commit, which carries another session
    // time.
    db.CommitToDisk(Zyn::Time::YUtc(5), "old", 0, Uuid("00000000-0000-0000-0000-0000000000ff"));
    db.CommitToDisk(kSession, "s", 0, Uuid("00000000-0000-0000-0000-000000000001"));
    EXPECT_EQ("1700000000|s|00000000-0000-0000-0000-000000000001\n",
              Sqlite(File(), "SELECT * FROM commit_info"));
    // No records and no removals: the commit row is written all the same.
    db.CommitToDisk(kSession, "s", 3, Uuid("00000000-0000-0000-0000-000000000002"));
    // The names are added out of order and chosen to tell byte order from other orders: S comes
    // before s, s10 before s9, and the name with the non-ASCII letter last.
    const char* const streams[] = {"s10", "s9", "S", "s\xc3\xa9", "s"};
    const char* const uuids[] = {"ffffffff-0000-0000-0000-000000000000",
                                 "0fffffff-0000-0000-0000-000000000000",
                                 "00000000-0000-0000-0000-0000000000aa"};
    for (const char* stream : streams)
    {
        // Fifteen calls leave five rows, because a later commit of a stream replaces the earlier
        // one.
        for (const char* uuid : uuids)
            db.AddOrUpdate(YCommitRecord(kSession, stream, Uuid(uuid)));
    }
    EXPECT_EQ("", Sqlite(File(), "SELECT * FROM commit_info WHERE backupSessionTime=5"));

    std::string ours;
    for (const YCommitRecord& record : db.GetCommits())
    {
        ours += std::to_string(record.backupSessionTime.GetSeconds()) + "|" +
                std::string(record.streamId) + "|" + std::string(record.commitId.GetString()) +
                "\n";
    }
    // The query has no ORDER BY. Python sorts the rows itself by time, stream bytes and uuid
    // bytes, so the expected order does not come from the database under test.
    const std::string python = ZynTest::RunPython(
        "import sqlite3,sys,uuid\n"
        "c=sqlite3.connect(sys.argv[1])\n"
        "c.text_factory=bytes\n"
        "rows=[(t,s,uuid.UUID(u.decode()).bytes) for t,s,u in "
        "c.execute('SELECT * FROM commit_info')]\n"
        "for t,s,u in sorted(rows):\n"
        "  sys.stdout.buffer.write(b'%d|%s|%s\\n'%(t,s,str(uuid.UUID(bytes=u)).encode()))\n",
        std::string(), {File()});
    EXPECT_EQ(python, ours);
    // One row per stream of the session, the last commit's.
    EXPECT_EQ(5u, ZynTest::Lines(ours).size());

    // A row of another session time replaces them all.
    db.AddOrUpdate(YCommitRecord(Zyn::Time::YUtc(1700000001), "z", Uuid(uuids[2])));
    ASSERT_EQ(1u, db.GetCommits().size());
    EXPECT_EQ("z", db.GetCommits().begin()->streamId);
}

TEST_F(DatabaseRecordsTest, PathsAreStoredAsTheirExactBytes)
{
    YDatabase& db = *m_database;
    // The bytes ff and fe cannot occur in UTF-8, so any conversion of the path on its way to the
    // file or back would show.
    const std::string odd = "/d/\xff\xfe name/\xc3\xa9";
    db.Update(Record(odd, "s", 1, 5));
    db.Update(Record("/d/E", "s", 1, 6));
    db.CommitToDisk(kSession, "s", 1, Uuid("00000000-0000-0000-0000-000000000001"));
    EXPECT_EQ("b'/d/E/'|6\nb'/d/\\xff\\xfe name/\\xc3\\xa9/'|5\n", FileInfo(File()));
    YFileRecord record;
    // The commit has moved the record out of memory, so this path has made the round trip through
    // the file.
    ASSERT_TRUE(db.Find(Path(odd), record));
    EXPECT_EQ(odd, record.path.AsUnixPath());
    // The file holds /d/E, and paths that differ in case are different paths.
    EXPECT_FALSE(db.Find(Path("/d/e")));
}

} // namespace
