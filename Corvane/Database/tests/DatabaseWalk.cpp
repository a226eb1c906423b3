// Walks over file_info: page by page in the order the sqlite3 program gives,
// several at once from the master pool, and across a move of the file.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Corvane/Database/YDatabase.h"
#include "Corvane/Database/YDatabaseIterator.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Time/YDuration.h"
#include "zovIzizod/Volume/YVolumeManager.h"

#include "DatabaseTestSupport.h"
#include "VolumeSources.h"
#include "ZynTest/ExpectYError.h"

namespace
{
using Corvane::Database::YDatabase;
using Corvane::Database::YDatabaseIterator;
using DatabaseTest::Path;
using DatabaseTest::Sqlite;

// The 64-bit type matters because 100 * kGiB, about 1.07e11, does not fit in 32 bits.
const unsigned long long kGiB = 1ULL << 30;

// The stored paths of a query, without their trailing "/", one a line.
std::vector<std::string> StoredPaths(const std::string& file, const std::string& sql)
{
    std::vector<std::string> paths;
    for (std::string line : ZynTest::Lines(Sqlite(file, sql)))
    {
        // The size check keeps the root "/" whole. "/w/d1/" becomes "/w/d1", the form Walk gets
        // from AsUnixPath(), so the two lists compare directly.
        if (line.size() > 1 && line.back() == '/')
            line.pop_back();
        paths.push_back(line);
    }
    return paths;
}

// Consumes the iterator from wherever it stands, so a finished one yields nothing until it is
// reinitialized.
std::vector<std::string> Walk(YDatabaseIterator& walk)
{
    std::vector<std::string> seen;
    for (; !walk.Done(); walk.Step())
        seen.push_back(walk.GetPath().AsUnixPath());
    return seen;
}

// 2,500 files in 50 directories under /w, with the directories themselves.
class DatabaseWalkTest : public DatabaseTest::DatabaseFixture
{
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        ASSERT_EQ(0, ::mkdir((m_dir.Path() + "/vol").c_str(), 0700));
        m_source = boost::make_shared<DatabaseTest::ControlledVolumeSource>();
        m_source->Add(m_dir.Path(), 1, 100 * kGiB);
        // A second volume, so that the move test has somewhere else to move to.
        m_source->Add(m_dir.Path() + "/vol", 2, 100 * kGiB);
        m_manager.reset(new Backup::Volume::YVolumeManager(m_source));
        // The database class is handed a plain pointer, so m_manager has to stay alive until
        // TearDown sets it back to null.
        YDatabase::SetVolumeManager(m_manager.get());

        m_name = NewName("walk");
        {
            // Opened and destroyed so that the file and its file_info table exist, since the SQL
            // below only inserts. The scope ends this object before the sqlite3 program writes.
            YDatabase database(m_name, YDatabase::CorruptionCallback(), false);
        }
        // Counting from 0 to 2499 gives 2,500 files: i = 57 becomes '/w/d7/f57/' with id 58. The
        // directories add 50 + 2 rows with ids from 10000 up, clear of the file ids.
        Sqlite(FileOf(m_name),
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<2499) "
               "INSERT INTO file_info SELECT '/w/d'||(i%50)||'/f'||i||'/',0,i,1,i+1,'h' FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<49) "
               "INSERT INTO file_info SELECT '/w/d'||i||'/',1,1,1,10000+i,'h' FROM n;"
               "INSERT INTO file_info VALUES('/w/',1,1,1,20000,'h'),('/',1,1,1,20001,'h');");
        m_database.reset(new YDatabase(m_name, YDatabase::CorruptionCallback(), false));
    }
    void TearDown() override
    {
        // The database goes first, while the volume manager it was opened under is still
        // installed.
        m_database.reset();
        YDatabase::SetVolumeManager(nullptr);
        DatabaseFixture::TearDown();
    }

    std::vector<std::string> Files() const
    {
        // Asks the sqlite3 program rather than YDatabase, so the expected order does not depend on
        // the paging under test.
        return StoredPaths(FileOf(m_name),
                           "SELECT path FROM file_info WHERE isDirectory=0 ORDER BY path DESC");
    }

    boost::shared_ptr<DatabaseTest::ControlledVolumeSource> m_source;
    std::unique_ptr<Backup::Volume::YVolumeManager> m_manager;
    std::string m_name;
    std::unique_ptr<YDatabase> m_database;
};

TEST_F(DatabaseWalkTest, FilesComeInPagesInDescendingOrderThenDirectoriesBeforeTheirParents)
{
    YDatabase& db = *m_database;
    // The pages as the loader reads them: 1024, 1024, 452, then none.
    std::vector<size_t> pages;
    // Paging is by key, not by offset: the first call is marked by true, and each later one passes
    // the last path it got with false.
    std::vector<YDatabase::PathDbId> page =
        db.GetAllItems(1024, YDatabase::ItemType(0), Path(""), true);
    while (!page.empty())
    {
        pages.push_back(page.size());
        // The key refers to an item of the old page, which is replaced only after the call has
        // returned.
        page = db.GetAllItems(1024, YDatabase::ItemType(0), page.back().path, false);
    }
    EXPECT_EQ((std::vector<size_t>{1024, 1024, 452}), pages);

    std::unique_ptr<YDatabaseIterator> walk = db.IterateItems(YDatabase::ItemType(0), 1024);
    EXPECT_EQ(Files(), Walk(*walk));
    // The finished iterator is reused; restarting it with the other kind begins a new walk.
    walk->Reinitialize(YDatabase::ItemType(1));
    const std::vector<std::string> directories = Walk(*walk);
    EXPECT_EQ(StoredPaths(FileOf(m_name),
                          "SELECT path FROM file_info WHERE isDirectory=1 ORDER BY path DESC"),
              directories);
    ASSERT_EQ(52u, directories.size());
    // In descending order a longer path sorts before its own prefix, so "/w/" follows every
    // "/w/dN/" and "/" comes last.
    EXPECT_EQ("/w", directories[directories.size() - 2]);
    EXPECT_EQ("/", directories.back());

    // A kind other than 1 walks files; a limit of 0 walks nothing.
    EXPECT_EQ(2500u, Walk(*db.IterateItems(YDatabase::ItemType(7), 1000)).size());
    EXPECT_TRUE(db.IterateItems(YDatabase::ItemType(0), 0)->Done());
}

