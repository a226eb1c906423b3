// The agent database on btrfs, whose files report device numbers that no
// mount-table line shows (each subvolume has its own): loop-mounted images in
// a mount namespace of this test program's own. Only the mounts made here
// take part, so the machine's own volumes are never written.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Corvane/Database/YDatabase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/File/PathMap.h"
#include "zovIzizod/Volume/YVolume.h"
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

// Starts with a slash because it is appended straight to a mount point; a moved database is
// expected in this directory as its name plus ".db".
const char kMovedDir[] = "/Tarvik Backup Agent Database";

// <agent test directory>/btrfs: a tmpfs holding the images; "one" (6 GiB)
// mounted whole on one, its subvolume "sub" also on sub; "two" (7 GiB) on
// two.
std::string VolumesDir()
{
    return ZynTest::GetAgentTestDirectory() + "/btrfs";
}
std::string Volume(const std::string& name)
{
    return VolumesDir() + "/" + name;
}

void RunTool(const std::vector<std::string>& argv)
{
    // The tool runs to its end before the next step, as each step of the set-up needs the one
    // before. ASSERT_EQ can stand here only because the function returns void.
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
    ASSERT_EQ(0, result.exitStatus) << argv[0] << " " << argv.back() << ": " << result.output;
}

// The namespace and the file systems, made once before any test and before
// this program has a second thread (a mount namespace belongs to a thread).
class BtrfsVolumes : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // /proc/self/task has one entry per thread of this process, so counting the names that do
        // not start with a dot gives the number of threads.
        DIR* tasks = ::opendir("/proc/self/task");
        ASSERT_NE(nullptr, tasks);
        unsigned int threads = 0;
        while (const dirent* entry = ::readdir(tasks))
            threads += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
        ASSERT_EQ(1u, threads) << "the mount namespace must be made single-threaded";
        // unshare moves the calling thread alone; a thread already running would stay in the old
        // namespace and not see the mounts made below.
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS));
        // Where "/" is mounted shared, a new namespace still passes its mounts on to the old one.
        // Making the whole tree private, before the first mount, keeps them in here.
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        ASSERT_EQ(0, ::mkdir(VolumesDir().c_str(), 0700));
        ASSERT_EQ(0, ::mount("tmpfs", VolumesDir().c_str(), "tmpfs", 0, "size=1g"));
        // truncate makes sparse files, so images of 6 and 7 GiB fit in a tmpfs limited to 1 GiB:
        // only the blocks really written take room.
        for (const auto& image : {std::make_pair("one", "6G"), std::make_pair("two", "7G")})
        {
            const std::string file = VolumesDir() + "/" + image.first + ".img";
            RunTool({"truncate", "-s", image.second, file});
            RunTool({"mkfs.btrfs", "-q", "-f", file});
            ASSERT_EQ(0, ::mkdir(Volume(image.first).c_str(), 0755));
            RunTool({"mount", "-o", "loop", file, Volume(image.first)});
        }
        RunTool({"btrfs", "-q", "subvolume", "create", Volume("one") + "/sub"});
        // The nested subvolume gets no mount of its own. It is reached as one/sub/nested and,
        // after the mount below, also as sub/nested.
        RunTool({"btrfs", "-q", "subvolume", "create", Volume("one") + "/sub/nested"});
        ASSERT_EQ(0, ::mkdir(Volume("sub").c_str(), 0755));
        // With subvol=sub the mount's root is the subvolume, so this directory shows what lies
        // under one/sub: two mount points for one file system.
        RunTool({"mount", "-o", "loop,subvol=sub", VolumesDir() + "/one.img", Volume("sub")});
        ASSERT_EQ(0, ::mkdir((Volume("sub") + "/database").c_str(), 0700));
    }
    // The mounts go before the test directory is removed.
    void TearDown() override
    {
        // The file systems go before the tmpfs that holds their images. MNT_DETACH takes a mount
        // out of the tree at once, even while something still uses it.
        for (const char* name : {"sub", "one", "two"})
            ::umount2(Volume(name).c_str(), MNT_DETACH);
        ::umount2(VolumesDir().c_str(), MNT_DETACH);
    }
};

