// Moves of the agent database between volumes, decided against volumes whose
// free space the test sets: the thresholds, the candidate order, the move
// back, and the [fileStores] values that must not be followed.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Corvane/Database/YDatabase.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/SystemProfile.h"
#include "zovIzizod/Volume/YVolume.h"
#include "zovIzizod/Volume/YVolumeManager.h"

#include "DatabaseTestSupport.h"
#include "VolumeSources.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using Corvane::Database::YDatabase;
using DatabaseTest::IntegrityCheck;
using DatabaseTest::Path;
using DatabaseTest::SameBytes;
using DatabaseTest::Sqlite;
using DatabaseTest::StoredPath;

// Runs the move logic of YDatabase against three directories posing as volumes, whose free space
// is whatever the test last gave to the controlled source. The source feeds a volume manager that
// YDatabase reaches through a static pointer, and path map entry 9 points the database directory
// into the first volume. A test makes a closed database with one row, sets the free space, then
// triggers a move by constructing with true as the last argument, or by calling
// MoveDatabaseIfNeeded or LiveMove. It then checks that the current path, the files on disk and
// the row agree. The pointer and the path map entry outlast a test, so the fixture restores both.
const unsigned long long kGiB = 1ULL << 30;
// The leading slash lets this be appended straight to a volume's root; a moved database lies
// directly inside this directory.
const char kMovedDir[] = "/Tarvik Backup Agent Database";

// Three volumes on directories of the test: "own" holds the database
// directory, "a" and "b" are candidates.
class DatabaseMovesTest : public DatabaseTest::TaskLayerTest
{
protected:
    void SetUp() override
    {
        TaskLayerTest::SetUp();
        // The order matters, because mkdir creates one level at a time and "/own/database" needs
        // "/own" first.
        for (const char* dir : {"/own", "/own/database", "/a", "/b"})
            ASSERT_EQ(0, ::mkdir((m_root.Path() + dir).c_str(), 0700));
        m_source = boost::make_shared<DatabaseTest::ControlledVolumeSource>();
        // With 100 GiB free here, no move is due until a test lowers the figure or forces one. "b"
        // starts with more room than "a", so it is the expected first choice.
        m_source->Add(Own(), 1, 100 * kGiB);
        m_source->Add(A(), 2, 10 * kGiB);
        m_source->Add(B(), 3, 20 * kGiB);
        m_manager.reset(new Backup::Volume::YVolumeManager(m_source));
        // YDatabase gets a raw pointer while the fixture keeps ownership, so the manager must
        // outlive each database a test opens.
        YDatabase::SetVolumeManager(m_manager.get());
        m_savedDatabaseDir = Zyn::File::GetPathMap(9);
        Zyn::File::SetPathMap(9, Path(Own() + "/database"));
    }
    void TearDown() override
    {
        // Cleared while m_manager still exists, so YDatabase is not left with a pointer to a
        // destroyed manager.
        YDatabase::SetVolumeManager(nullptr);
        Zyn::File::SetPathMap(9, m_savedDatabaseDir);
        // Undoes the setting made by the test with moves disabled, even if that test stops early.
        Zyn::Profile::Put<Zyn::YString>("configuration", "disableDatabaseMove", "false");
        TaskLayerTest::TearDown();
    }

    std::string Own() const { return m_root.Path() + "/own"; }
    std::string A() const { return m_root.Path() + "/a"; }
    std::string B() const { return m_root.Path() + "/b"; }
    std::string OriginalFile(const std::string& name) const
    {
        return Own() + "/database/" + name + ".db";
    }