TEST_F(DatabaseWalkTest, SixWalksConsumedAtOnceFromTheMasterPoolFinish)
{
    const std::vector<std::string> expected = Files();
    // Atomic because the tasks may finish their walks at the same time on different workers.
    std::atomic<unsigned int> good{0};
    std::vector<boost::shared_ptr<Zyn::Thread::YTask>> tasks;
    for (unsigned int i = 0; i < 6; ++i)
    {
        Zyn::Thread::YTask::Param param;
        param.taskManager = Zyn::Thread::GetGlobalTaskManager();
        tasks.push_back(Zyn::Thread::YTask::Submit(
            "walk",
            [&] {
                // Each task owns its iterator; only the database, the expected list and the
                // counter are shared.
                std::unique_ptr<YDatabaseIterator> walk =
                    m_database->IterateItems(YDatabase::ItemType(0), 100);
                if (Walk(*walk) == expected)
                    ++good;
            },
            param));
    }
    // The lambdas hold references to locals of this test, so all six must be joined before it
    // returns.
    for (const boost::shared_ptr<Zyn::Thread::YTask>& task : tasks)
        task->Join(Zyn::Time::YDuration());
    EXPECT_EQ(6u, good.load());
}

TEST_F(DatabaseWalkTest, AMoveDuringAWalkLosesAndRepeatsNothing)
{
    const std::vector<std::string> expected = Files();
    // With pages of 300, the 1,000 steps below stop 100 items into the fourth page, so the move
    // happens with part of a page unread and more pages to load.
    std::unique_ptr<YDatabaseIterator> walk = m_database->IterateItems(YDatabase::ItemType(0), 300);
    std::vector<std::string> seen;
    // Step runs after each push, so the loop leaves the iterator on item 1,001, not yet recorded.
    // The second loop starts with that item.
    for (unsigned int i = 0; i < 1000; ++i, walk->Step())
        seen.push_back(walk->GetPath().AsUnixPath());
    const std::string target = m_dir.Path() + "/vol/Tarvik Backup Agent Database/" + m_name + ".db";
    m_database->LiveMove(m_database->GetCurrentPath(), Path(target));
    EXPECT_EQ(target, m_database->GetCurrentPath().AsUnixPath());
    for (; !walk->Done(); walk->Step())
        seen.push_back(walk->GetPath().AsUnixPath());
    EXPECT_EQ(expected, seen);
}

TEST_F(DatabaseWalkTest, VolumeRootsAreReportedDrivesFirst)
{
    // An empty function is not called while there is no root.
    const std::function<void(const Zyn::File::YPath&)> none;
    // The "/" row from SetUp is in the table, yet it does not count as a root here.
    EXPECT_FALSE(ZynTest::CatchYError([&] { m_database->IterateVolumesInOnDiskDb(none); }));
    // The rows go in unsorted, and two of them must be left out: 'C:\sub\' lies below a root, and
    // 'volume{c}' is spelled with a small v.
    Sqlite(FileOf(m_name), "INSERT INTO file_info VALUES('C:\\',1,1,1,1,'h'),"
                           "('A:\\',1,1,1,2,'h'),('\\\\?\\Volume{b}\\',1,1,1,3,'h'),"
                           "('\\\\?\\Volume{a}\\',1,1,1,4,'h'),('C:\\sub\\',1,1,1,5,'h'),"
                           "('\\\\?\\volume{c}\\',1,1,1,6,'h')");
    std::vector<std::string> roots;
    m_database->IterateVolumesInOnDiskDb(
        [&](const Zyn::File::YPath& path) { roots.push_back(path.AsUnixPath()); });
    EXPECT_EQ(
        (std::vector<std::string>{"A:\\", "C:\\", "\\\\?\\Volume{a}\\", "\\\\?\\Volume{b}\\"}),
        roots);

    // With roots it fails as the framework's error, and the database stays
    // usable.
    const ZynTest::CaughtError caught =
        ZynTest::ExpectYError([&] { m_database->IterateVolumesInOnDiskDb(none); });
    EXPECT_EQ(111u, caught.code);
    EXPECT_EQ("call to empty boost::function", caught.info);
    // Emptied first, because the earlier call already filled it and the count below would
    // otherwise be 8.
    roots.clear();
    m_database->IterateVolumesInOnDiskDb(
        [&](const Zyn::File::YPath& path) { roots.push_back(path.AsUnixPath()); });
    EXPECT_EQ(4u, roots.size());
}

} // namespace
