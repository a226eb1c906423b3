// Fragmentation, compaction and the rebuild of file_info, read back with the
// sqlite3 program and Python's sqlite3 module.

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Corvane/Database/YDatabase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/Profile/SystemProfile.h"

#include "DatabaseTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using Corvane::Database::YDatabase;
using DatabaseTest::IntegrityCheck;
using DatabaseTest::Sqlite;

// Builds databases with a known share of free pages or known rows, runs the maintenance calls of
// YDatabase on them, and checks the outcome from a separate process as well as through the object.
// Fragment works on a closed file, so the tests let a first YDatabase create the schema and go out
// of scope before they fragment the file and open it again. Exec does the opposite and writes
// through the connection of an open object. The compaction switch and threshold live in the
// profile, outside the YDatabase objects, so code that changes them has to put them back.
class DatabaseMaintenanceTest : public DatabaseTest::DatabaseFixture
{
protected:
    void TearDown() override
    {
        // GoogleTest calls TearDown after a fatal failure too, so a test that stops while the
        // switch is "true" does not pass that value on.
        Zyn::Profile::Put<Zyn::YString>("debug", "disableDatabaseCompact", "false");
        DatabaseFixture::TearDown();
    }

    // Runs sql on the database's own connection in one unit of work.
    static void Exec(YDatabase& database, const std::string& sql)
    {
        // The database must be open here: after Close, GetBackingDb raises error 22, as the last
        // test of the file shows. An error raised by the statement passes out of Perform to the
        // caller, which the refused batch in the rebuild test relies on.
        const Zyn::Db::IDb& db = database.GetBackingDb();
        db.Perform([&] { db.ExecQuery(sql); }, Zyn::Db::DEFERRED);
    }
};

// Gives the closed database file a free-list share of exactly num/den, with
// at least minimum pages (one-page tables made, some dropped again); returns
// the "freelist_count page_count" that Python's sqlite3 then reads.
std::string Fragment(const std::string& file, unsigned int num, unsigned int den,
                     unsigned int minimum)
{
    // Autocommit makes each CREATE and DROP count at once. The first loop grows the file until its
    // page count divides by den, so that the share is a whole number of pages. The second loop
    // frees pages, which stay in the file, until free*den reaches num*pages. With 4, 10 and 10, a
    // file of 10 pages stops at 4 free, because 4*10 is no longer below 4*10.
    return ZynTest::RunPython(
        "import sqlite3,sys\n"
        "f,num,den,low=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])\n"
        "c=sqlite3.connect(f,isolation_level=None)\n"
        "q=lambda p: c.execute('PRAGMA '+p).fetchone()[0]\n"
        "n=0\n"
        "while q('page_count')<low or q('page_count')%den:\n"
        "  c.execute('CREATE TABLE fill%d(x)'%n); n+=1\n"
        "while q('freelist_count')*den<num*q('page_count'):\n"
        "  n-=1; c.execute('DROP TABLE fill%d'%n)\n"
        "print(q('freelist_count'),q('page_count'),end='')\n",
        std::string(), {file, std::to_string(num), std::to_string(den), std::to_string(minimum)});
}

TEST_F(DatabaseMaintenanceTest, FragmentationIsTheFreeListShareAndFourTenthsCompacts)
{
    // The limit is inclusive: 4 free pages of 10 compact, while 39 of 100 stay just under it.
    struct Case
    {
        unsigned int num;
        unsigned int den;
        bool compacts;
    };
    for (const Case& c : {Case{4, 10, true}, Case{39, 100, false}, Case{2, 10, false}})
    {
        SCOPED_TRACE(c.num);
        const std::string name = NewName("fragmented");
        {
            YDatabase database(name, YDatabase::CorruptionCallback(), false);
            EXPECT_EQ(0.0, database.GetFragmentation());
        }
        std::istringstream counts(Fragment(FileOf(name), c.num, c.den, 10));
        unsigned int free = 0;
        unsigned int pages = 0;
        counts >> free >> pages;
        // Cross-multiplying compares the shares in whole numbers: 39 free of 100 pages gives 3900
        // on both sides. A mismatch ends the test, since the expectations below depend on the
        // exact share.
        ASSERT_EQ(free * c.den, c.num * pages);

        ZynTest::ScopedRecordingLogger logger({510});
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
        // No tolerance is allowed, so GetFragmentation has to yield the same double as the plain
        // quotient of the two counts.
        EXPECT_EQ(static_cast<double>(free) / pages, database.GetFragmentation());
        EXPECT_EQ(c.compacts, database.CompactIfFragmented());
        const std::string after = Sqlite(FileOf(name), "PRAGMA freelist_count");
        EXPECT_EQ(c.compacts ? "0\n" : std::to_string(free) + "\n", after);
        EXPECT_EQ(c.compacts ? 1u : 0u, logger->LinesContaining("fragmented, compacting: ").size());
        EXPECT_EQ(c.compacts ? 1u : 0u, logger->LinesContaining("compact complete: 0%").size());
        EXPECT_EQ("ok", IntegrityCheck(FileOf(name)));
    }
}