    // A database with one row, closed again.
    std::string MakeDatabase(const std::string& stem)
    {
        // The counter is shared by the tests of one process, so no two calls return the same name.
        // Stored paths are kept in [fileStores] under the database's name, and a repeated name
        // could pick up one left by an earlier test.
        static unsigned int s_counter = 0;
        const std::string name = stem + std::to_string(++s_counter);
        {
            YDatabase database(name, YDatabase::CorruptionCallback(), false);
        }
        // Written by the sqlite3 program after the object above has closed the file. Later checks
        // look for this row to prove that the content survived, and Find reaches it as "/r",
        // without the trailing slash.
        Sqlite(OriginalFile(name), "INSERT INTO file_info VALUES('/r/',0,1,2,3,'h');");
        return name;
    }

    // Declared first and so destroyed last: the directories remain until the members below are
    // gone.
    ZynTest::TempDir m_root;
    // Shared with the manager, so a SetFree made through this pointer changes what later move
    // decisions see.
    boost::shared_ptr<DatabaseTest::ControlledVolumeSource> m_source;
    std::unique_ptr<Backup::Volume::YVolumeManager> m_manager;
    Zyn::File::YPath m_savedDatabaseDir{Zyn::YString()};
};

TEST_F(DatabaseMovesTest, AMoveIsNeededBelowOneGibibyteOrWhenForced)
{
    struct Case
    {
        unsigned long long ownFree;
        bool force;
        bool attempted;
    };
    // One byte below 1 GiB is enough to start a move and exactly 1 GiB is not, unless the move is
    // forced.
    const Case cases[] = {{kGiB - 1, false, true}, {kGiB, false, false}, {kGiB, true, true}};
    // No candidate has room, so an attempted move ends in 275.
    m_source->SetFree(A(), 0);
    m_source->SetFree(B(), 0);
    const std::string name = MakeDatabase("threshold");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ownFree);
        m_source->SetFree(Own(), c.ownFree);
        ZynTest::ScopedRecordingLogger logger({510});
        Zyn::File::YPath moved{Zyn::YString()};
        // The code is 0 when nothing was raised, which tells "no move needed" apart from "move
        // attempted, no room", although the returned path is empty in both cases.
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { moved = database.MoveDatabaseIfNeeded(c.force); });
        EXPECT_EQ(c.attempted ? 275u : 0u, e.code);
        EXPECT_TRUE(moved.IsEmpty());
        EXPECT_EQ(c.attempted ? 1u : 0u,
                  logger->LinesContaining("Database move is necessary").size());
        EXPECT_EQ(OriginalFile(name), database.GetCurrentPath().AsUnixPath());
    }
}

TEST_F(DatabaseMovesTest, WithMovesDisabledOnlyAVolumeUnder100MiBIsAnError)
{
    Zyn::Profile::Put<Zyn::YString>("configuration", "disableDatabaseMove", "true");
    struct Case
    {
        unsigned long long ownFree;
        bool force;
        unsigned int code;
    };
    // 0x6400000 is 104857600 bytes, exactly 100 MiB, and still passes; 0x63fffff is one byte less
    // and gives 275. The force flag changes nothing while moves are disabled: with 100 MiB free, a
    // forced call neither moves nor raises.
    const Case cases[] = {
        {0x6400000, false, 0}, {0x6400000, true, 0}, {0x63fffff, false, 275}, {0, true, 275}};
    const std::string name = MakeDatabase("disabled");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ownFree);
        m_source->SetFree(Own(), c.ownFree);
        Zyn::File::YPath moved{Zyn::YString()};
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { moved = database.MoveDatabaseIfNeeded(c.force); });
        EXPECT_EQ(c.code, e.code);
        EXPECT_TRUE(moved.IsEmpty());
        EXPECT_FALSE(database.WasMoved());
        EXPECT_EQ(0, ::access(OriginalFile(name).c_str(), F_OK));
    }
}

