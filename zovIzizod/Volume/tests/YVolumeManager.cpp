/*
 * Checks the volume manager twice: against an invented machine whose mounts, space and devices are
 * plain maps, and against real mounts compared with what findmnt and df report. The real part is a
 * pair of tests. One starts this same program again in a private mount namespace and passes it a
 * directory through an environment variable; the other does the mounting there and skips itself
 * when the variable is not set.
 */
#include "zovIzizod/Volume/YVolumeManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/Core/YGlobal.h"

namespace
{
using Backup::Volume::MountRecord;
using Backup::Volume::SpaceRecord;
using Backup::Volume::YVolumeManager;
using Zyn::File::YPath;

// A machine made up by the test: mounts, space per mount point, and the
// device of each existing path.
class FakeSource : public Backup::Volume::IVolumeSource
{
public:
    std::vector<MountRecord> ReadMounts() override
    {
        // Counting the reads lets the tests tell an answer from the kept table from one that read
        // it again.
        ++m_reads;
        return m_mounts;
    }
    bool ReadSpace(const Zyn::YString& mountPoint, SpaceRecord& space) override
    {
        const auto found = m_space.find(mountPoint);
        if (found == m_space.end())
            return false;
        space = found->second;
        return true;
    }
    bool Locate(const YPath& path, Zyn::YString& resolved, unsigned long long& device) override
    {
        const auto found = m_devices.find(path.AsUnixPath());
        if (found == m_devices.end())
            return false;
        // The fake has no links, so a path is its own resolved form.
        resolved = path.AsUnixPath();
        device = found->second;
        return true;
    }

    void Mount(const std::string& point, const std::string& root, const std::string& type,
               unsigned long long device, bool network, bool transient, bool readOnly = false)
    {
        MountRecord mount;
        mount.mountPoint = point;
        mount.root = root;
        mount.fileSystemType = type;
        mount.source = "/dev/fake" + std::to_string(device);
        mount.device = device;
        mount.network = network;
        mount.transient = transient;
        m_mounts.push_back(mount);
        // The figures follow from the device number, so they show which mount was asked: device 2
        // has 2000 bytes free of 4000.
        m_space[point] = SpaceRecord{device * 1000, device * 2000, readOnly};
        // A second mount on the same point overwrites the device, as the upper mount would on a
        // real system: "/hidden" ends up as device 8.
        m_devices[point] = device;
    }