// Initialised before main, so the environment is registered before the tests run and its SetUp
// comes ahead of the first one. GoogleTest takes ownership of the object and deletes it.
const ::testing::Environment* const g_volumes =
    ::testing::AddGlobalTestEnvironment(new BtrfsVolumes);

// Points two process-wide settings, the database's volume manager and path map entry 9, at the
// btrfs mounts for the length of one test, and puts them back afterwards so that other tests are
// not affected.
class DatabaseBtrfsTest : public DatabaseTest::TaskLayerTest
{
protected:
    void SetUp() override
    {
        TaskLayerTest::SetUp();
        m_manager.reset(new Backup::Volume::YVolumeManager(
            boost::make_shared<DatabaseTest::MountsBelowSource>(VolumesDir() + "/")));
        // YDatabase gets a plain pointer while m_manager keeps ownership, so TearDown must clear
        // it before the fixture is destroyed.
        YDatabase::SetVolumeManager(m_manager.get());
        m_saved = Zyn::File::GetPathMap(9);
        // A database opened by name is then created in this directory, which is the place
        // Original() builds its paths from.
        Zyn::File::SetPathMap(9, Path(Volume("sub") + "/database"));
    }
    void TearDown() override
    {
        YDatabase::SetVolumeManager(nullptr);
        Zyn::File::SetPathMap(9, m_saved);
        TaskLayerTest::TearDown();
    }

    // A database of 500 rows in the original directory, closed again.
    static std::string MakeDatabase(const std::string& stem)
    {
        // Static, so the count runs on across tests: two tests with the same stem still get
        // different names and never open each other's database.
        static unsigned int s_counter = 0;
        const std::string name = stem + std::to_string(++s_counter);
        {
            // Construction creates the file and its tables; the inner scope closes it before the
            // rows are written to it from outside.
            YDatabase database(name, YDatabase::CorruptionCallback(), false);
        }
        // The recursion yields i from 1 to 500, as the row 499 adds the last one. The paths "/f1/"
        // to "/f500/" are all different.
        Sqlite(Original(name), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                               "WHERE i<500) INSERT INTO file_info SELECT '/f'||i||'/',0,i,i,i,"
                               "'h' FROM n;");
        return name;
    }
    static std::string Original(const std::string& name)
    {
        return Volume("sub") + "/database/" + name + ".db";
    }

    std::unique_ptr<Backup::Volume::YVolumeManager> m_manager;
    Zyn::File::YPath m_saved{Zyn::YString()};
};

TEST_F(DatabaseBtrfsTest, EveryFileAndDirectoryHasItsVolume)
{
    const std::string one = Volume("one");
    const std::string sub = Volume("sub");
    const std::string two = Volume("two");
    ASSERT_EQ(0, ::mkdir((one + "/dir").c_str(), 0700));
    ZynTest::WriteFile(one + "/dir/file", "x");
    ZynTest::WriteFile(sub + "/nested/file", "x");
    ZynTest::WriteFile(two + "/file", "x");
    struct Case
    {
        std::string path;
        std::string mountPoint;
    };
    // The mount point follows the path used, not the file: one/sub/nested/file and sub/nested/file
    // are the same file, yet belong to one and to sub. A path that does not exist yet gets the
    // volume of the mount it lies under.
    const Case cases[] = {{one, one},
                          {one + "/dir", one},
                          {one + "/dir/file", one},
                          {one + "/sub", one},
                          {one + "/sub/nested/file", one},
                          {one + "/not/yet/there.db", one},
                          {sub, sub},
                          {sub + "/database", sub},
                          {sub + "/nested", sub},
                          {sub + "/nested/file", sub},
                          {two + "/file", two}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        boost::shared_ptr<Backup::Volume::YVolume> volume;
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { volume = m_manager->VolumeOfFilename(Path(c.path)); });
        // The pointer is still empty if the lookup raised, so the test has to end here, before the
        // lines below use it.
        ASSERT_FALSE(e.raised) << e.code;
        EXPECT_EQ(c.mountPoint, volume->GetPath(false).AsUnixPath());
        EXPECT_TRUE(volume->IsAccessible());
        // 1 GiB lies well under both image sizes, so a nearly empty file system passes.
        EXPECT_GT(volume->GetFreeBytes(), 1ULL << 30);
    }
    // Two mounts of one file system are one volume; another is not.
    EXPECT_TRUE(*m_manager->VolumeOfFilename(Path(one)) == *m_manager->VolumeOfFilename(Path(sub)));
    EXPECT_FALSE(*m_manager->VolumeOfFilename(Path(one)) ==
                 *m_manager->VolumeOfFilename(Path(two)));
}

