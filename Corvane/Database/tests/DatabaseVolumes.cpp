// Moves of the agent database between real ext4 file systems: loop-mounted
// images in a mount namespace of this test program's own. Only the mounts
// made here take part, so the machine's own volumes are never written.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Corvane/Database/YDatabase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/SystemProfile.h"
#include "zovIzizod/Volume/YVolumeManager.h"

#include "DatabaseTestSupport.h"
#include "VolumeSources.h"
#include "ZynTest/AgentTest.h"
#include "ZynTest/ExpectYError.h"

namespace
{
using Corvane::Database::YDatabase;
using DatabaseTest::IntegrityCheck;
using DatabaseTest::Path;
using DatabaseTest::RowCount;
using DatabaseTest::Sqlite;
using DatabaseTest::StoredPath;

// The directory at the root of a volume that takes a moved database. The first test compares whole
// paths, so the spelling must match the one the database uses when it picks the place itself.
const char kMovedDir[] = "/Tarvik Backup Agent Database";

// <agent test directory>/volumes: a tmpfs holding the images, with the
// file systems mounted on orig (6 GiB), a (5 GiB) and b (7 GiB).
std::string VolumesDir()
{
    return ZynTest::GetAgentTestDirectory() + "/volumes";
}
std::string Volume(const std::string& name)
{
    return VolumesDir() + "/" + name;
}

// A failed ASSERT leaves this function and not its caller, so the test is marked as failed but the
// steps after the call still run.
void RunTool(const std::vector<std::string>& argv)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
    ASSERT_EQ(0, result.exitStatus) << argv[0] << " " << argv.back();
}

// Leaves about keep bytes free on the file system holding directory, with a
// file named fill.
void Fill(const std::string& directory, unsigned long long keep)
{
    // The size is the space open to ordinary users less keep. posix_fallocate claims real blocks,
    // which a merely extended file would not, and on ext4 it does so without writing the data, so
    // a fill of several GiB does not swell the image in the tmpfs.
    ZynTest::RunPython("import os,sys\n"
                       "d=sys.argv[1]; keep=int(sys.argv[2])\n"
                       "s=os.statvfs(d); n=s.f_bavail*s.f_frsize-keep\n"
                       "fd=os.open(d+'/fill',os.O_WRONLY|os.O_CREAT,0o600)\n"
                       "os.posix_fallocate(fd,0,n)\n"
                       "os.close(fd)\n",
                       std::string(), {directory, std::to_string(keep)});
}

// The namespace and the file systems, made once before any test and before
// this program has a second thread (a mount namespace belongs to a thread).
class LoopVolumes : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // /proc/self/task has one directory per thread, and the entries that start with a dot are
        // skipped.
        DIR* tasks = ::opendir("/proc/self/task");
        ASSERT_NE(nullptr, tasks);
        unsigned int threads = 0;
        while (const dirent* entry = ::readdir(tasks))
            threads += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
        ASSERT_EQ(1u, threads) << "the mount namespace must be made single-threaded";
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS));
        // A new namespace starts with copies of the mounts, and shared ones still pass events on.
        // Making the whole tree private keeps the mounts below from showing up in the rest of the
        // system.
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        ASSERT_EQ(0, ::mkdir(VolumesDir().c_str(), 0700));
        // 1 GiB is enough for images of 18 GiB in total because truncate makes them sparse: they
        // take up memory just where something has been written.
        ASSERT_EQ(0, ::mount("tmpfs", VolumesDir().c_str(), "tmpfs", 0, "size=1g"));
        for (const auto& image :
             {std::make_pair("orig", "6G"), std::make_pair("a", "5G"), std::make_pair("b", "7G")})
        {
            const std::string file = VolumesDir() + "/" + image.first + ".img";
            RunTool({"truncate", "-s", image.second, file});
            // With -m 0 no blocks are set aside for root, so the free space Fill reads is what a
            // root process can really use. -F is needed because the target is a plain file and not
            // a device.
            RunTool({"mkfs.ext4", "-q", "-F", "-m", "0", "-N", "4096", "-O", "^has_journal", file});
            ASSERT_EQ(0, ::mkdir(Volume(image.first).c_str(), 0755));
            RunTool({"mount", "-o", "loop", file, Volume(image.first)});
        }
        ASSERT_EQ(0, ::mkdir((Volume("orig") + "/database").c_str(), 0700));
    }
    // The mounts go before the test directory is removed.
    void TearDown() override
    {
        // The volumes are detached before the tmpfs that holds their images. MNT_DETACH takes a
        // mount out of the tree even if something still has a file open on it.
        for (const char* name : {"orig", "a", "b"})
            ::umount2(Volume(name).c_str(), MNT_DETACH);
        ::umount2(VolumesDir().c_str(), MNT_DETACH);
    }
};

