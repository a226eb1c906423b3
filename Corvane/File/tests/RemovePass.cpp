// The remove pass over agent databases the sqlite3 program filled, against a
// Python reference written from the pass's table, with one, two and four
// streams.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Corvane/Database/DatabaseTasks.h"
#include "Corvane/Database/YDatabase.h"
#include "Corvane/Database/YDatabaseIterator.h"
#include "Corvane/Database/YFileRecord.h"
#include "Corvane/File/YRemoveManager.h"
#include "Zyn/Profile/SystemProfile.h"
#include "zovIzizod/Core/YFatalError.h"

#include "../../Database/tests/DatabaseTestSupport.h"
#include "PassTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using Corvane::Database::YDatabase;
using Corvane::File::YFileAction;
using Corvane::File::YRemoveManager;
using PassTest::Record;

namespace
{
// The two session times must match the 100 and 200 written as literals in the record script.
// Records with the older one may be removed; those with the newer one belong to this job.
const long long kOldSession = 100;
const long long kThisSession = 200;

// Makes /data and /data/b selection parents, since they lie above include anchors, and excludes
// names ending in .tmp at any depth below /data.
const char* const kSecondPass = "include tree any /data/a\n"
                                "include tree any /data/b/c\n"
                                "exclude tree *.tmp /data\n";
const char* const kThirdPass = "include tree any /kept/deep\n";
// Extends the second pass's rules with /kept, so a record below /kept is still selected although
// the second pass never walks it. The text has to end in a newline, because Reference puts its
// "--" separator line straight after it.
std::string Unselected()
{
    return std::string(kSecondPass) + "include tree any /kept\n";
}

// SQL that fills file_info with count records, from the seed: files and
// directories under /data (the second pass's selections, their parents, an
// unselected corner and excluded names), /kept (selected, but not walked by
// the second pass) and /old (no longer selected). A record carries this
// job's session time only where it is still selected (never the fixed
// directories).
const std::string s_makeRecords = std::string(PassTest::s_selectionRule) + R"(
import random
seed, count = int(sys.argv[1]), int(sys.argv[2])
unselected = parse(sys.stdin.buffer.read())
rnd = random.Random(seed)
tops = [b'/data/a', b'/data/b/c', b'/data/b/other', b'/kept', b'/kept/deep', b'/old']
seen = set(); rows = []
def add(path, isdir, old=False):
    if path in seen: return
    seen.add(path)
    mine = not old and seltype(unselected, path) in (1, 2) and rnd.random() < 0.4
    rows.append((path, isdir, 200 if mine else 100, len(rows) + 1))
for d in (b'/data', b'/data/b', b'/data/a', b'/data/b/c', b'/data/b/other', b'/kept', b'/kept/deep', b'/old'):
    add(d, 1, old=True)
while len(rows) < count:
    d = rnd.choice(tops)
    for i in range(rnd.randint(0, 2)):
        d = d + rnd.choice([b'/d%d', b'/x%d.tmp']) % rnd.randint(0, 3)
        add(d, 1)
    add(d + rnd.choice([b'/f%d.bin', b'/t%d.tmp']) % rnd.randint(0, 50), 0)
out = [b'BEGIN;']
for path, isdir, time, dbid in rows:
    out.append(b"INSERT INTO file_info VALUES('%s/',%d,%d,1,%d,'h');" % (path, isdir, time, dbid))
out.append(b'COMMIT;')
sys.stdout.buffer.write(b'\n'.join(out))
)";

// Writes the same line layout as the Python reference, so whole texts can be compared, order
// included. Answers such as TIMEOUT, FLUSH_REPLY and NO_MORE_FILES are left out, so the text does
// not depend on how the calls were divided among streams.
std::string FormatRemoves(const std::vector<Record>& records)
{
    std::string text;
    for (const Record& record : records)
    {
        if (record.type != YFileAction::REMOVE)
            continue;
        text += "REMOVE " + std::string(record.isDirectory ? "1" : "0") + " " +
                std::to_string(record.databaseId) + " " + record.tag + " " + record.path + "\n";
    }
    return text;
}