    std::vector<MountRecord> m_mounts;
    std::map<Zyn::YString, SpaceRecord> m_space;
    std::map<Zyn::YString, unsigned long long> m_devices;
    int m_reads = 0;
};

// The volume map is unordered; a sorted set makes the comparison independent of its order.
std::set<std::string> Keys(const Backup::Volume::VolumeMap& volumes)
{
    std::set<std::string> keys;
    for (const auto& entry : volumes)
        keys.insert(entry.first.AsUnixPath());
    return keys;
}

TEST(YVolumeManager, ListsEachPersistentWritableFileSystemOnce)
{
    boost::shared_ptr<FakeSource> source(new FakeSource);
    source->Mount("/", "/", "ext4", 1, false, false);
    source->Mount("/home/bind", "/srv", "ext4", 1, false, false); // a part of "/" shown again
    // The longer mount point of device 2 comes first on purpose: "/data" must win by its length,
    // not by its place in the table.
    source->Mount("/srv/data/again", "/", "xfs", 2, false, false);
    source->Mount("/data", "/", "xfs", 2, false, false);
    source->Mount("/tmp", "/", "tmpfs", 3, false, true);
    source->Mount("/proc", "/", "proc", 4, false, true);
    source->Mount("/net", "/", "nfs4", 5, true, false);
    source->Mount("/media/cd", "/", "ext4", 6, false, false, true);
    source->Mount("/hidden", "/", "ext4", 7, false, false);
    source->Mount("/hidden", "/", "tmpfs", 8, false, true); // mounted over it
    YVolumeManager manager(source);

    struct Case
    {
        unsigned int kinds;
        bool persistent;
        std::set<std::string> keys;
    };
    // Kinds 3 asks for local and writable, 1 for local, 2 for writable, 0 for neither. Even with
    // no filter, device 1 appears once, as "/", and the ext4 under "/hidden" stays out because the
    // tmpfs covers it; "/hidden" is listed just where memory file systems are let in.
    const std::vector<Case> cases = {
        {3, true, {"/", "/data"}},
        {1, true, {"/", "/data", "/media/cd"}},
        {2, true, {"/", "/data", "/net"}},
        {2, false, {"/", "/data", "/net", "/tmp", "/proc", "/hidden"}},
        {0, false, {"/", "/data", "/net", "/tmp", "/proc", "/media/cd", "/hidden"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Keys(manager.GetVolumeList(c.kinds, c.persistent)), c.keys)
            << c.kinds << " " << c.persistent;
    // Five lists have been made from a single read of the table.
    EXPECT_EQ(source->m_reads, 1);

    const auto volumes = manager.GetVolumeList(3, true);
    const auto& data = volumes.at(YPath("/data"));
    EXPECT_EQ(data->GetFreeBytes(), 2000u);
    EXPECT_EQ(data->GetPath(false).AsUnixPath(), "/data");
    EXPECT_EQ(data->GetPath(true).AsUnixPath(), "/dev/fake2");
    EXPECT_EQ(data->GetDisplayPath().AsUnixPath(), "/data (/dev/fake2, xfs)");
    EXPECT_TRUE(data->IsAccessible());
    EXPECT_FALSE(*data == *volumes.at(YPath("/")));

    // A volume whose mount went away is no longer accessible and has no space.
    source->m_devices.erase("/data");
    source->m_space.erase("/data");
    EXPECT_FALSE(data->IsAccessible());
    EXPECT_EQ(ZynTest::ExpectYError([&] { data->GetFreeBytes(); }).code, 139u);

    // Dropping the table makes the next list read it again, which brings the count from 1 to 2.
    manager.InvalidateVolumeList();
    manager.GetVolumeList(3, true);
    EXPECT_EQ(source->m_reads, 2);
}

TEST(YVolumeManager, VolumeOfAFileThatDoesNotExistYetIsItsDirectorys)
{
    boost::shared_ptr<FakeSource> source(new FakeSource);
    source->Mount("/", "/", "ext4", 1, false, false);
    source->Mount("/data", "/", "xfs", 2, false, false);
    // These are existing directories without a mount of their own; they carry the device of the
    // file system they lie on.
    source->m_devices["/data/db"] = 2;
    source->m_devices["/database"] = 1;
    YVolumeManager manager(source);

    // The walk goes up past "agent.db" and "new" to "/data/db", which exists on device 2. Both "/"
    // and "/data" hold that path, but only "/data" has the device.
    EXPECT_EQ(manager.VolumeOfFilename(YPath("/data/db/new/agent.db"))->GetPath(false).AsUnixPath(),
              "/data");
    // "/database" is no part of "/data".
    EXPECT_EQ(manager.VolumeOfFilename(YPath("/database/x.db"))->GetPath(false).AsUnixPath(), "/");
    // These are two separate objects, equal because they carry the same device id.
    EXPECT_TRUE(*manager.VolumeOfFilename(YPath("/data/x")) ==
                *manager.GetVolumeList(3, true).at(YPath("/data")));

    // A file system mounted after the table was read is found by reading it again.
    source->m_devices["/late"] = 9;
    source->Mount("/late", "/", "ext4", 9, false, false);
    // The kept table has no device 9, so the first pass finds nothing, though "/" holds the path;
    // the second pass reads the table and finds "/late".
    EXPECT_EQ(manager.VolumeOfFilename(YPath("/late/file"))->GetDeviceId(), 9u);
    EXPECT_EQ(ZynTest::ExpectYError([&] { manager.VolumeOfFilename(YPath("relative")); }).code,
              139u);

    // A device no mount shows (a source that cannot tell the mount): the
    // longest mount point holding the path, after one more read.
    source->m_devices["/data/odd"] = 42;
    // The difference is checked exactly: the first pass must use the kept table and the second
    // must read once.
    const int reads = source->m_reads;
    EXPECT_EQ(manager.VolumeOfFilename(YPath("/data/odd/f"))->GetPath(false).AsUnixPath(), "/data");
    EXPECT_EQ(source->m_reads, reads + 1);
}

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    while (!text.empty() && text.front() == ' ')
        text.erase(text.begin());
    return text;
}

std::string Tool(const std::vector<std::string>& argv)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
    // A failed tool is recorded but does not stop the test, since gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    EXPECT_EQ(result.exitStatus, 0) << argv[0] << " " << argv.back();
    return Trim(result.output);
}

// Its presence tells the child test to run, and its value is the directory to work in.
const char* const kChildVariable = "ZOV_VOLUME_CHILD";

// Runs inside its own mount namespace (see the next test): two ext4 images,
// a bind mount of the first and a tmpfs, then the library's answers against
// findmnt and df.
TEST(VolumesInMountNamespace, Child)
{
    const char* base = std::getenv(kChildVariable);
    // In an ordinary run of the whole program this keeps the mounts below from being made in the
    // machine's own namespace.
    if (base == nullptr)
        GTEST_SKIP() << "runs only in its own mount namespace";
    const std::string dir = base;
    for (const char* name : {"one", "two", "bind", "ram"})
        ASSERT_EQ(::mkdir((dir + "/" + name).c_str(), 0755), 0);
    for (const char* name : {"one", "two"})
    {
        const std::string image = dir + "/" + name + ".img";
        Tool({"truncate", "-s", "8M", image});
        // -F is needed because the target is a regular file, not a block device.
        Tool({"mkfs.ext4", "-q", "-F", image});
        Tool({"mount", "-o", "loop", image, dir + "/" + name});
    }
    Tool({"mount", "--bind", dir + "/one", dir + "/bind"});
    Tool({"mount", "-t", "tmpfs", "tmpfs", dir + "/ram"});
    // One MiB of data makes the free space of "two" differ from that of "one", so a mix-up would
    // show. The sync writes it out before the library and df take their figures.
    ZynTest::WriteFile(dir + "/two/filler", std::string(1 << 20, 'x'));
    ::sync();

    const auto deviceOf = [](const std::string& path) {
        struct stat record;
        EXPECT_EQ(::stat(path.c_str(), &record), 0) << path;
        return static_cast<unsigned long long>(record.st_dev);
    };
    Backup::Volume::YVolumeManager& manager = Backup::GetGlobal().GetVolumeManager();
    // The manager belongs to the global object and may hold a table from before these mounts.
    manager.InvalidateVolumeList();
    const Backup::Volume::VolumeMap volumes = manager.GetVolumeList(3, true);
    std::map<unsigned long long, int> perDevice;
    for (const auto& entry : volumes)
    {
        ++perDevice[entry.second->GetDeviceId()];
        EXPECT_NE(entry.first.AsUnixPath(), "/proc");
        EXPECT_NE(entry.second->GetFileSystemType(), "tmpfs");
    }
    for (const char* name : {"one", "two"})
    {
        SCOPED_TRACE(name);
        const std::string mountPoint = dir + "/" + name;
        // Indexing yields 0 for a device that was not listed, so this fails for a missing file
        // system as well as for a doubled one.
        EXPECT_EQ(perDevice[deviceOf(mountPoint)], 1);
        const auto found = volumes.find(YPath(mountPoint));
        // The bind mount shows the whole of "one" too, so the test leaves open which of the two
        // names the list uses for it. "two" has one mount and must appear under its own name.
        ASSERT_TRUE(found != volumes.end() || std::string(name) == "one");
        const auto volume = manager.VolumeOfFilename(YPath(mountPoint + "/not/yet/agent.db"));
        EXPECT_EQ(volume->GetPath(false).AsUnixPath(),
                  Tool({"findmnt", "-n", "-o", "TARGET", "-T", mountPoint}));
        // df prints a heading first, so the figure is on the last line; -B1 gives it in bytes, the
        // unit of GetFreeBytes.
        EXPECT_EQ(std::to_string(volume->GetFreeBytes()),
                  ZynTest::Lines(Tool({"df", "-B1", "--output=avail", mountPoint})).back());
    }
    EXPECT_EQ(perDevice.count(deviceOf(dir + "/ram")), 0u);
    EXPECT_EQ(perDevice.count(deviceOf("/proc")), 0u);
    // Through the bind mount the same volume is found, under the bind's path.
    const auto viaBind = manager.VolumeOfFilename(YPath(dir + "/bind/new.db"));
    EXPECT_EQ(viaBind->GetPath(false).AsUnixPath(),
              Tool({"findmnt", "-n", "-o", "TARGET", "-T", dir + "/bind"}));
    // The paths differ but the device is the same, and equality looks at the device alone.
    EXPECT_TRUE(*viaBind == *manager.VolumeOfFilename(YPath(dir + "/one")));
    // The tmpfs has a volume of its own, just not in the list.
    EXPECT_EQ(manager.VolumeOfFilename(YPath(dir + "/ram/x"))->GetFileSystemType(), "tmpfs");
}

TEST(VolumesInMountNamespace, LoopImagesBindMountAndTmpfs)
{
    ZynTest::TempDir dir;
    char self[4096];
    // readlink does not end its result with a null byte, so one byte is held back for the
    // terminator set below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Private propagation keeps the child's mounts out of this namespace, and the kernel drops
    // them when the last process in the new one ends. Creating the namespace needs the privilege
    // to do so.
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"env", std::string(kChildVariable) + "=" + dir.Path(), "unshare", "-m", "--propagation",
         "private", self, "--gtest_filter=VolumesInMountNamespace.Child"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    // The exit status is also 0 when the child test is skipped, so the summary must say that one
    // test really passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}
} // namespace