TEST_F(DatabaseMovesTest, TheVolumeWithMostRoomIsTriedFirstAndTheMoveBackFollowsAtConstruction)
{
    const std::string name = MakeDatabase("order");
    // One byte under the limit makes the move necessary. Both candidates have enough room, so the
    // choice of "b" with 20 GiB over "a" with 10 GiB shows the ordering.
    m_source->SetFree(Own(), kGiB - 1);
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), true);
        EXPECT_TRUE(database.WasMoved());
        const std::string target = B() + kMovedDir + "/" + name + ".db";
        EXPECT_EQ(target, database.GetCurrentPath().AsUnixPath());
        EXPECT_EQ(target, StoredPath(name));
        // The main file and its SQLite companions must all be gone, since a leftover log or
        // journal could be applied to a later database of the same name.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            EXPECT_NE(0, ::access((OriginalFile(name) + suffix).c_str(), F_OK)) << suffix;
        EXPECT_EQ("ok", IntegrityCheck(target));
        EXPECT_EQ("/r/|0|1|2|3|h\n", Sqlite(target, "SELECT * FROM file_info"));
        struct stat status;
        // lstat does not follow links, so a symbolic link in place of the directory would fail the
        // check below.
        ASSERT_EQ(0, ::lstat((B() + kMovedDir).c_str(), &status));
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // The mask keeps the permission, set-id and sticky bits, so the directory must be open to
        // its owner and carry nothing further.
        EXPECT_EQ(0700u, status.st_mode & 07777);
    }
    // Room on the original volume again: the next construction moves it back.
    m_source->SetFree(Own(), 5 * kGiB);
    // This object starts from the stored path on "b" and must end at the original path, with the
    // stored path rewritten to match.
    YDatabase database(name, YDatabase::CorruptionCallback(), true);
    EXPECT_TRUE(database.WasMoved());
    EXPECT_EQ(OriginalFile(name), database.GetCurrentPath().AsUnixPath());
    EXPECT_EQ(OriginalFile(name), StoredPath(name));
    EXPECT_EQ("/r/|0|1|2|3|h\n", Sqlite(OriginalFile(name), "SELECT * FROM file_info"));
    EXPECT_NE(0, ::access((B() + kMovedDir + "/" + name + ".db").c_str(), F_OK));
}

TEST_F(DatabaseMovesTest, ACandidateNeedsTheSizePlusFourGibibytesAndItsOwnRealDirectory)
{
    const std::string name = MakeDatabase("exact");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    // The limit depends on the actual size, so it is read from the open database rather than
    // assumed.
    const unsigned long long size = database.GetSize();
    m_source->SetFree(Own(), 0);
    // "a" has exactly the size plus 4 GiB and qualifies; "b" is one byte short and is passed over.
    // That leaves "a" as the sole candidate, and the link below then blocks it.
    m_source->SetFree(A(), size + 4 * kGiB);
    m_source->SetFree(B(), size + 4 * kGiB - 1);
    // A symbolic link where the moved-database directory belongs is passed
    // over, whatever room its volume has.
    ASSERT_EQ(0, ::mkdir((m_root.Path() + "/elsewhere").c_str(), 0700));
    ASSERT_EQ(0, ::symlink((m_root.Path() + "/elsewhere").c_str(), (A() + kMovedDir).c_str()));

    ZynTest::ScopedRecordingLogger logger({510});
    const ZynTest::CaughtError refused =
        ZynTest::CatchYError([&] { database.MoveDatabaseIfNeeded(false); });
    EXPECT_EQ(275u, refused.code);
    EXPECT_EQ(1u, logger->LinesContaining("because it has less than 4 GB free.").size());
    EXPECT_EQ(1u, logger->LinesContaining("Database move will consider volume " + A()).size());
    EXPECT_EQ(1u, logger->LinesContaining("Failed to move database from").size());
    // An empty listing shows that nothing was written through the link.
    EXPECT_EQ("", ZynTest::RunProgram({"ls", "-A", m_root.Path() + "/elsewhere"}).output);
    EXPECT_EQ(OriginalFile(name), database.GetCurrentPath().AsUnixPath());
    EXPECT_EQ("/r/|0|1|2|3|h\n", Sqlite(OriginalFile(name), "SELECT * FROM file_info"));

    // With the link gone and the free space unchanged, the same call succeeds and makes the
    // directory itself. It returns the directory moved to, while GetCurrentPath gives the file
    // inside it.
    ASSERT_EQ(0, ::unlink((A() + kMovedDir).c_str()));
    EXPECT_EQ(A() + kMovedDir, database.MoveDatabaseIfNeeded(false).AsUnixPath());
    EXPECT_EQ(A() + kMovedDir + "/" + name + ".db", database.GetCurrentPath().AsUnixPath());
}