class RemovePassTest : public DatabaseTest::DatabaseFixture
{
protected:
    // A database of count records from seed, or an empty one.
    void MakeDatabase(unsigned int seed, unsigned int count)
    {
        // A test calls MakeDatabase first: Reference and MakePass both work on the name and the
        // open database set here.
        m_name = NewName("removes");
        {
            // Opening the database once sets up the file_info table that the script's INSERT lines
            // rely on. The inner scope closes it again before sqlite3 writes to the file.
            YDatabase database(m_name, YDatabase::CorruptionCallback(), false);
        }
        if (count != 0)
        {
            // The same seed and count give the same records. A round of the script adds up to two
            // directories and a file and the count is checked only between rounds, so the result
            // can exceed count by two.
            const std::string sql = ZynTest::RunPython(
                s_makeRecords, Unselected(), {std::to_string(seed), std::to_string(count)});
            ASSERT_EQ(ZynTest::RunProgram({"sqlite3", "-batch", FileOf(m_name)}, sql).exitStatus,
                      0);
        }
        m_database = boost::make_shared<YDatabase>(m_name, YDatabase::CorruptionCallback(), false);
    }
    // Lets go of the database before the base class cleans up. Because the pointer is shared, this
    // closes it only if no pass still holds a copy; the tests keep their passes in local
    // variables, which are gone by now.
    void TearDown() override
    {
        m_database.reset();
        DatabaseFixture::TearDown();
    }

    std::unique_ptr<YRemoveManager> MakePass(boost::function<bool()> isCancelled = {},
                                             std::vector<std::string>* tops = nullptr)
    {
        // The three selections have the same type, so a swapped order would still compile: first
        // what counts as still selected, then the second pass's rules, then the third's.
        return std::make_unique<YRemoveManager>(
            PassTest::ParseSelections(Unselected()), PassTest::ParseSelections(kSecondPass),
            PassTest::ParseSelections(kThirdPass), m_database, Zyn::Time::YUtc(kThisSession),
            [](Zyn::File::YPath path) { return path; },
            [tops](const Zyn::File::YPath& top) {
                // The pointer is captured by value and may be null. When given, its vector must
                // live as long as the pass can call back.
                if (tops != nullptr)
                    tops->push_back(top.AsUnixPath());
            },
            "obj", std::move(isCancelled));
    }

    std::string Reference() const
    {
        // Reads the database file as it is now, so records a test adds through sqlite3 must be in
        // place before this call. The order of the three blocks is fixed by the script, which
        // splits them at the "--" lines.
        return ZynTest::RunPython(PassTest::s_removeReference,
                                  Unselected() + "--\n" + kSecondPass + "--\n" + kThirdPass,
                                  {FileOf(m_name), std::to_string(kThisSession)});
    }

    std::string m_name;
    boost::shared_ptr<YDatabase> m_database;
};

// File removes to any stream; every directory remove to the stream that
// found the files exhausted, the others told FLUSH_REPLY meanwhile; then
// NO_MORE_FILES for all.
void ExpectStreamProtocol(const std::vector<Record>& records, unsigned int streams)
{
    // Stays empty until the first directory remove appears; that record's stream becomes the one
    // stream allowed to receive directories.
    std::string directoryStream;
    bool directoryStreamDone = false;
    std::set<std::string> fileStreams;
    for (const Record& record : records)
    {
        // Set before the checks below, so the first directory remove is already judged by the
        // rules of the directory phase.
        if (record.type == YFileAction::REMOVE && record.isDirectory && directoryStream.empty())
            directoryStream = record.stream;
        if (directoryStream.empty())
        {
            EXPECT_TRUE(record.type == YFileAction::REMOVE ||
                        record.type == YFileAction::NO_MORE_FILES);
            if (record.type == YFileAction::REMOVE)
            {
                EXPECT_FALSE(record.isDirectory);
                fileStreams.insert(record.stream);
            }
            continue;
        }
        // Drive does not ask a stream again after NO_MORE_FILES, so in its records the directory
        // stream shows only directory removes and then that single end.
        if (record.stream == directoryStream)
        {
            if (record.type == YFileAction::NO_MORE_FILES)
                directoryStreamDone = true;
            else
                EXPECT_TRUE(record.type == YFileAction::REMOVE && record.isDirectory);
        }
        else if (!directoryStreamDone)
        {
            // A waiting stream may not be told NO_MORE_FILES yet: if the directory stream closes,
            // a waiting one has to take over the rest.
            EXPECT_EQ(record.type, YFileAction::FLUSH_REPLY);
        }
        else
        {
            EXPECT_EQ(record.type, YFileAction::NO_MORE_FILES);
        }
        // Both tags, removemgr and removeunsel, begin with these six letters, and the other
        // answers carry removemgr.
        EXPECT_EQ(record.tag.substr(0, 6), "remove");
    }
    EXPECT_FALSE(directoryStream.empty());
    // With several streams, at least two must have received file removes. This shows that files
    // are shared out, unlike directories.
    if (streams > 1)
    {
        EXPECT_GT(fileStreams.size(), 1u);
    }
}
} // namespace