// Registered while the program's globals are set up, so it is in place before the tests run.
// GoogleTest takes ownership of the object and deletes it.
const ::testing::Environment* const g_volumes =
    ::testing::AddGlobalTestEnvironment(new LoopVolumes);

// Built on TaskLayerTest and not on DatabaseFixture, since the database directory has to lie on
// the orig volume instead of in a temporary directory.
class DatabaseVolumesTest : public DatabaseTest::TaskLayerTest
{
protected:
    void SetUp() override
    {
        TaskLayerTest::SetUp();
        m_manager.reset(new Backup::Volume::YVolumeManager(
            boost::make_shared<DatabaseTest::MountsBelowSource>(VolumesDir() + "/")));
        YDatabase::SetVolumeManager(m_manager.get());
        m_saved = Zyn::File::GetPathMap(9);
        Zyn::File::SetPathMap(9, Path(Volume("orig") + "/database"));
    }
    void TearDown() override
    {
        // The database class was given a plain pointer while the fixture owns the manager, so the
        // pointer is cleared before the manager goes away with the fixture.
        YDatabase::SetVolumeManager(nullptr);
        Zyn::File::SetPathMap(9, m_saved);
        // The volumes last for the whole program, so a fill file left behind would take the room
        // from the next test.
        for (const char* v : {"orig", "a", "b"})
            ::unlink((Volume(v) + "/fill").c_str());
        TaskLayerTest::TearDown();
    }

    // A database of 2000 rows (over 2 MiB) in the original directory,
    // closed again.
    static std::string MakeDatabase(const std::string& stem)
    {
        // Databases of earlier tests remain on the volumes, so the counter keeps the names apart.
        static unsigned int s_counter = 0;
        const std::string name = stem + std::to_string(++s_counter);
        {
            YDatabase database(name, YDatabase::CorruptionCallback(), false);
        }
        // The hex text of 600 random bytes is 1200 characters, so 2000 rows come to about 2.4
        // million bytes. The database is closed by then, and sqlite3 has the file to itself.
        Sqlite(Original(name), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                               "WHERE i<2000) INSERT INTO file_info SELECT '/f'||i||'/',0,i,i,i,"
                               "hex(randomblob(600)) FROM n;");
        return name;
    }
    static std::string Original(const std::string& name)
    {
        return Volume("orig") + "/database/" + name + ".db";
    }

    std::unique_ptr<Backup::Volume::YVolumeManager> m_manager;
    Zyn::File::YPath m_saved{Zyn::YString()};
};

TEST_F(DatabaseVolumesTest, AFullVolumeSendsTheDatabaseToTheMostRoomAndItComesBackLater)
{
    const std::string name = MakeDatabase("full");
    // Leaves 512 MiB on orig, against about 5 GiB on a and 7 GiB on b, so the volume with the most
    // room is b.
    Fill(Volume("orig"), 512ULL << 20);
    const std::string target = Volume("b") + kMovedDir + "/" + name + ".db";
    {
        // Nothing asks for a move here: opening the database is what carries it over to b.
        YDatabase database(name, YDatabase::CorruptionCallback(), true);
        EXPECT_TRUE(database.WasMoved());
        EXPECT_EQ(target, database.GetCurrentPath().AsUnixPath());
        EXPECT_EQ("2000", RowCount(database));
    }
    EXPECT_EQ(target, StoredPath(name));
    // The file must be gone from the old place together with the side files SQLite may keep next
    // to it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_NE(0, ::access((Original(name) + suffix).c_str(), F_OK)) << suffix;
    EXPECT_EQ("ok", IntegrityCheck(target));

    ASSERT_EQ(0, ::unlink((Volume("orig") + "/fill").c_str()));
    {
        // With the room back on orig, the next opening returns the database to its original
        // directory, updates the stored path and removes the copy on b.
        YDatabase database(name, YDatabase::CorruptionCallback(), true);
        EXPECT_EQ(Original(name), database.GetCurrentPath().AsUnixPath());
        EXPECT_EQ("2000", RowCount(database));
    }
    EXPECT_EQ(Original(name), StoredPath(name));
    EXPECT_NE(0, ::access(target.c_str(), F_OK));
    EXPECT_EQ("ok", IntegrityCheck(Original(name)));
}