TEST_F(DatabaseMovesTest, TheDatabasesOwnVolumeIsNeverACandidate)
{
    const std::string name = MakeDatabase("own");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    // The own volume keeps its 100 GiB, by far the most room, so error 275 on a forced move can
    // come about only if that volume is left out.
    m_source->SetFree(A(), 0);
    m_source->SetFree(B(), 0);
    ZynTest::ScopedRecordingLogger logger({510});
    EXPECT_EQ(275u, ZynTest::CatchYError([&] { database.MoveDatabaseIfNeeded(true); }).code);
    EXPECT_EQ(1u, logger->LinesContaining("because it currently contains the database.").size());
    EXPECT_EQ(OriginalFile(name), database.GetCurrentPath().AsUnixPath());
}

TEST_F(DatabaseMovesTest, AStoredPathThatIsNotThisDatabasesOwnFileIsIgnored)
{
    const std::string name = MakeDatabase("foreign");
    const std::string other = Own() + "/database/other.db";
    ZynTest::WriteFile(other, "someone else's file");
    ZynTest::WriteFile(B() + "/x.db", "another file");
    // Each value breaks the rule in its own way: another file name in the database directory, a
    // foreign file on a volume, the right name outside the moved-database directory, a ".." path
    // that leads to other.db, a "." component before the right name, and a relative path.
    const std::string values[] = {other,
                                  B() + "/x.db",
                                  B() + "/" + name + ".db",
                                  B() + kMovedDir + "/../../own/database/other.db",
                                  B() + kMovedDir + "/./" + name + ".db",
                                  "relative/" + name + ".db"};
    for (const std::string& value : values)
    {
        SCOPED_TRACE(value);
        Zyn::Profile::Put<Zyn::YString>("fileStores", name, value);
        // Set up before the construction, which may already log the refusal, and renewed for each
        // value so that the count starts at zero.
        ZynTest::ScopedRecordingLogger logger({510});
        {
            YDatabase database(name, YDatabase::CorruptionCallback(), true);
            EXPECT_EQ(OriginalFile(name), database.GetCurrentPath().AsUnixPath());
            EXPECT_EQ("/r/|0|1|2|3|h\n", Sqlite(OriginalFile(name), "SELECT * FROM file_info"));
        }
        // Once per value, however often the path is asked for.
        EXPECT_EQ(1u, logger->LinesContaining("Ignoring [fileStores]").size());
        // Neither foreign file may be opened as a database or overwritten, so their text must be
        // unchanged.
        EXPECT_EQ("someone else's file", ZynTest::ReadFile(other));
        EXPECT_EQ("another file", ZynTest::ReadFile(B() + "/x.db"));
    }
}