// Compares the pass with the reference for three stream counts over the same records. The checks
// on the expected text come first, so that a reference lacking one of the cases cannot pass
// unnoticed.
TEST_F(RemovePassTest, RemovesEqualTheReferenceWithOneTwoAndFourStreams)
{
    MakeDatabase(1, 3000);
    const std::string expected = Reference();
    // Every kind of answer is there, and the walk spans several pages.
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 1100);
    EXPECT_NE(expected.find("REMOVE 0 "), std::string::npos);
    EXPECT_NE(expected.find("REMOVE 1 "), std::string::npos);
    // /data/b is only a parent for the second pass and is unknown to the third, and its record is
    // from the older session. Type 1 together with type 0 gives a removemgr line.
    EXPECT_NE(expected.find(" removemgr /data/b\n"), std::string::npos);
    EXPECT_NE(expected.find(" removeunsel /old/"), std::string::npos);
    // This corner is below neither include anchor of /data, so the second pass does not claim it
    // and the wider selections do not hold it: it falls to removeunsel.
    EXPECT_NE(expected.find(" removeunsel /data/b/other/"), std::string::npos);
    // Paths below /kept are outside the second pass but still selected, so neither reason for a
    // removal applies.
    EXPECT_EQ(expected.find("/kept"), std::string::npos);
    EXPECT_EQ(expected.find("ERROR"), std::string::npos);

    for (unsigned int streams : {1u, 2u, 4u})
    {
        SCOPED_TRACE("streams " + std::to_string(streams));
        std::vector<std::string> tops;
        // A fresh pass for each count, because a pass hands out its removes only once. The
        // database is not changed by the walk, so the expected text holds for all three.
        std::unique_ptr<YRemoveManager> pass = MakePass({}, &tops);
        // Checked before the first NextFile: the tops are reported while the pass is being
        // constructed.
        EXPECT_EQ(tops, (std::vector<std::string>{"/data/a", "/data/b/c"}));
        PassTest::FakeObject object;
        // The stream count also serves as the random seed, so the three runs draw different but
        // repeatable call orders. The empty phase function leaves the phase as "-".
        const std::vector<Record> records =
            PassTest::Drive(*pass, object, streams, streams, std::function<bool()>());
        EXPECT_EQ(FormatRemoves(records), expected);
        ExpectStreamProtocol(records, streams);
        // Once over, every call of every stream answers NO_MORE_FILES.
        EXPECT_EQ(pass->NextFile("s0").GetType(), YFileAction::NO_MORE_FILES);
        // A stream that never asked before gets the end as well, under the same tag.
        EXPECT_EQ(pass->NextFile("late").GetSourceTag(), "removemgr");
    }
}

TEST_F(RemovePassTest, AClosedDirectoryStreamHandsTheDirectoriesOn)
{
    MakeDatabase(2, 600);
    const std::string expected = Reference();
    std::unique_ptr<YRemoveManager> pass = MakePass();
    std::vector<Record> records;
    // Records the answer and returns true only for a directory remove, which lets the loop below
    // stop at the moment A becomes the directory stream.
    auto next = [&](const std::string& stream) {
        YFileAction action = pass->NextFile(stream);
        records.push_back(Record{stream, "-", action.GetType(), action.m_isDirectory,
                                 action.m_path.AsUnixPath(), action.GetSourceTag(), 0, 0, "",
                                 action.m_databaseId});
        return action.GetType() == YFileAction::REMOVE && action.m_isDirectory;
    };
    // A takes every file remove and then the first directory remove.
    while (!next("A"))
    {
    }
    // B is asked directly and not through next, so these two replies stay out of the records.
    EXPECT_EQ(pass->NextFile("B").GetType(), YFileAction::FLUSH_REPLY);
    // C does not hold the directories, so closing it must not pass them on: B is still told to
    // wait.
    pass->BackupStreamClosed("C");
    EXPECT_EQ(pass->NextFile("B").GetType(), YFileAction::FLUSH_REPLY);
    // Closing the stream that holds the directories frees them, and the next stream to ask, B,
    // continues the walk.
    pass->BackupStreamClosed("A");
    // B carries on from where the walk stood.
    for (int calls = 0; records.back().type != YFileAction::NO_MORE_FILES; ++calls)
    {
        // The bound turns an endless run of FLUSH_REPLY into a failure instead of a hang.
        ASSERT_LT(calls, 100000) << "the directories were not handed on";
        next("B");
    }
    // A's and B's records together must equal the reference, so the handover neither repeats A's
    // last directory nor skips the one after it.
    EXPECT_EQ(FormatRemoves(records), expected);
    EXPECT_EQ(pass->NextFile("C").GetType(), YFileAction::NO_MORE_FILES);
}

