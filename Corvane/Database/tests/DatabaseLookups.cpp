// Look-ups inside a look-up scope: they see every commit of the process,
// however the record left memory; their readers go with the file they read;
// and a change test that looked under the shared lock stores only what is
// still valid.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/YDatabase.h"
#include "Zyn/Profile/SystemProfile.h"
#include "ZynTest/RecordingLogger.h"

#include "DatabaseTestSupport.h"
#include "Zyn/Db/tests/DbTestSupport.h"
#include "ZynTest/ExpectYError.h"

namespace
{
using Corvane::Database::YDatabase;
using Corvane::Database::YFileRecord;
using DatabaseTest::IntegrityCheck;
using DatabaseTest::Path;
using DatabaseTest::Sqlite;

const Zyn::Time::YUtc kSession(1700000000);

YFileRecord Record(const std::string& path, const std::string& stream, unsigned int group,
                   unsigned long long id)
{
    return YFileRecord(Path(path), false, kSession, 10, id, "hash", stream, group);
}

Zyn::Type::YUuid Uuid(unsigned int n)
{
    const std::string digits = std::to_string(n);
    return Zyn::Type::YUuid(
        Zyn::YString("00000000-0000-0000-0000-" + std::string(12 - digits.size(), '0') + digits));
}

// Runs work on a thread of its own and waits for it.
template <typename F>
void OnOtherThread(F work)
{
    std::thread(work).join();
}

class DatabaseLookupsTest : public DatabaseTest::DatabaseFixture
{
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        m_name = NewName("lookups");
        m_database.reset(new YDatabase(m_name, YDatabase::CorruptionCallback(), false));
    }
    void TearDown() override
    {
        m_database.reset();
        EXPECT_EQ("ok", IntegrityCheck(FileOf(m_name)));
        Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "10000");
        DatabaseFixture::TearDown();
    }
    std::string File() const { return FileOf(m_name); }

    std::string m_name;
    std::unique_ptr<YDatabase> m_database;
};

// A read that began before a commit must not hide what the commit took out
// of memory: every way a record or a removal reaches file_info.
TEST_F(DatabaseLookupsTest, AScopeSeesEveryCommitMadeAfterItsReadBegan)
{
    YDatabase& db = *m_database;
    Sqlite(File(), "INSERT INTO file_info VALUES('/old/',0,1,1,5,'h'),('/kept/',0,1,1,6,'h')");
    const YDatabase::YLookupScope scope(db);
    YFileRecord record;
    ASSERT_TRUE(db.Find(Path("/old"), record));
    EXPECT_FALSE(db.Find(Path("/committed")));

    // A group's commit.
    OnOtherThread([&] {
        db.Update(Record("/committed", "s", 1, 7));
        db.CommitToDisk(kSession, "s", 1, Uuid(1));
    });
    ASSERT_TRUE(db.Find(Path("/committed"), record));
    EXPECT_EQ(7u, record.databaseId);
    EXPECT_EQ("", record.streamId);

    // The unchanged records' batch, at its threshold.
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "1");
    EXPECT_FALSE(db.Find(Path("/flushed")));
    OnOtherThread([&] { db.Update(Record("/flushed", "t", 0, 8)); });
    ASSERT_TRUE(db.Find(Path("/flushed"), record));
    EXPECT_EQ(8u, record.databaseId);
    EXPECT_EQ("", record.streamId);

    // A range written without a commit row, and the whole table's flush.
    OnOtherThread([&] {
        db.Update(Record("/ranged", "s", 2, 9));
        db.ProcessFileRecordsToDisk("s", 2);
    });
    ASSERT_TRUE(db.Find(Path("/ranged"), record));
    EXPECT_EQ("", record.streamId);

    // A removal's commit.
    EXPECT_TRUE(db.Find(Path("/kept")));
    OnOtherThread([&] {
        EXPECT_EQ(5u, db.RemoveIfExists(Path("/old"), "s", 3));
        db.CommitToDisk(kSession, "s", 3, Uuid(3));
    });
    EXPECT_FALSE(db.Find(Path("/old")));
    EXPECT_TRUE(db.Find(Path("/kept")));
}

