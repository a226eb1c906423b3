/*
 * Tests YDatabaseIterator on its own, with loaders supplied by the test instead of the agent
 * database. Most loaders come from PageReader, which queries a file written by the sqlite3
 * program, and records the pages asked for and whether the load ran on the right task manager. The
 * iterator fetches its next page ahead in a background task, so the tests cover paging and order,
 * use from a busy master pool, load errors and cancellation. The task layer must be running before
 * a manager is acquired or a database opened, and both must be released before it is shut down.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Database/DatabaseTasks.h"
#include "Corvane/Database/YDatabaseIterator.h"
#include "Zyn/Db/Db.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using Corvane::Database::ITEM_DIRECTORY;
using Corvane::Database::ITEM_FILE;
using Corvane::Database::ItemType;
using Corvane::Database::PathDbId;
using Corvane::Database::YDatabaseIterator;
using Zyn::File::YPath;

namespace
{
// The check in PageReader::Read finds the load by this description, so the text must stay equal to
// the one the iterator gives its tasks.
bool IsResultsTask(const boost::shared_ptr<Zyn::Thread::YTask>& task)
{
    return task->GetDescription() == "results task";
}

// The page query of the agent database, through the framework's database
// layer on a file the sqlite3 program made: keyset paging on the stored path
// (the normalised path plus one "/"), descending. Records every call.
class PageReader
{
public:
    PageReader(const std::string& file, const boost::shared_ptr<Zyn::Thread::YTaskManager>& manager)
        : m_db(YPath(Zyn::YString(file)), "")
        , m_manager(manager)
    {
        m_db.Initialize();
    }

    YDatabaseIterator::Loader Loader(unsigned int limit)
    {
        // The loader keeps a plain pointer to this reader, so the reader must outlive each
        // iterator built from it.
        return [this, limit](ItemType itemType, bool firstPage, const YPath& startAfter) {
            return Read(limit, itemType, firstPage, startAfter);
        };
    }

    std::vector<PathDbId> Read(unsigned int limit, ItemType itemType, bool firstPage,
                               const YPath& startAfter)
    {
        // A page load runs on the database's own manager, not the master's.
        if (!m_manager->AnyOfActiveTask(&IsResultsTask) ||
            Zyn::Thread::GetGlobalTaskManager()->AnyOfActiveTask(&IsResultsTask))
            ++m_offManager;
        // Perform hands back what the lambda returns, so the page is complete before anything is
        // recorded.
        std::vector<PathDbId> page = m_db.Perform(
            [&]() {
                std::vector<PathDbId> items;
                // The two statements differ only in the path condition, which the first page
                // leaves out, so its startAfter is not looked at.
                std::unique_ptr<Zyn::Db::YQueryBase> query = m_db.AllocateQuery(
                    firstPage ? "SELECT path,databaseId,isDirectory,backupSessionTime FROM "
                                "file_info WHERE isDirectory = ? ORDER BY path DESC LIMIT ?"
                              : "SELECT path,databaseId,isDirectory,backupSessionTime FROM "
                                "file_info WHERE isDirectory = ? AND path < ? ORDER BY path DESC "
                                "LIMIT ?");
                // Everything but ITEM_DIRECTORY is treated as files, which is why a walk of kind 7
                // lists them. Values are bound in the order of the question marks: flag, path if
                // there is one, limit.
                query->BindUint32(itemType == ITEM_DIRECTORY ? 1u : 0u);
                // The key needs the trailing slash of the stored form. After '/x/f1/' comes
                // '/x/f1-b/', because '-' sorts below '/'. Compared with '/x/f1' instead, that row
                // would not be smaller and would drop out of the walk.
                if (!firstPage)
                    query->BindString(startAfter.AsUnixPath(true));
                query->BindUint64(limit);
                // An allocated query has not run yet, so the first Step moves it to the first row
                // before the end is tested.
                for (query->Step(); !query->IsEnd(); query->Step())
                {
                    // The column numbers follow the SELECT list, and the values fill PathDbId in
                    // the order path, id, directory flag, time.
                    items.push_back(PathDbId{
                        YPath(query->GetString(0)), query->GetUint64(1), query->GetUint32(2) != 0,
                        Zyn::Time::YUtc(static_cast<long long>(query->GetUint64(3)))});
                }
                return items;
            },
            Zyn::Db::DEFERRED);
        // Loads run on worker threads while the test reads the list, hence the lock. A load that
        // throws does not get here and leaves no entry.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::make_pair(firstPage, page.size()));
        return page;
    }

    std::vector<std::pair<bool, std::size_t>> Calls()
    {
        // Returns a copy made under the lock, so the caller can compare it while loads go on.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    unsigned int OffManager() const { return m_offManager; }

private:
    Zyn::Db::SQLite::YDb m_db;
    boost::shared_ptr<Zyn::Thread::YTaskManager> m_manager;
    std::mutex m_mutex;
    std::vector<std::pair<bool, std::size_t>> m_calls;
    std::atomic<unsigned int> m_offManager{0};
};

// Supplies the database file, the database task manager and a PageReader, along with the two forms
// being compared: Expected lists the rows through the sqlite3 program, and Walk lists what an
// iterator delivers, in the same text.
class IteratorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Zyn::Thread::InitializeTaskLayer();
        m_manager = Corvane::Database::AcquireDatabaseTaskManager();
        m_file = m_directory / "agent.db";
        // 2,500 files (one of them with a name that is not UTF-8) in 40
        // directories, the directories, "/data" and the root.
        Sqlite("CREATE TABLE file_info(path varchar NOT NULL UNIQUE, isDirectory boolean NOT "
               "NULL, backupSessionTime uint64 NOT NULL, metadataSize uint64 NOT NULL, "
               "databaseId uint64 NOT NULL, metadataHash varchar NOT NULL, PRIMARY KEY(path));"
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2498) "
               "INSERT INTO file_info SELECT '/data/d' || (i % 40) || '/f' || i || '/', 0, "
               "1000 + i, i, 100000 + i, 'h' FROM n;"
               "INSERT INTO file_info VALUES (CAST(X'2F646174612F64312F636166E92F' AS TEXT), 0, "
               "7, 1, 99, 'h');"
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39) "
               "INSERT INTO file_info SELECT '/data/d' || i || '/', 1, 5, 0, 200000 + i, 'd' "
               "FROM n;"
               "INSERT INTO file_info VALUES ('/data/', 1, 5, 0, 300000, 'd'), "
               "('/', 1, 5, 0, 300001, 'd');");
        // Made last, because its constructor opens the file that the statements above create.
        m_reader.reset(new PageReader(m_file, m_manager));
    }
    void TearDown() override
    {
        // The reader and the manager reference are dropped while the task layer still exists.
        m_reader.reset();
        m_manager.reset();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    std::string Sqlite(const std::string& sql) const
    {
        const ZynTest::ProgramResult result = ZynTest::RunProgram({"sqlite3", m_file, sql});
        EXPECT_EQ(result.exitStatus, 0) << sql;
        return result.output;
    }

    // The items of the kind as the sqlite3 program lists them in descending
    // path order, one "hex(path) id flag time" line each.
    std::vector<std::string> Expected(unsigned int isDirectory) const
    {
        // Paths are written in hex so that a name that is not UTF-8 passes through the program's
        // output unchanged. Lower case matches what ToHex produces in Walk.
        return ZynTest::Lines(
            Sqlite("SELECT lower(hex(path)) || ' ' || databaseId || ' ' || isDirectory || ' ' || "
                   "backupSessionTime FROM file_info WHERE isDirectory = " +
                   std::to_string(isDirectory) + " ORDER BY path DESC;"));
    }

    // The rest of the walk, in the same form.
    static std::vector<std::string> Walk(YDatabaseIterator& it)
    {
        std::vector<std::string> seen;
        for (; !it.Done(); it.Step())
        {
            // AsUnixPath(true) puts back the trailing slash that the stored path has; without it
            // no line would match Expected.
            seen.push_back(ZynTest::ToHex(it.GetPath().AsUnixPath(true)) + " " +
                           std::to_string(it.GetDatabaseId()) + " " +
                           (it.IsDirectory() ? "1" : "0") + " " +
                           std::to_string(it.GetBackupSessionTime().GetSeconds()));
        }
        return seen;
    }

    // One entry per load, in order: whether it was marked as the first page, and how many items it
    // returned.
    typedef std::vector<std::pair<bool, std::size_t>> Calls;

    ZynTest::TempDir m_directory;
    std::string m_file;
    boost::shared_ptr<Zyn::Thread::YTaskManager> m_manager;
    std::unique_ptr<PageReader> m_reader;
};

TEST_F(IteratorTest, WalksFilesThenDirectoriesInPagesInTheStoredOrder)
{
    YDatabaseIterator it(ITEM_FILE, m_reader->Loader(1024), m_manager);
    const std::vector<std::string> files = Walk(it);
    EXPECT_EQ(files.size(), 2500u);
    EXPECT_EQ(files, Expected(0));
    // One empty query follows the short page; the first page is told by the
    // flag alone.
    EXPECT_EQ(m_reader->Calls(), (Calls{{true, 1024}, {false, 1024}, {false, 452}, {false, 0}}));
    EXPECT_TRUE(it.Done());

    // The iterator keeps its loader and manager, and only the kind changes.
    it.Reinitialize(ITEM_DIRECTORY);
    const std::vector<std::string> directories = Walk(it);
    EXPECT_EQ(directories, Expected(1));
    ASSERT_EQ(directories.size(), 42u);
    // Each directory comes before its parent.
    const std::vector<std::string> paths = ZynTest::Lines(
        Sqlite("SELECT path FROM file_info WHERE isDirectory = 1 ORDER BY path DESC;"));
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        // The root has no parent to look for.
        if (paths[i] == "/")
            continue;
        const std::string parent =
            YPath(Zyn::YString(paths[i])).GetParent().AsUnixPath(true).c_str();
        const auto found = std::find(paths.begin(), paths.end(), parent);
        // Fatal, because the position compared on the next line means nothing if the parent was
        // not found.
        ASSERT_NE(found, paths.end()) << paths[i];
        EXPECT_GT(found - paths.begin(), static_cast<std::ptrdiff_t>(i)) << paths[i];
    }
    EXPECT_EQ(m_reader->OffManager(), 0u);
}

TEST_F(IteratorTest, PageLimitsAndKinds)
{
    struct Case
    {
        unsigned int kind;
        unsigned int limit;
        std::size_t items;
        Calls calls;
    };
    // The walk ends on an empty page, not on a short one. So 2,500 items at a limit of 2500 take a
    // second, empty load, and at 1000 they take 1000, 1000, 500 and 0. A limit of 0 makes the
    // first page empty and ends the walk at once.
    const Case cases[] = {
        {ITEM_FILE, 0, 0, {{true, 0}}},
        {ITEM_FILE, 2500, 2500, {{true, 2500}, {false, 0}}},
        {7, 1000, 2500, {{true, 1000}, {false, 1000}, {false, 500}, {false, 0}}},
        {ITEM_DIRECTORY, 42, 42, {{true, 42}, {false, 0}}},
    };
    for (const Case& c : cases)
    {
        // A new reader for each case, so that its list of calls starts empty. It is declared
        // before the iterator and so destroyed after it.
        PageReader reader(m_file, m_manager);
        YDatabaseIterator it(static_cast<ItemType>(c.kind), reader.Loader(c.limit), m_manager);
        std::size_t items = 0;
        while (!it.Done())
        {
            EXPECT_EQ(it.IsDirectory(), c.kind == ITEM_DIRECTORY);
            ++items;
            it.Step();
            // A full last page: done right after its last item.
            if (items == c.limit && c.limit == c.items)
            {
                EXPECT_TRUE(it.Done());
            }
        }
        EXPECT_EQ(items, c.items) << c.kind << " " << c.limit;
        EXPECT_EQ(reader.Calls(), c.calls) << c.kind << " " << c.limit;
    }

    // No item of the kind: done at once, and again after a restart.
    YDatabaseIterator none(
        ITEM_FILE, [](ItemType, bool, const YPath&) { return std::vector<PathDbId>(); }, m_manager);
    EXPECT_TRUE(none.Done());
    none.Reinitialize(ITEM_DIRECTORY);
    EXPECT_TRUE(none.Done());
}

// Six walks consumed at once from six tasks of the master task manager (more
// than its workers): the loads run elsewhere, so every walk ends.
TEST_F(IteratorTest, SixWalksFromMasterPoolTasksAllFinish)
{
    std::vector<boost::shared_ptr<Zyn::Thread::YTask>> tasks;
    // Atomics cannot be moved, so the vector gets its final size here and must not grow. The tasks
    // keep pointers to its elements.
    std::vector<std::atomic<std::size_t>> counts(6);
    std::vector<std::unique_ptr<PageReader>> readers;
    for (std::size_t i = 0; i < counts.size(); ++i)
    {
        readers.emplace_back(new PageReader(m_file, m_manager));
        // The vector of readers may reallocate as it grows, so the task takes the address of the
        // reader itself, which does not move.
        PageReader* reader = readers.back().get();
        std::atomic<std::size_t>* count = &counts[i];
        tasks.push_back(Zyn::Thread::YTask::Submit(
            "walk",
            [this, reader, count]() {
                // The iterator is local to the task, so it is finished with its loads before the
                // task ends.
                YDatabaseIterator it(ITEM_FILE, reader->Loader(100), m_manager);
                for (; !it.Done(); it.Step())
                    ++*count;
            },
            Zyn::Thread::YTask::Param()));
    }
    // Joining all tasks first makes the counts and call lists below final.
    for (const auto& task : tasks)
        task->Join(Zyn::Time::YDuration());
    for (std::size_t i = 0; i < counts.size(); ++i)
    {
        EXPECT_EQ(counts[i].load(), 2500u) << i;
        // 2,500 items at 100 a page make 25 full pages and the empty one that ends the walk.
        EXPECT_EQ(readers[i]->Calls().size(), 26u) << i;
        EXPECT_EQ(readers[i]->OffManager(), 0u) << i;
    }
}

TEST_F(IteratorTest, ALoadErrorIsRaisedByTheStepThatNeedsItsPage)
{
    // Code 155 stands for an ordinary failure and 68 for a cancelled load, which the iterator
    // treats differently.
    for (const unsigned int code : {155u, 68u})
    {
        std::atomic<unsigned int> calls(0);
        YDatabaseIterator it(
            ITEM_FILE,
            [&](ItemType itemType, bool firstPage, const YPath& startAfter) {
                // Only the second load fails, so the first page of three items is delivered
                // normally.
                if (++calls == 2)
                    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, code,
                                                     __LINE__, "test", "load", "failed");
                return m_reader->Read(3, itemType, firstPage, startAfter);
            },
            m_manager);
        // Two steps reach the third and last item of the first page. The failure of the next page
        // does not show until a step needs that page.
        it.Step();
        it.Step();
        EXPECT_FALSE(it.Done());
        if (code == 68)
        {
            // A cancelled load ends the walk without an error.
            it.Step();
            EXPECT_TRUE(it.Done());
        }
        else
        {
            EXPECT_EQ(ZynTest::ExpectYError([&]() { it.Step(); }).code, code);
            // The same failed load is joined again, not repeated.
            EXPECT_EQ(ZynTest::ExpectYError([&]() { it.Step(); }).code, code);
            EXPECT_FALSE(it.Done());
        }
        // Two loads in all: the first page and the failed one. Stepping again after the error did
        // not start a third.
        EXPECT_EQ(calls.load(), 2u);
    }
    // A first page that fails makes no iterator.
    EXPECT_EQ(ZynTest::ExpectYError([&]() {
                  YDatabaseIterator it(
                      ITEM_FILE,
                      [](ItemType, bool, const YPath&) -> std::vector<PathDbId> {
                          // The lambda names its return type because a body that only throws would
                          // be deduced as returning void.
                          throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE,
                                                           510, 155, __LINE__, "test", "load",
                                                           "failed");
                      },
                      m_manager);
              }).code,
              155u);
}

// The destructor, and a restart, cancel a load in flight and wait for it.
TEST_F(IteratorTest, ALoadInFlightIsCancelledAndAwaited)
{
    for (const bool restart : {false, true})
    {
        std::atomic<unsigned int> calls(0);
        std::atomic<bool> started(false);
        std::atomic<bool> cancelled(false);
        std::unique_ptr<YDatabaseIterator> it(new YDatabaseIterator(
            ITEM_FILE,
            [&](ItemType itemType, bool firstPage, const YPath& startAfter) {
                // Only the second load blocks. The loads after a restart are the third and later,
                // and they read normally.
                if (++calls == 2)
                {
                    started = true;
                    // Holds the load until its task is told to stop, so the test ends only if the
                    // iterator really cancels it.
                    while (!Zyn::Thread::IsTerminated())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    cancelled = true;
                    // Ends the load with the cancellation error, so it does not go on to read the
                    // page.
                    Zyn::Thread::TerminateCheck();
                }
                return m_reader->Read(5, itemType, firstPage, startAfter);
            },
            m_manager));
        // No Step has been taken, so this wait ends only because the iterator loads ahead. It also
        // makes sure that the cancellation meets a running load and not one still queued.
        while (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (restart)
        {
            it->Reinitialize(ITEM_DIRECTORY);
            // Already true when Reinitialize returns, which shows that it waited for the old load
            // and did not just signal it.
            EXPECT_TRUE(cancelled);
            EXPECT_TRUE(it->IsDirectory());
            EXPECT_EQ(Walk(*it).size(), 42u);
        }
        // The loader refers to locals of this loop, so the destructor has to wait for a load in
        // flight before they go out of scope.
        it.reset();
        EXPECT_TRUE(cancelled);
    }
}
} // namespace