// Makes calls run out of time in the middle of the walk and checks that the following call goes on
// without losing or repeating a remove.
TEST_F(RemovePassTest, ATimeoutResumesAtTheSameRecord)
{
    MakeDatabase(3, 60);
    const std::string expected = Reference();
    // Has to be set before the pass is built, since the pass takes its timeout at construction.
    Zyn::Profile::Put<Zyn::YString>("configuration", "nextFileTimeout", "40 milliseconds");
    // Each record takes 15 ms to look at, so a call gets through about three.
    std::unique_ptr<YRemoveManager> pass = MakePass([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return false;
    });
    // The setting is shared by the whole process, so it is put back at once for later tests. The
    // next check shows that the existing pass keeps its 40 milliseconds.
    Zyn::Profile::Put<Zyn::YString>("configuration", "nextFileTimeout", "20 minutes");
    EXPECT_EQ(pass->GetNextFileTimeout().AsMilliseconds(false), 40u);

    PassTest::FakeObject object;
    const std::vector<Record> records = PassTest::Drive(*pass, object, 2, 9, {});
    unsigned int timeouts = 0;
    for (const Record& record : records)
        if (record.type == YFileAction::TIMEOUT)
        {
            ++timeouts;
            EXPECT_EQ(record.tag, "removemgr");
        }
    // With 60 records and about three to a call, some twenty timeouts are to be expected. The low
    // bound leaves room for variation, and a slower machine only adds more.
    EXPECT_GT(timeouts, 3u);
    EXPECT_EQ(FormatRemoves(records), expected);
}

TEST_F(RemovePassTest, AnUnselectedRecordOfThisJobFailsAgainOnEveryCall)
{
    MakeDatabase(4, 100);
    // The record has this job's session time 200 but lies below no selected anchor. As /zzz sorts
    // last and paths are read in descending order, it is the first record the walk meets.
    DatabaseTest::Sqlite(FileOf(m_name), "INSERT INTO file_info VALUES('/zzz/late.bin/',0,200,1,"
                                         "99999,'h');");
    EXPECT_EQ(Reference(), "ERROR /zzz/late.bin\n");
    std::unique_ptr<YRemoveManager> pass = MakePass();
    // The second round shows that the failing record is not consumed: the walk stays on it and
    // does not step over it to the others.
    for (int i = 0; i < 2; ++i)
    {
        const auto e = ZynTest::ExpectYError([&] { pass->NextFile("s"); });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.mask, 510u);
        EXPECT_EQ(e.function, "EnumerateNext");
        EXPECT_EQ(e.file, "Corvane/File/YRemoveManager");
        EXPECT_EQ(e.info, "YRemoveManager has detected an unselected path that was backed up "
                          "during this job. This is not valid.  The path is: /zzz/late.bin");
    }
}

TEST_F(RemovePassTest, CancellationStopsBeforeARecordAndConsumesNothing)
{
    MakeDatabase(5, 300);
    const std::string expected = Reference();
    bool cancelled = false;
    std::unique_ptr<YRemoveManager> pass = MakePass([&] { return cancelled; });
    std::vector<Record> records;
    for (int call = 0;; ++call)
    {
        // Cancels calls 3, 10, 17 and so on, so cancellation strikes at many places of the walk
        // and is lifted again for the next call.
        cancelled = call % 7 == 3;
        // A placeholder declared outside the try block, so that the answer swapped into it can
        // still be used after the block.
        YFileAction action(YFileAction::EMPTY, PassTest::Path(""), false, 0, "",
                           Zyn::Exception::YError());
        try
        {
            YFileAction next = pass->NextFile("s");
            action.Swap(next);
            // A cancelled call may return normally only when the walk is already over; as long as
            // a record is left it has to throw.
            EXPECT_FALSE(cancelled && action.GetType() != YFileAction::NO_MORE_FILES);
        }
        catch (const Backup::YFatalError& e)
        {
            EXPECT_TRUE(cancelled);
            EXPECT_EQ(e.GetCcode(), 514u);
            EXPECT_EQ(e.GetInfo(), "Aborting removed file enumeration due to job cancellation.");
            EXPECT_EQ(std::string(e.GetFunction()), "EnumerateNext");
            continue;
        }
        if (action.GetType() == YFileAction::NO_MORE_FILES)
            break;
        records.push_back(Record{"s", "-", action.GetType(), action.m_isDirectory,
                                 action.m_path.AsUnixPath(), action.GetSourceTag(), 0, 0, "",
                                 action.m_databaseId});
    }
    // Cancelled calls add nothing to the records, so equality with the reference shows that they
    // used up no record either.
    EXPECT_EQ(FormatRemoves(records), expected);
}