TEST_F(DatabaseBtrfsTest, ADatabaseWithRoomStaysWhereItIsWithEveryRow)
{
    const std::string name = MakeDatabase("stays");
    // Each round opens the database anew and closes it at the end, so a move made by any opening
    // or closing would show in the next round's path.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        YDatabase database(name, YDatabase::CorruptionCallback(), true);
        EXPECT_FALSE(database.WasMoved());
        // An empty path means that nothing was moved; after a move the call returns the new
        // directory, as the next test shows.
        EXPECT_TRUE(database.MoveDatabaseIfNeeded(false).IsEmpty());
        EXPECT_EQ(Original(name), database.GetCurrentPath().AsUnixPath());
        EXPECT_EQ("500", RowCount(database));
    }
    // No path is recorded for a database that has never moved. One that has moved and come back
    // keeps a record of its original path, as at the end of the next test.
    EXPECT_EQ("<none>", StoredPath(name));
    EXPECT_NE(0, ::access((Volume("two") + kMovedDir + "/" + name + ".db").c_str(), F_OK));
    EXPECT_EQ("ok", IntegrityCheck(Original(name)));
}

TEST_F(DatabaseBtrfsTest, AMoveBetweenTwoBtrfsMountsAndBackKeepsEveryRow)
{
    const std::string name = MakeDatabase("moves");
    // The move keeps the file's name and changes the directory alone, so the full path is the
    // directory returned below plus the name and ".db".
    const std::string target = Volume("two") + kMovedDir + "/" + name + ".db";
    {
        YDatabase database(name, YDatabase::CorruptionCallback(), false);
        // "one" shows the database's own file system: never a candidate.
        EXPECT_EQ(Volume("two") + kMovedDir, database.MoveDatabaseIfNeeded(true).AsUnixPath());
        EXPECT_TRUE(database.WasMoved());
        EXPECT_EQ(target, database.GetCurrentPath().AsUnixPath());
        // The rows are counted through the same object that made the move, so it must go on
        // working with the file in its new place.
        EXPECT_EQ("500", RowCount(database));
    }
    // The next construction is given the name alone and the file has left its original directory,
    // so this record is what leads to it.
    EXPECT_EQ(target, StoredPath(name));
    // The original must be gone: a file left behind would be a second copy under the same name.
    EXPECT_NE(0, ::access(Original(name).c_str(), F_OK));
    EXPECT_EQ("ok", IntegrityCheck(target));
    {
        // Room at the original place again: the construction moves it back.
        YDatabase database(name, YDatabase::CorruptionCallback(), true);
        EXPECT_EQ(Original(name), database.GetCurrentPath().AsUnixPath());
        EXPECT_EQ("500", RowCount(database));
    }
    // The record now names the original place again, and the copy on the other volume has been
    // removed, so one file is left.
    EXPECT_EQ(Original(name), StoredPath(name));
    EXPECT_NE(0, ::access(target.c_str(), F_OK));
    EXPECT_EQ("ok", IntegrityCheck(Original(name)));
}

} // namespace