TEST_F(DatabaseVolumesTest, ACopyThatFailsLeavesTheDatabaseOpenAtItsOldPathWithEveryRow)
{
    const std::string name = MakeDatabase("failed");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    const std::string before = StoredPath(name);
    struct Case
    {
        const char* what;
        const char* volume;
    };
    // The two cases fail at different points: on b the directory exists but 1 MiB is too little
    // for a database of over 2 MiB, while on a nothing can be created at all.
    for (const Case& c : {Case{"target filled", "b"}, Case{"target read-only", "a"}})
    {
        SCOPED_TRACE(c.what);
        const std::string directory = Volume(c.volume) + kMovedDir;
        if (std::string(c.volume) == "b")
        {
            ::mkdir(directory.c_str(), 0700);
            // Less room than the database needs.
            Fill(Volume(c.volume), 1ULL << 20);
        }
        else
        {
            RunTool({"mount", "-o", "remount,ro", Volume(c.volume)});
        }
        const ZynTest::CaughtError e = ZynTest::CatchYError([&] {
            database.LiveMove(database.GetCurrentPath(), Path(directory + "/" + name + ".db"));
        });
        EXPECT_TRUE(e.raised);
        EXPECT_EQ(Original(name), database.GetCurrentPath().AsUnixPath());
        // The count goes through the connection that was open during the failed move, so it shows
        // that the database can still be used and not just that the file is there.
        EXPECT_EQ("2000", RowCount(database));
        EXPECT_FALSE(database.WasMoved());
        EXPECT_EQ(before, StoredPath(name));
        EXPECT_NE(0, ::access((directory + "/" + name + ".db").c_str(), F_OK));
        // The .moving file beside the target must not be left behind either, or it would go on
        // taking up room on the volume.
        EXPECT_NE(0, ::access((directory + "/" + name + ".db.moving").c_str(), F_OK));
        // Makes the volume writable again for whatever test comes next.
        if (std::string(c.volume) == "a")
            RunTool({"mount", "-o", "remount,rw", Volume(c.volume)});
    }
    EXPECT_EQ("ok", IntegrityCheck(Original(name)));
}

TEST_F(DatabaseVolumesTest, ASymbolicLinkInPlaceOfTheDatabaseDirectoryIsRefused)
{
    const std::string name = MakeDatabase("link");
    YDatabase database(name, YDatabase::CorruptionCallback(), false);
    const std::string elsewhere = Volume("b") + "/elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    ::rmdir((Volume("b") + kMovedDir).c_str());
    // symlink fails if the name is taken, so this also proves that the directory an earlier test
    // may have left on b is gone.
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (Volume("b") + kMovedDir).c_str()));
    EXPECT_TRUE(ZynTest::CatchYError([&] {
                    database.LiveMove(database.GetCurrentPath(),
                                      Path(Volume("b") + kMovedDir + "/" + name + ".db"));
                }).raised);
    // An empty listing shows that nothing was written through the link before the move was
    // refused.
    EXPECT_EQ("", ZynTest::RunProgram({"ls", "-A", elsewhere}).output);
    EXPECT_EQ(Original(name), database.GetCurrentPath().AsUnixPath());
    EXPECT_EQ("2000", RowCount(database));
    ::unlink((Volume("b") + kMovedDir).c_str());
}

TEST_F(DatabaseVolumesTest, AFullDiskGivesItsErrorAndLeavesTheFileAsItWas)
{
    const std::string tiny = Volume("tiny");
    ASSERT_EQ(0, ::mkdir(tiny.c_str(), 0700));
    // A file system of 1 MiB of its own can be filled to the last block quickly and leaves the
    // other volumes alone. TearDown restores the directory setting that is changed next.
    ASSERT_EQ(0, ::mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=1m"));
    Zyn::File::SetPathMap(9, Path(tiny));
    {
        YDatabase database("tiny", YDatabase::CorruptionCallback(), false);
    }
    Sqlite(tiny + "/tiny.db", "INSERT INTO file_info VALUES('/a/',0,1,2,3,'h');");
    // The copy lies outside the small file system, which is about to be filled, and serves for the
    // byte comparison at the end.
    const std::string copy = ZynTest::GetAgentTestDirectory() + "/tiny.before";
    RunTool({"cp", tiny + "/tiny.db", copy});
    ZynTest::RunPython("import sys\n"
                       "f=open(sys.argv[1]+'/fill','wb')\n"
                       "try:\n"
                       "  while True: f.write(b'x'*512); f.flush()\n"
                       "except OSError: pass\n",
                       std::string(), {tiny});
    // Set by the corruption callback. Running out of space must surface as an error and not be
    // taken for a damaged file, so the flag has to stay false and no .corrupt file may appear.
    bool called = false;
    const ZynTest::CaughtError e = ZynTest::CatchYError([&] {
        YDatabase database(
            "tiny", [&](const Zyn::YString&) { called = true; }, false);
    });
    EXPECT_TRUE(e.raised);
    EXPECT_FALSE(called);
    EXPECT_TRUE(DatabaseTest::SameBytes(copy, tiny + "/tiny.db"));
    EXPECT_NE(0, ::access((tiny + "/tiny.db.corrupt").c_str(), F_OK));
    ::umount2(tiny.c_str(), MNT_DETACH);
}

} // namespace