TEST_F(DatabaseMaintenanceTest, CompactionCanBeSwitchedOffAndAThresholdSet)
{
    const std::string name = NewName("switched");
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
    }
    // Asks for a quarter: a file of 20 pages gets 5 free ones. The share 0.25 has an exact binary
    // form, so a threshold can be set right on it.
    Fragment(FileOf(name), 1, 4, 20);
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    Zyn::Profile::Put<Zyn::YString>("debug", "disableDatabaseCompact", "true");
    EXPECT_FALSE(database.CompactIfFragmented());
    Zyn::Profile::Put<Zyn::YString>("debug", "disableDatabaseCompact", "false");
    // 0.26 lies just above the share and refuses; 0.25 equals it and compacts.
    Zyn::Profile::Put<Zyn::YString>("debug", "databaseCompactFragmentationThreshold", "0.26");
    EXPECT_FALSE(database.CompactIfFragmented());
    Zyn::Profile::Put<Zyn::YString>("debug", "databaseCompactFragmentationThreshold", "0.25");
    EXPECT_TRUE(database.CompactIfFragmented());
    // TearDown puts back the switch but not the threshold, so the test does that itself.
    Zyn::Profile::Put<Zyn::YString>("debug", "databaseCompactFragmentationThreshold", "0.4");
    EXPECT_EQ("0\n", Sqlite(FileOf(name), "PRAGMA freelist_count"));
}

TEST_F(DatabaseMaintenanceTest, ARebuildReplacesFileInfoWholeOrNotAtAll)
{
    const std::string name = NewName("rebuild");
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
        Exec(database, "INSERT INTO file_info VALUES('/old/',0,1,2,3,'h')");

        // One path twice: the rebuild table's unique path refuses the batch
        // whole, and file_info is untouched.
        database.CreateRebuildTempTable();
        // This row is committed in its own unit of work before the refused batch, so it must
        // survive: the count below is 1, not 0 or 3.
        Exec(database, "INSERT INTO file_info_rebuild VALUES('/c/',0,1,2,3,'h')");
        EXPECT_TRUE(ZynTest::CatchYError([&] {
                        Exec(database, "INSERT INTO file_info_rebuild VALUES('/a/',0,1,2,3,'h'),"
                                       "('/b/',1,1,2,4,'h'),('/a/',0,1,2,5,'h')");
                    }).raised);
        EXPECT_EQ("/old/|0|1|2|3|h\n", Sqlite(FileOf(name), "SELECT * FROM file_info"));
        EXPECT_EQ("1\n", Sqlite(FileOf(name), "SELECT count(*) FROM file_info_rebuild"));

        // A second CreateRebuildTempTable empties the table.
        database.CreateRebuildTempTable();
        EXPECT_EQ("0\n", Sqlite(FileOf(name), "SELECT count(*) FROM file_info_rebuild"));
        Exec(database, "INSERT INTO file_info_rebuild VALUES('/a/',0,1,2,3,'h'),"
                       "('/b/',1,1,2,4,'h')");
        database.RebuildIndices();
        // Without a rebuild table the swap fails and changes nothing.
        EXPECT_TRUE(ZynTest::CatchYError([&] { database.RebuildIndices(); }).raised);
    }
    const std::string file = FileOf(name);
    EXPECT_EQ("/a/|0|1|2|3|h\n/b/|1|1|2|4|h\n",
              Sqlite(file, "SELECT * FROM file_info ORDER BY path"));
    // The swapped-in table has no primary key column; path_index alone keeps its paths unique.
    EXPECT_EQ("", Sqlite(file, "SELECT name FROM pragma_table_info('file_info') WHERE pk>0"));
    EXPECT_EQ("path_index|1\n", Sqlite(file, "SELECT name,\"unique\" FROM "
                                             "pragma_index_list('file_info') ORDER BY name"));
    {
        // Opening the database adds backupSessionTime_index, which the swap left out, and keeps
        // path_index.
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
    }
    EXPECT_EQ("backupSessionTime_index|0\npath_index|1\n",
              Sqlite(file, "SELECT name,\"unique\" FROM pragma_index_list('file_info') "
                           "ORDER BY name"));
    EXPECT_EQ("ok", IntegrityCheck(file));
}

TEST_F(DatabaseMaintenanceTest, DeleteAndReopenEmptiesTheFileAndItsCompanions)
{
    const std::string name = NewName("reopen");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    Exec(database, "INSERT INTO file_info VALUES('/x/',0,1,2,3,'h')");
    Exec(database, "INSERT INTO commit_info VALUES(1,'s','c')");
    database.DeleteAndReopen();
    EXPECT_EQ("0\n0\n", Sqlite(FileOf(name), "SELECT count(*) FROM file_info;"
                                             "SELECT count(*) FROM commit_info;"));
    // A deletion on request must not leave a .corrupt file beside the database.
    EXPECT_NE(0, ::access((FileOf(name) + ".corrupt").c_str(), F_OK));
    database.Close();
    // Closing a closed database must not raise; an exception here would fail the test.
    database.Close();
    EXPECT_EQ(22u, ZynTest::CatchYError([&] { database.GetBackingDb(); }).code);
    database.Open();
    EXPECT_EQ("ok", IntegrityCheck(FileOf(name)));
}

} // namespace