// Many look-ups in one scope: the read begins again on its own bound, and
// every answer stays right on both sides of it.
TEST_F(DatabaseLookupsTest, ALongWalkInOneScopeAnswersEveryLookup)
{
    YDatabase& db = *m_database;
    const unsigned int rows = YDatabase::kLookupsPerRead + 100;
    Sqlite(File(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                       std::to_string(rows) +
                       ") INSERT INTO file_info SELECT '/w/'||i||'/',0,1,1,i,'h' FROM n");
    const YDatabase::YLookupScope scope(db);
    const YDatabase::YLookupScope nested(db);
    unsigned int wrong = 0;
    for (unsigned int i = 1; i <= rows; ++i)
    {
        YFileRecord record;
        if (!db.Find(Path("/w/" + std::to_string(i)), record) || record.databaseId != i)
            ++wrong;
        if (db.Find(Path("/w/" + std::to_string(i) + "x")))
            ++wrong;
    }
    EXPECT_EQ(0u, wrong);
}

// The readers close with the database, wherever their scopes are: the file
// can be closed cleanly (its log folded in) and what is read afterwards is
// the file opened next, never the old one.
TEST_F(DatabaseLookupsTest, ReadersGoWithTheFileTheyRead)
{
    YDatabase& db = *m_database;
    Sqlite(File(), "INSERT INTO file_info VALUES('/before/',0,1,1,5,'h')");
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;
    auto waitFor = [&](int wanted) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return step >= wanted; });
    };
    auto advance = [&](int to) {
        std::lock_guard<std::mutex> lock(mutex);
        step = to;
        changed.notify_all();
    };
    std::vector<bool> answers;
    std::thread walker([&] {
        const YDatabase::YLookupScope scope(db);
        answers.push_back(db.Find(Path("/before")));
        advance(1);
        waitFor(2);
        answers.push_back(db.Find(Path("/before")));
        answers.push_back(db.Find(Path("/after")));
    });
    waitFor(1);
    // The walker's read is open on the file.
    db.Close();
    EXPECT_NE(0, access((File() + "-wal").c_str(), F_OK));
    db.Open();
    db.DeleteAndReopen();
    db.Update(Record("/after", "s", 1, 3));
    db.CommitToDisk(kSession, "s", 1, Uuid(1));
    advance(2);
    walker.join();
    EXPECT_EQ((std::vector<bool>{true, false, true}), answers);
}

// StoreIfCurrent stores only while the path is as the look-up saw it.
TEST_F(DatabaseLookupsTest, AChangeTestStoresOnlyWhatItsLookupStillHolds)
{
    YDatabase& db = *m_database;
    Sqlite(File(), "INSERT INTO file_info VALUES('/disk/',0,1,10,5,'hash')");
    struct Case
    {
        const char* what;
        std::string path;
        // Done between the look-up and the store.
        std::function<void()> meanwhile;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"new, untouched", "/n1", [] {}, true},
        {"new, added by another", "/n2", [&] { db.Add(Record("/n2", "t", 4, 0)); }, false},
        {"new, a commit meanwhile", "/n3",
         [&] {
             db.Update(Record("/c3", "u", 5, 1));
             db.CommitToDisk(kSession, "u", 5, Uuid(5));
         },
         false},
        {"from disk, untouched", "/disk", [] {}, true},
        {"from memory, untouched", "/n1", [] {}, true},
        {"from memory, replaced", "/n1", [&] { db.Update(Record("/n1", "t", 6, 0)); }, false},
        {"from memory, dropped", "/n1", [&] { db.RemoveImmediatelyFromMemory(Path("/n1")); },
         false},
    };
    for (const Case& c : cases)
    {
        YDatabase::Seen seen;
        db.Find(Path(c.path), seen);
        OnOtherThread(c.meanwhile);
        const YFileRecord mine = Record(c.path, "s", 9, seen.found ? seen.record.databaseId : 0);
        EXPECT_EQ(c.stored, db.StoreIfCurrent(mine, seen)) << c.what;
        YFileRecord now;
        const bool inMemory = db.Find(Path(c.path), now) && now.streamId == "s";
        EXPECT_EQ(c.stored, inMemory) << c.what;
    }
}