namespace
{
// The agent database whose first load of the directory records fails once.
class FlakyDatabase : public YDatabase
{
public:
    using YDatabase::YDatabase;
    // Replaces the iterator's page loader with one that can fail and otherwise reads pages through
    // GetAllItems. The loader captures this, so the iterator must not outlive the database.
    std::unique_ptr<Corvane::Database::YDatabaseIterator> IterateItems(ItemType itemType,
                                                                       unsigned int limit) override
    {
        return std::make_unique<Corvane::Database::YDatabaseIterator>(
            itemType,
            [this, limit](ItemType type, bool firstPage, const Zyn::File::YPath& startAfter) {
                // The order of the conditions matters: the flag is touched only for the first
                // directory page, so file pages do not use up the failure. exchange returns the
                // old value, false once and true from then on, so a repeated load succeeds.
                if (type == Corvane::Database::ITEM_DIRECTORY && firstPage &&
                    !m_failed.exchange(true))
                    throw Zyn::Exception::YError(510, 22, 0, "page load failed", __LINE__, __FILE__,
                                                 "Load");
                return GetAllItems(limit, type, startAfter, firstPage);
            },
            Corvane::Database::AcquireDatabaseTaskManager());
    }
    std::atomic<bool> m_failed{false};
};
} // namespace

// The switch from files to directories fails once in the middle of the pass. The error must reach
// the caller, and the next call must try the switch again instead of ending the walk or starting
// over with the files.
TEST_F(RemovePassTest, AFailedRestartOnTheDirectoriesIsMadeAgainByTheNextCall)
{
    MakeDatabase(6, 300);
    const std::string expected = Reference();
    // Releases the first database before the same file is opened again through the failing class.
    m_database.reset();
    m_database = boost::make_shared<FlakyDatabase>(m_name, YDatabase::CorruptionCallback(), false);
    std::unique_ptr<YRemoveManager> pass = MakePass();
    std::vector<Record> records;
    unsigned int failures = 0;
    for (int calls = 0; calls < 100000; ++calls)
    {
        // An answer is recorded only if NextFile returned, so after a call without an error
        // records.back() is that call's answer.
        const auto e = ZynTest::CatchYError([&] {
            YFileAction action = pass->NextFile("s");
            records.push_back(Record{"s", "-", action.GetType(), action.m_isDirectory,
                                     action.m_path.AsUnixPath(), action.GetSourceTag(), 0, 0, "",
                                     action.m_databaseId});
        });
        if (e)
        {
            EXPECT_EQ(e.info, "page load failed");
            ++failures;
            continue;
        }
        if (records.back().type == YFileAction::NO_MORE_FILES)
            break;
    }
    // Exactly one failure: the error was neither swallowed nor kept and thrown again on later
    // calls.
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(FormatRemoves(records), expected);
}

TEST_F(RemovePassTest, AnEmptyDatabaseEndsAtOnceAndRecordsInMemoryRefuseTheWalk)
{
    MakeDatabase(0, 0);
    {
        // The callback always asks to cancel, yet with no record to look at the calls must still
        // answer NO_MORE_FILES.
        std::unique_ptr<YRemoveManager> pass = MakePass([] { return true; });
        for (const char* stream : {"a", "b", "a"})
        {
            const YFileAction action = pass->NextFile(stream);
            EXPECT_EQ(action.GetType(), YFileAction::NO_MORE_FILES);
            EXPECT_EQ(action.GetSourceTag(), "removemgr");
        }
    }
    // Puts a record into the open database object itself, instead of writing it to the file with
    // sqlite3 as the other tests do.
    m_database->Add(Corvane::Database::YFileRecord(PassTest::Path("/data/a/new.bin"), false,
                                                   Zyn::Time::YUtc(kThisSession), 1, 0, "h", "s",
                                                   1));
    // Only constructs the pass: the refusal comes from there, before a stream can ask for a file.
    const auto e = ZynTest::ExpectYError([&] { MakePass(); });
    EXPECT_EQ(e.code, 521u);
}
