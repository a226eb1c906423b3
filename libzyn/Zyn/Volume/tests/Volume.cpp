/*
 * Checks the volume functions against the system's own tools, such as findmnt, mountpoint, blkid
 * and stat, and checks the errors raised for bad input. The test that mounts file systems runs in
 * a child process with a private mount table, so the machine's mounts are not touched.
 * Expectations there are collected as text and sent to the parent, which fails the test if the
 * child does not return 0. The remaining tests run in the test process and mount nothing.
 */
#include "Zyn/Volume/Volume.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Volume/Unix/Linux/MountTable.h"
#include "Zyn/Volume/YVolume.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;
using Zyn::File::YPath;
using Zyn::Volume::YVolume;

YPath P(const std::string& text)
{
    return YPath(YString(text));
}

std::string Trim(const std::string& text)
{
    // Only the end is trimmed. Text made up of blanks and newlines alone gives npos, which must
    // not reach the end + 1 below, so it returns an empty string.
    const std::string::size_type end = text.find_last_not_of("\n ");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The first line findmnt prints for the arguments, trimmed, its \xHH escapes
// decoded.
std::string Findmnt(const std::vector<std::string>& args)
{
    // -n leaves out the heading, so the first line of output is already a result.
    std::vector<std::string> argv{"findmnt", "-n"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> lines = ZynTest::Lines(ZynTest::RunProgram(argv).output);
    const std::string line = lines.empty() ? std::string() : Trim(lines.front());
    std::string decoded;
    for (std::string::size_type i = 0; i < line.size(); ++i)
    {
        // An escape takes four characters, so it is decoded only if two more follow the "\x". In
        // a\x20b the escape starts at i = 1: substr(3, 2) is "20", which is 32, a blank. Adding 3
        // here and 1 in the loop header moves i to 5, the "b".
        if (line.compare(i, 2, "\\x") == 0 && i + 3 < line.size())
        {
            decoded.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        }
        else
            decoded.push_back(line[i]);
    }
    return decoded;
}

// Leaves the machine's mount table for a private copy; for a forked child.
bool PrivateMounts()
{
    // A new mount namespace alone is not enough: its mounts may still be shared with the parent's
    // and pass new mounts on. Marking the whole tree private, from "/" down, stops that. Both
    // calls need the right to mount and give false without it.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool RunTool(const std::vector<std::string>& argv)
{
    return ZynTest::RunProgram(argv).exitStatus == 0;
}

// Runs body in a child with a private mount table; what it sends is the
// failure report, and the test fails unless the child returns 0.
void InPrivateMounts(const std::function<void(std::ostringstream&)>& body)
{
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            // 3 marks a failed setup, as opposed to 1 for failed checks. Either makes the parent's
            // expectation fail, but with 3 no report is sent.
            if (!PrivateMounts())
                return 3;
            std::ostringstream failures;
            try
            {
                // An error that leaves the body is turned into report text, so it reaches the
                // parent in the same way as a failed check. Checks that failed before it stay in
                // the report.
                body(failures);
            }
            catch (const Zyn::Exception::YError& e)
            {
                failures << "YError: " << e.GetSummary() << "\n";
            }
            catch (const std::exception& e)
            {
                failures << "exception: " << e.what() << "\n";
            }
            // The report has to be sent before the return, since the failures stream exists only
            // in the child.
            send(failures.str());
            return failures.str().empty() ? 0 : 1;
        });
    EXPECT_EQ(result.exitStatus, 0) << result.output;
}

// Stands in for EXPECT_EQ inside the child, where a gtest failure would be recorded in the wrong
// process. Each argument is evaluated once and copied, so a call with side effects or a costly
// lookup runs a single time. A failure adds a line to out and the body goes on, so one run can
// report several.
#define CHECK_EQ_IN_CHILD(out, a, b)                                                               \
    do                                                                                             \
    {                                                                                              \
        const auto checkA_ = (a);                                                                  \
        const auto checkB_ = (b);                                                                  \
        if (!(checkA_ == checkB_))                                                                 \
            out << __LINE__ << ": " #a " = " << checkA_ << ", expected " << checkB_ << "\n";       \
    } while (0)

TEST(MountTableTest, DecodesTheKernelsEscapes)
{
    // The doubled backslashes put the kernel's octal escapes into the text: \040 is a blank, \011
    // a tab, \012 a newline and \134 a backslash. The optional fields before the "-" differ in
    // number, one in the first entry and two in the last, so the fields after it cannot be found
    // by a fixed position.
    const std::vector<Zyn::Volume::Linux::MountEntry> table = Zyn::Volume::Linux::ParseMountTable(
        "36 35 98:0 /mnt1 /mnt/a\\040b\\011c\\012d\\134e rw,noatime master:1 - ext3 /dev/root "
        "rw,errors=continue\n"
        "garbage line\n"
        "40 35 0:44 / /run/x rw shared:5 master:3 - tmpfs my\\040tmpfs rw\n");
    // The line without the expected fields must be dropped and not end the parsing. ASSERT stops
    // the test here, because the lines below index the table.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].mountPoint, "/mnt/a b\tc\nd\\e");
    EXPECT_EQ(table[0].root, "/mnt1");
    EXPECT_EQ(table[0].fsType, "ext3");
    EXPECT_EQ(table[0].source, "/dev/root");
    // The "98:0" field is major and minor number, and must become the same dev_t that stat reports
    // for files on that mount.
    EXPECT_EQ(table[0].device, makedev(98, 0));
    EXPECT_EQ(table[1].source, "my tmpfs");
    EXPECT_EQ(table[1].mountPoint, "/run/x");
    // A backslash that starts no escape stays.
    EXPECT_EQ(Zyn::Volume::Linux::UnescapeMountField("a\\b\\09"), "a\\b\\09");
}

TEST(VolumeTest, MountPointsAgreeWithFindmntAndMountpoint)
{
    ZynTest::TempDir dir;
    // The mounts vanish with the child's mount namespace when the child ends, so the body unmounts
    // nothing, even when it throws halfway.
    InPrivateMounts([&](std::ostringstream& out) {
        const std::string image = dir / "disk.img";
        // truncate gives the image its size without writing data, and -F lets mkfs.ext4 work on a
        // plain file without asking.
        if (!RunTool({"truncate", "-s", "8M", image}) || !RunTool({"mkfs.ext4", "-q", "-F", image}))
            throw std::runtime_error("mkfs.ext4 failed");
        ::mkdir((dir / "ext").c_str(), 0755);
        ::mkdir((dir / "tmp").c_str(), 0755);
        ::mkdir((dir / "bind").c_str(), 0755);
        // The name holds a blank, a tab and a backslash, which the kernel escapes in its mount
        // table. This runs the decoding on real kernel text and not only on the literal used
        // above.
        const std::string odd = dir / "odd name\twith\\escapes";
        ::mkdir(odd.c_str(), 0755);
        // Three file systems are mounted: the ext4 image through a loop device and two tmpfs
        // instances. Both tmpfs mounts have the source "tmpfs", so only their device numbers tell
        // them apart.
        if (!RunTool({"mount", "-o", "loop", image, dir / "ext"}) ||
            ::mount("tmpfs", (dir / "tmp").c_str(), "tmpfs", 0, "size=4m") != 0 ||
            ::mount("tmpfs", odd.c_str(), "tmpfs", 0, "size=1m") != 0)
            throw std::runtime_error("mount failed");
        ::mkdir((dir / "ext/sub").c_str(), 0755);
        // The files are made after the mounts, so they lie on the mounted file systems and not in
        // the directories that these cover.
        ZynTest::RunProgram({"touch", dir / "ext/sub/file", dir / "tmp/file", dir / "file"});
        // Binds a subdirectory of the ext4 mount. ext and bind then share one device number, so
        // the lookup cannot rely on that number alone to choose the mount point.
        if (::mount((dir / "ext/sub").c_str(), (dir / "bind").c_str(), nullptr, MS_BIND, nullptr) !=
            0)
            throw std::runtime_error("bind mount failed");
        ::symlink((dir / "ext").c_str(), (dir / "link").c_str());

        // Covers mount roots, directories and files below them, the bind mount and names that need
        // escapes. /proc/self and link are links themselves, which tests that a final link is not
        // followed.
        const std::vector<std::string> paths = {"/",
                                                "/proc",
                                                "/proc/self",
                                                "/proc/self/fd",
                                                dir.Path(),
                                                dir / "file",
                                                dir / "ext",
                                                dir / "ext/sub",
                                                dir / "ext/sub/file",
                                                dir / "bind",
                                                dir / "bind/file",
                                                dir / "tmp",
                                                dir / "tmp/file",
                                                dir / "link",
                                                odd};
        for (const std::string& path : paths)
        {
            // findmnt resolves a final link; the link itself lies in its directory.
            const std::string target =
                Findmnt({"-o", "TARGET", "-T", path == dir / "link" ? dir.Path() : path});
            CHECK_EQ_IN_CHILD(out, Zyn::Volume::GetVolumePath(P(path)).AsUnixPath(), target);
            // link points at the root of a mount, but IsMountPoint does not follow it, so false is
            // expected without asking mountpoint.
            CHECK_EQ_IN_CHILD(out, Zyn::Volume::IsMountPoint(P(path)),
                              path != dir / "link" && RunTool({"mountpoint", "-q", path}));
        }

        // The loop volume, seen through its bind mount.
        const std::string device = Findmnt({"-o", "SOURCE", dir / "ext"});
        // Built from a file below the bind mount, so the device has to be found through a mount
        // other than the first one.
        YVolume volume(P(dir / "bind/file"));
        CHECK_EQ_IN_CHILD(out, volume.GetDevicePath().AsUnixPath(), device);
        CHECK_EQ_IN_CHILD(
            out, volume.GetUniqueName(),
            Trim(ZynTest::RunProgram({"blkid", "-s", "UUID", "-o", "value", device}).output));
        // %S, %b and %a print the fundamental block size, the total blocks and the blocks
        // available to ordinary users, the same three values the volume takes from statvfs. They
        // are read after the files were made, and nothing is written to the volume before the
        // comparison.
        std::istringstream sizes(
            ZynTest::RunProgram({"stat", "-f", "-c", "%S %b %a %s", dir / "ext"}).output);
        unsigned long long fragment = 0, blocks = 0, available = 0, blockSize = 0;
        sizes >> fragment >> blocks >> available >> blockSize;
        CHECK_EQ_IN_CHILD(out, volume.GetVolumeSize(), fragment * blocks);
        CHECK_EQ_IN_CHILD(out, volume.GetVolumeFreeSpace(), fragment * available);
        CHECK_EQ_IN_CHILD(out, volume.GetClusterSize(), fragment);
        CHECK_EQ_IN_CHILD(out, volume.GetFsType(), "ext4");
        // The file system is neither network, memory nor virtual, so the hardware test decides,
        // and a loop device does not pass as an internal disk.
        CHECK_EQ_IN_CHILD(out, volume.GetDriveType(), Zyn::Volume::DRIVE_TYPE_OTHER);
        CHECK_EQ_IN_CHILD(out, volume.GetBusType(), "");
        CHECK_EQ_IN_CHILD(out, volume.GetVendor(), "");
        // ext and bind are two mounts of one device. ext was mounted first, so it has index 0 and
        // is the primary mount path, and bind has index 1.
        CHECK_EQ_IN_CHILD(out, volume.GetMountPathCount(), 2u);
        CHECK_EQ_IN_CHILD(out, volume.GetPrimaryMountPath().AsUnixPath(), dir / "ext");
        CHECK_EQ_IN_CHILD(out, volume.GetMountPath(1).first.AsUnixPath(), dir / "bind");
        CHECK_EQ_IN_CHILD(out, volume.GetMountPath(1).second.AsUnixPath(), device);
        // Volumes built from different paths are equal when they lead to the same device.
        CHECK_EQ_IN_CHILD(out, volume == YVolume(P(dir / "ext")), true);
        CHECK_EQ_IN_CHILD(out, volume != YVolume(P("/")), true);

        // A tmpfs is its own volume: other tmpfs mounts are no mounts of it.
        YVolume ram(P(dir / "tmp/file"));
        CHECK_EQ_IN_CHILD(out, ram.GetDriveType(), Zyn::Volume::DRIVE_TYPE_RAM);
        CHECK_EQ_IN_CHILD(out, ram.GetMountPathCount(), 1u);
        CHECK_EQ_IN_CHILD(out, ram.GetPrimaryMountPath().AsUnixPath(), dir / "tmp");
        // A tmpfs has no UUID, so the unique name falls back to the source name given to mount.
        CHECK_EQ_IN_CHILD(out, ram.GetUniqueName(), "tmpfs");

        // The list: one volume per real file system, as findmnt --real shows them.
        std::vector<std::string> expected;
        std::set<std::string> seen;
        for (const std::string& line : ZynTest::Lines(
                 ZynTest::RunProgram({"findmnt", "--real", "-n", "-r", "-o", "MAJ:MIN,TARGET"})
                     .output))
        {
            const std::string::size_type blank = line.find(' ');
            // insert reports false for a device number already seen, so only the first target of
            // each device is kept. If "7:0 /x/ext" is followed by "7:0 /x/bind", only /x/ext is
            // expected. This mirrors BuildVolumeList, which keeps the first mount of each device
            // path.
            if (seen.insert(line.substr(0, blank)).second)
                expected.push_back(line.substr(blank + 1));
        }
        std::vector<std::string> listed;
        for (const YVolume& v : Zyn::Volume::BuildVolumeList(Zyn::Volume::DRIVE_TYPE_ALL))
            listed.push_back(v.GetPrimaryMountPath().AsUnixPath());
        std::ostringstream want, got;
        for (const std::string& t : expected)
            want << t << ";";
        for (const std::string& t : listed)
            got << t << ";";
        // The lists are compared as joined text, so the order counts too and a failure shows both
        // lists whole.
        CHECK_EQ_IN_CHILD(out, got.str(), want.str());
        // No drive type has a bit in common with the mask 0, so every volume is filtered out.
        CHECK_EQ_IN_CHILD(out, Zyn::Volume::BuildVolumeList(0).size(), 0u);
        std::size_t others = 0;
        for (const YVolume& v : Zyn::Volume::BuildVolumeList(Zyn::Volume::DRIVE_TYPE_ALL))
            others += v.GetDriveType() == Zyn::Volume::DRIVE_TYPE_OTHER ? 1 : 0;
        // The loop volume is of type OTHER, so the count must be above zero; otherwise the
        // comparison below could pass with two empty lists.
        CHECK_EQ_IN_CHILD(out, others > 0, true);
        CHECK_EQ_IN_CHILD(out, Zyn::Volume::BuildVolumeList(Zyn::Volume::DRIVE_TYPE_OTHER).size(),
                          others);

        // Goes from the volume to its name and back: the UUID must lead to the same device path.
        CHECK_EQ_IN_CHILD(
            out,
            Zyn::Volume::GetVolumeByUniqueName(volume.GetUniqueName()).GetDevicePath().AsUnixPath(),
            device);
        // The upper-case name differs from the UUID in its letters only, which shows that the
        // lookup compares exactly.
        YString upper = volume.GetUniqueName();
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const ZynTest::CaughtError missing =
            ZynTest::CatchYError([&] { Zyn::Volume::GetVolumeByUniqueName(upper); });
        CHECK_EQ_IN_CHILD(out, missing.code, Zyn::ZYNERR_NOT_FOUND);
        CHECK_EQ_IN_CHILD(out, missing.info, "Failed to locate volume with unique ID " + upper);
    });
}

TEST(VolumeTest, UninitialisedVolumeRefusesItsAccessors)
{
    YVolume volume;
    // Lists the calls that go through CheckInitialized, the conversion operator included.
    // GetPrimaryMountPath is refused through GetMountPath. An accessor added with the same check
    // belongs in this list.
    const std::vector<std::function<void()>> accessors = {[&] { (void)static_cast<YPath>(volume); },
                                                          [&] { volume.GetDevicePath(); },
                                                          [&] { volume.GetUniqueName(); },
                                                          [&] { volume.GetDriveType(); },
                                                          [&] { volume.GetFsType(); },
                                                          [&] { volume.GetBusType(); },
                                                          [&] { volume.GetVendor(); },
                                                          [&] { volume.GetProduct(); },
                                                          [&] { volume.GetVolumeSize(); },
                                                          [&] { volume.GetVolumeFreeSpace(); },
                                                          [&] { volume.GetMountPath(0); },
                                                          [&] { volume.GetMountPathCount(); },
                                                          [&] { volume.GetPrimaryMountPath(); }};
    for (std::size_t i = 0; i < accessors.size(); ++i)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError(accessors[i]);
        EXPECT_EQ(e.code, Zyn::ZYNERR_INVALID_PARAM) << i;
        EXPECT_EQ(e.info, "Volume not initialized") << i;
        // 15 is the log type CheckInitialized raises under, unlike the 20 used for the volume log
        // lines.
        EXPECT_EQ(e.mask, 15u) << i;
    }
    // The two drive-letter calls and GetClusterSize make no initialisation check, so they answer
    // or fail in their own way.
    EXPECT_FALSE(volume.HasDriveLetterPath());
    EXPECT_EQ(ZynTest::ExpectYError([&] { volume.GetDriveLetterPath(); }).code,
              Zyn::ZYNERR_NOT_FOUND);
    const ZynTest::CaughtError cluster = ZynTest::ExpectYError([&] { volume.GetClusterSize(); });
    EXPECT_EQ(cluster.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
    // The volume was never given a path, so the text ends right after the colon and the blank.
    EXPECT_EQ(cluster.info, "Failed to stat volume: ");

    // Initialised, copied, reset.
    YVolume root(P("/"));
    EXPECT_EQ(root.GetDevicePath().AsUnixPath(), Findmnt({"-o", "SOURCE", "/"}));
    // The count itself is the first index past the end.
    EXPECT_EQ(ZynTest::ExpectYError([&] { root.GetMountPath(root.GetMountPathCount()); }).info,
              "Not implemented");
    YVolume copy(root);
    EXPECT_TRUE(copy == root);
    EXPECT_EQ(copy.GetMountPathCount(), root.GetMountPathCount());
    // Without the self-assignment test in operator=, this would clear the volume and the next line
    // would raise.
    copy = copy;
    EXPECT_EQ(copy.GetUniqueName(), root.GetUniqueName());
    // Assigning to a volume that was never initialised must bring the flag over with the data.
    volume = root;
    EXPECT_TRUE(volume == root);
    // Equal volumes must be ordered neither way, as sorted containers need.
    EXPECT_FALSE(volume < root);
    EXPECT_FALSE(root < volume);
    // Resets only root. The checks that follow show that its accessors refuse again, that
    // GetClusterSize still works from the path it kept, and that the copy made earlier is not
    // affected.
    root.Initialize();
    EXPECT_EQ(ZynTest::ExpectYError([&] { root.GetDriveType(); }).code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_GT(root.GetClusterSize(), 0u);
    EXPECT_TRUE(copy.GetVolumeSize() > 0);
}

TEST(VolumeTest, FailuresOfTheFreeFunctions)
{
    ZynTest::TempDir dir;
    const std::string missing = dir / "missing";
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::Volume::GetVolumePath(P(missing)); }).type,
              Zyn::Exception::EXCEPTION_TYPE_ERRNO);
    const ZynTest::CaughtError mount =
        ZynTest::ExpectYError([&] { Zyn::Volume::IsMountPoint(P(missing)); });
    // The -1 at the end is lstat's return value, which IsMountPoint adds to the text.
    EXPECT_EQ(mount.info, "Failed to stat " + missing + " -1");
    EXPECT_EQ(mount.mask, 20u);
    EXPECT_EQ(mount.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
    // DetermineSize raises under log type 15, while IsMountPoint above uses 20.
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::Volume::DetermineSize(P(missing)); }).mask, 15u);
    // All three calls look the name up through Describe, and a path that is neither a block device
    // nor a mount source must give the same code from each.
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { Zyn::Volume::DetermineDriveType(P(missing)); },
             [&] {
                 YString vendor, product;
                 Zyn::Volume::DetermineBackingDeviceName(P(missing), vendor, product);
             },
             [&] {
                 YString uuid, bus;
                 Zyn::Volume::DetermineUuidAndBusType(P(missing), uuid, bus);
             }})
        EXPECT_EQ(ZynTest::ExpectYError(call).code, Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
    // The constructor fails while it examines the path to find its device, so an errno error comes
    // out and not the device lookup's code.
    EXPECT_EQ(ZynTest::ExpectYError([&] { YVolume v(P(missing)); }).type,
              Zyn::Exception::EXCEPTION_TYPE_ERRNO);

    YString vendor, product;
    const YString name = Zyn::Volume::DetermineBackingDeviceName(P("proc"), vendor, product);
    EXPECT_EQ(name, "Unknown Media");
    EXPECT_EQ(vendor, "");
    EXPECT_EQ(product, "");
    // proc is neither a network nor a memory file system, so the test for virtual types is the one
    // that answers.
    EXPECT_EQ(Zyn::Volume::DetermineDriveType(P("proc")), Zyn::Volume::DRIVE_TYPE_SPECIAL);
}

} // namespace