// A target that the current-path rule would not take: the move is refused
// and every row stays readable where it was.
TEST_F(DatabaseMovesTest, AMoveToATargetTheCurrentPathRuleRefusesKeepsEveryRowWhereItWas)
{
    const std::string name = MakeDatabase("refused");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    const std::string before = StoredPath(name);
    ASSERT_EQ(0, ::mkdir((A() + "/nested").c_str(), 0700));
    // The first target has the right file name in the wrong directory, the second the right
    // directory with the wrong file name. The third has both, but its directory is not directly
    // under the volume's root.
    const std::string targets[] = {B() + "/elsewhere/" + name + ".db",
                                   B() + kMovedDir + "/other.db",
                                   A() + "/nested" + kMovedDir + "/" + name + ".db"};
    for (const std::string& target : targets)
    {
        SCOPED_TRACE(target);
        const ZynTest::CaughtError e = ZynTest::CatchYError(
            [&] { database.LiveMove(database.GetCurrentPath(), Path(target)); });
        EXPECT_TRUE(e.raised);
        EXPECT_FALSE(database.WasMoved());
        EXPECT_EQ(OriginalFile(name), database.GetCurrentPath().AsUnixPath());
        EXPECT_EQ(before, StoredPath(name));
        // Find goes through the object that was refused the move, so its connection must still
        // work; the sqlite3 program then reads the same row from the file.
        EXPECT_TRUE(database.Find(Path("/r")));
        EXPECT_NE(0, ::access(target.c_str(), F_OK));
        EXPECT_EQ("/r/|0|1|2|3|h\n", Sqlite(OriginalFile(name), "SELECT * FROM file_info"));
    }
}

// Not knowing which volume holds the database says nothing about its room.
TEST_F(DatabaseMovesTest, ADatabaseWhoseVolumeIsNotFoundStaysWhereItIs)
{
    const std::string nowhere = m_root.Path() + "/nowhere";
    ASSERT_EQ(0, ::mkdir(nowhere.c_str(), 0700));
    // Overrides the directory set in SetUp with one that lies under none of the three volumes.
    // TearDown still restores the value from before SetUp.
    Zyn::File::SetPathMap(9, Path(nowhere));
    std::string name;
    {
        // MakeDatabase is not used here because it writes its row to a file in the "own" volume.
        YDatabase database("unfound", YDatabase::CorruptionCallback(), false);
        name = "unfound";
    }
    const std::string file = nowhere + "/" + name + ".db";
    Sqlite(file, "INSERT INTO file_info VALUES('/r/',0,1,2,3,'h');");
    ZynTest::ScopedRecordingLogger logger({510});
    YDatabase database(name, YDatabase::CorruptionCallback(), true);
    EXPECT_FALSE(database.WasMoved());
    // An unforced call returns an empty path and raises nothing, although "a" and "b" have room to
    // take the database.
    EXPECT_TRUE(database.MoveDatabaseIfNeeded(false).IsEmpty());
    EXPECT_EQ(file, database.GetCurrentPath().AsUnixPath());
    EXPECT_TRUE(database.Find(Path("/r")));
    EXPECT_TRUE(logger->LinesContaining("Database move is necessary").empty());
    EXPECT_NE(0, ::access((B() + kMovedDir + "/" + name + ".db").c_str(), F_OK));
}

TEST_F(DatabaseMovesTest, FindSuitableVolumeTakesTheMostRoomAboveSizePlusTwoGibibytes)
{
    const std::string name = MakeDatabase("suitable");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    const boost::shared_ptr<Backup::Volume::YVolume> own =
        m_manager->VolumeOfFilename(Path(OriginalFile(name)));
    // The own volume has the most room of the three, yet it is passed in as the current one and
    // must not be returned; "b" with 20 GiB wins over "a" with 10 GiB.
    m_source->SetFree(Own(), 50 * kGiB);
    EXPECT_EQ(B(), database.FindSuitableVolume(kGiB, own)->GetPath(false).AsUnixPath());
    // For a size of 1 GiB the limit is 1 + 2 = 3 GiB, and meeting it exactly is enough: "a"
    // qualifies while "b" is one byte short. Once "a" loses a byte too, no volume is left and the
    // call raises 275.
    m_source->SetFree(B(), 3 * kGiB - 1);
    m_source->SetFree(A(), 3 * kGiB);
    EXPECT_EQ(A(), database.FindSuitableVolume(kGiB, own)->GetPath(false).AsUnixPath());
    m_source->SetFree(A(), 3 * kGiB - 1);
    EXPECT_EQ(275u, ZynTest::CatchYError([&] { database.FindSuitableVolume(kGiB, own); }).code);
}

} // namespace