// Streams that meet the same paths at once: each path is stored new exactly
// once and nobody fails on a record another stream stored first.
TEST_F(DatabaseLookupsTest, StreamsMeetingOnePathStoreItOnce)
{
    YDatabase& db = *m_database;
    const unsigned int paths = 300;
    std::atomic<unsigned int> news{0};
    std::atomic<unsigned int> failures{0};
    std::vector<std::thread> streams;
    for (unsigned int s = 0; s < 4; ++s)
    {
        streams.emplace_back([&, s] {
            const YDatabase::YLookupScope scope(db);
            const std::string stream = "s" + std::to_string(s);
            for (unsigned int i = 0; i < paths; ++i)
            {
                const std::string path = "/p/" + std::to_string(i);
                try
                {
                    for (;;)
                    {
                        YDatabase::Seen seen;
                        if (db.Find(Path(path), seen))
                            break;
                        if (db.StoreIfCurrent(Record(path, stream, i + 1, 0), seen))
                        {
                            ++news;
                            break;
                        }
                    }
                }
                catch (const Zyn::Exception::YError&)
                {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& stream : streams)
        stream.join();
    EXPECT_EQ(0u, failures.load());
    EXPECT_EQ(paths, news.load());
}

// Change tests whose reads of the file run while commits land and the
// database closes and opens again under them: a read that lost its reader to
// the close still finishes on it, and every path is stored once per stream.
TEST_F(DatabaseLookupsTest, ChangeTestsRacingCommitsAndClosesStoreEachPathOnce)
{
    // Every few stores of a stream write its unchanged records too.
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "7");
    YDatabase& db = *m_database;
    const unsigned int paths = 400;
    std::string rows;
    for (unsigned int i = 0; i < paths; ++i)
        rows += std::string(rows.empty() ? "" : ",") + "('/d/" + std::to_string(i) + "/',0," +
                std::to_string(i + 1) + ",1,10,'hash')";
    Sqlite(File(), "INSERT INTO file_info VALUES " + rows);
    std::atomic<bool> done{false};
    std::atomic<unsigned int> stores{0};
    std::atomic<unsigned int> failures{0};
    std::vector<std::thread> streams;
    for (unsigned int s = 0; s < 3; ++s)
    {
        streams.emplace_back([&, s] {
            const std::string stream = "s" + std::to_string(s);
            for (unsigned int i = 0; i < paths;)
            {
                const std::string path = "/d/" + std::to_string(i);
                try
                {
                    const YDatabase::YLookupScope scope(db);
                    YDatabase::Seen seen;
                    db.Find(Path(path), seen);
                    if (!seen.found)
                    {
                        ++failures;
                        ++i;
                        continue;
                    }
                    if (db.StoreIfCurrent(Record(path, stream, 0, seen.record.databaseId), seen))
                    {
                        ++stores;
                        ++i;
                    }
                }
                catch (const Zyn::Exception::YError& error)
                {
                    // Closed for a moment: the change test runs again.
                    if (error.GetCcode() != Zyn::ZYNERR_NOT_INITIALIZED)
                    {
                        ADD_FAILURE() << error.GetDescription();
                        return;
                    }
                }
            }
        });
    }
    std::thread committer([&] {
        for (unsigned int round = 1; !done.load(); ++round)
        {
            db.Update(Record("/c/" + std::to_string(round), "u", round, round));
            db.CommitToDisk(kSession, "u", round, Uuid(round));
            if (round % 8 == 0)
            {
                db.Close();
                db.Open();
            }
        }
    });
    for (std::thread& stream : streams)
        stream.join();
    done = true;
    committer.join();
    // A path on disk was never missed, whatever landed between the look-up
    // and the read, and each stream stored each path once.
    EXPECT_EQ(0u, failures.load());
    EXPECT_EQ(3 * paths, stores.load());
}

// Unchanged records wait for their thread's batch: until then a look-up
// elsewhere still sees file_info's record; a record whose path was judged
// again meanwhile (stored by another stream, or committed by one) is dropped;
// the rest are stored by the batch, the end of the scope, or a full batch.
TEST_F(DatabaseLookupsTest, UnchangedRecordsWaitForTheBatchAndDropWhatWasJudgedMeanwhile)
{
    YDatabase& db = *m_database;
    const Zyn::Time::YUtc later(kSession.GetSeconds() + 100);
    std::string rows;
    for (unsigned int i = 0; i < 100; ++i)
        rows += std::string(rows.empty() ? "" : ",") + "('/u/" + std::to_string(i) + "/',0," +
                std::to_string(kSession.GetSeconds()) + ",10," + std::to_string(i + 1) + ",'hash')";
    Sqlite(File(), "INSERT INTO file_info VALUES " + rows);
    auto unchanged = [&](unsigned int i) {
        YDatabase::Seen seen;
        EXPECT_TRUE(db.Find(Path("/u/" + std::to_string(i)), seen));
        EXPECT_TRUE(db.StoreUnchanged(
            YFileRecord(Path("/u/" + std::to_string(i)), false, later, 10, i + 1, "hash", "s", 0),
            seen));
    };
    auto sessionOf = [&](unsigned int i) {
        YFileRecord record;
        long long seconds = -1;
        OnOtherThread([&] {
            if (db.Find(Path("/u/" + std::to_string(i)), record))
                seconds = record.backupSessionTime.GetSeconds();
        });
        return seconds;
    };
    {
        const YDatabase::YLookupScope scope(db);
        for (unsigned int i = 0; i < 6; ++i)
            unchanged(i);
        // Waiting: another thread's look-up reads the old record.
        for (unsigned int i = 0; i < 6; ++i)
            EXPECT_EQ(kSession.GetSeconds(), sessionOf(i)) << i;
        OnOtherThread([&] {
            // Another stream stored /u/1 meanwhile; a third committed /u/2.
            db.Update(YFileRecord(Path("/u/1"), false, later, 10, 2, "hash", "t", 0));
            db.Update(YFileRecord(Path("/u/2"), false, later, 10, 3, "other", "v", 7));
            db.CommitToDisk(later, "v", 7, Uuid(7));
        });
        db.ApplyUnchanged();
        EXPECT_EQ(later.GetSeconds(), sessionOf(0));
        YFileRecord record;
        OnOtherThread([&] { db.Find(Path("/u/1"), record); });
        EXPECT_EQ("t", std::string(record.streamId));
        OnOtherThread([&] { db.Find(Path("/u/2"), record); });
        EXPECT_EQ("other", std::string(record.metadataHash));
        for (unsigned int i = 3; i < 6; ++i)
            EXPECT_EQ(later.GetSeconds(), sessionOf(i)) << i;
        // A full batch is stored at once; the rest at the end of the scope.
        for (unsigned int i = 10; i < 10 + YDatabase::kUnchangedBatch + 3; ++i)
            unchanged(i);
        for (unsigned int i = 10; i < 10 + YDatabase::kUnchangedBatch; ++i)
            EXPECT_EQ(later.GetSeconds(), sessionOf(i)) << i;
        EXPECT_EQ(kSession.GetSeconds(), sessionOf(10 + YDatabase::kUnchangedBatch));
    }
    for (unsigned int i = 10 + YDatabase::kUnchangedBatch; i < 13 + YDatabase::kUnchangedBatch; ++i)
        EXPECT_EQ(later.GetSeconds(), sessionOf(i)) << i;
}

// An unchanged batch is written without the database's lock: while it waits
// for the file (another process holds it), look-ups and stores go on, a
// record judged again meanwhile stays in memory, and a commit asked for
// meanwhile lands after the batch, so the file keeps the newer record.
TEST_F(DatabaseLookupsTest, AnUnchangedBatchWaitsForTheFileWithoutTheLock)
{
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold", "3");
    YDatabase& db = *m_database;
    db.Update(Record("/u/1", "s", 0, 1));
    db.Update(Record("/u/2", "s", 0, 2));
    const ZynTest::ScopedRecordingLogger logger({Corvane::Database::kLogFstore});
    std::atomic<unsigned int> flushError{0};
    std::atomic<unsigned int> commitError{0};
    std::thread flusher;
    std::thread committer;
    {
        const auto holder = ZynDbTest::StartSqliteHolder(File(), "BEGIN IMMEDIATE;");
        flusher = std::thread([&] {
            const unsigned int code =
                ZynTest::CatchYError([&] { db.Update(Record("/u/3", "s", 0, 3)); }).code;
            flushError = code;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (logger->LinesContaining("Writing 3 unchanged records").empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(1u, logger->LinesContaining("Writing 3 unchanged records").size());

        YFileRecord record;
        ASSERT_TRUE(db.Find(Path("/u/1"), record));
        EXPECT_EQ("s", std::string(record.streamId));
        db.Update(Record("/u/2", "s", 5, 22));
        db.Update(Record("/t/1", "t", 0, 31));
        committer = std::thread([&] {
            const unsigned int code = ZynTest::CatchYError([&] {
                                          db.Update(Record("/u/3", "v", 6, 33));
                                          db.CommitToDisk(kSession, "v", 6, Uuid(6));
                                      }).code;
            commitError = code;
        });
        // Long enough for the commit to reach the file most of the time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    flusher.join();
    committer.join();
    EXPECT_EQ(0u, flushError.load());
    EXPECT_EQ(0u, commitError.load());
    // The batch as taken, then the commit's /u/3 over it; /u/2 was judged
    // again and waits for its own group.
    EXPECT_EQ("/u/1/|1\n/u/2/|2\n/u/3/|33\n",
              Sqlite(File(), "SELECT CAST(path AS TEXT), databaseId FROM file_info ORDER BY path"));
    YFileRecord record;
    ASSERT_TRUE(db.Find(Path("/u/2"), record));
    EXPECT_EQ(22u, record.databaseId);
    EXPECT_EQ("s", std::string(record.streamId));
    ASSERT_TRUE(db.Find(Path("/u/1"), record));
    EXPECT_EQ("", std::string(record.streamId));
    ASSERT_TRUE(db.Find(Path("/t/1"), record));
    EXPECT_EQ("t", std::string(record.streamId));
    db.CommitToDisk(kSession, "s", 5, Uuid(5));
    EXPECT_EQ("/u/1/|1\n/u/2/|22\n/u/3/|33\n",
              Sqlite(File(), "SELECT CAST(path AS TEXT), databaseId FROM file_info ORDER BY path"));
}

} // namespace
