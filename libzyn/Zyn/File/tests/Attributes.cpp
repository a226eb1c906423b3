/*
 * Checks the attribute, mode, size, time and link functions of Zyn::File against independent
 * readings of the same paths, taken with Python's os module and the stat program. The main test
 * creates a range of file kinds, lets one Python run lstat them together with some system paths,
 * derives the attribute bits those numbers imply and compares the library's answers path by path.
 * The other tests cover missing paths, writing attributes and modes, times set by path and by open
 * handle, and path case. Each test works in its own temporary directory, so none depends on
 * another having run.
 */
#include "Zyn/File/Attributes.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileHandle.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;
using Zyn::File::YPath;

YPath P(const std::string& text)
{
    return YPath(YString(text));
}

// What Python's os module says of a path (without following a final link),
// and the attribute bits that follow from it.
struct PythonStatus
{
    unsigned long long mode = 0;
    unsigned long long size = 0;
    unsigned long long links = 0;
    unsigned long long inode = 0;
    unsigned long long device = 0;
    long long mtime = 0;
    long long atime = 0;
    // Device of the directory that holds the path. Where it differs from device, the path is a
    // mount point.
    unsigned long long parentDevice = 0;
};

// Runs one Python process over all the paths and reads back nine fields for each, keyed by path.
// Fields are split at white space, so a path with a space in it would put the rest out of step,
// and a repeated path would collapse into one entry. The caller compares the map's size with the
// number of paths to notice such losses.
std::map<std::string, PythonStatus> StatWithPython(const std::vector<std::string>& paths)
{
    // The // in the script is Python's floor division: whole seconds are cut from integer
    // nanoseconds, with no rounding through a float. The "or p" serves a bare name, whose dirname
    // is empty.
    const std::string script = R"(
import os, sys
for p in sys.argv[1:]:
    s = os.lstat(p)
    parent = os.path.dirname(p) or p
    print(p, s.st_mode, s.st_size, s.st_nlink, s.st_ino, s.st_dev,
          s.st_mtime_ns // 10**9, s.st_atime_ns // 10**9, os.lstat(parent).st_dev)
)";
    std::istringstream lines(ZynTest::RunPython(script, "", paths));
    std::map<std::string, PythonStatus> result;
    std::string path;
    PythonStatus s;
    // The same s is refilled for each line. A line that breaks off fails the condition before it
    // is stored, so no entry mixes the fields of two paths.
    while (lines >> path >> s.mode >> s.size >> s.links >> s.inode >> s.device >> s.mtime >>
           s.atime >> s.parentDevice)
        result[path] = s;
    return result;
}

// Works out the attribute bits from lstat's numbers alone, so that the library is not measured
// against itself. A regular file of mode 0444 with one link gives just the read-only bit; either
// name of a twice linked 0644 file gives just the hard-link bit.
unsigned int ExpectedAttributes(const PythonStatus& s, const std::string& path)
{
    unsigned int bits = 0;
    const unsigned long long type = s.mode & S_IFMT;
    if (type == S_IFLNK)
        bits |= Zyn::File::ATTRIBUTE_SYMBOLIC_LINK;
    if (type == S_IFDIR)
        bits |= Zyn::File::ATTRIBUTE_DIRECTORY;
    else if (type != S_IFREG && type != S_IFLNK)
        bits |= Zyn::File::ATTRIBUTE_SPECIAL;
    // Directories are left out because many file systems count "." and the ".." of subdirectories
    // as links, so two or more says nothing about a second name.
    if (type != S_IFDIR && s.links >= 2)
        bits |= Zyn::File::ATTRIBUTE_HARD_LINKED;
    // Only the owner's write bit decides; group and others play no part.
    if ((s.mode & S_IWUSR) == 0)
        bits |= Zyn::File::ATTRIBUTE_READ_ONLY;
    // The root is its own parent and so has no other device to differ from.
    if (path != "/" && s.device != s.parentDevice)
        bits |= Zyn::File::ATTRIBUTE_MOUNT_POINT;
    return bits;
}

TEST(AttributesTest, AgreeWithPythonForEveryKindOfFile)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "file", "hello");
    ::chmod((dir / "file").c_str(), 0644);
    ZynTest::WriteFile(dir / "readonly", "r");
    ::chmod((dir / "readonly").c_str(), 0444);
    ::mkdir((dir / "dir").c_str(), 0755);
    ::mkdir((dir / "dir/sub").c_str(), 0755);
    ::symlink("dir", (dir / "dirlink").c_str());
    ::symlink("missing", (dir / "dangling").c_str());
    ZynTest::WriteFile(dir / "first", "linked");
    ::link((dir / "first").c_str(), (dir / "second").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0600);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "sock";
    // Strictly less, because copy writes no terminator: the array was zeroed above, and one zero
    // byte must remain after the path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    // Binding is what creates the socket's file; nothing ever connects to it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const std::vector<std::string> paths = {
        dir / "file",
        dir / "readonly",
        dir / "dir",
        dir / "dirlink",
        dir / "dangling",
        dir / "first",
        dir / "second",
        dir / "fifo",
        socketPath,
        "/dev/null",
        "/proc/sys/kernel/hostname",
        "/proc",
        "/",
    };
    const std::map<std::string, PythonStatus> python = StatWithPython(paths);
    ASSERT_EQ(python.size(), paths.size());
    for (const std::string& path : paths)
    {
        const PythonStatus& s = python.at(path);
        const YPath p = P(path);
        EXPECT_EQ(Zyn::File::GetAttributes(p), ExpectedAttributes(s, path)) << path;
        EXPECT_EQ(Zyn::File::GetAttributesNoException(p), ExpectedAttributes(s, path)) << path;
        EXPECT_EQ(Zyn::File::GetModeFlags(p), s.mode) << path;
        const unsigned long long type = s.mode & S_IFMT;
        // Directories and links have size 0 here, whatever lstat reports. The link "dangling" has
        // an st_size of 7, the length of "missing", yet 0 is expected.
        EXPECT_EQ(Zyn::File::GetSize(p), type == S_IFDIR || type == S_IFLNK ? 0 : s.size) << path;
        unsigned long long inode = 0;
        unsigned long long device = 0;
        Zyn::File::GetInodeAndVolumeId(p, inode, device);
        EXPECT_EQ(inode, s.inode) << path;
        EXPECT_EQ(device, s.device) << path;
        EXPECT_EQ(Zyn::File::GetMTime(p).GetSeconds(), s.mtime) << path;
        EXPECT_EQ(Zyn::File::GetATime(p).GetSeconds(), s.atime) << path;
        // This goes by the bare link count, directories included, unlike the hard-link attribute
        // bit, which directories never get in the expected value.
        EXPECT_EQ(Zyn::File::IsHardLink(p), s.links > 1) << path;
        // The dangling link is among these paths, so existence is that of the link itself, not of
        // its target.
        EXPECT_TRUE(Zyn::File::DoesFileExist(p)) << path;
        EXPECT_EQ(Zyn::File::IsDir(p), type == S_IFDIR) << path;
        // Being a file means no more than not being a directory: links, fifos, sockets and devices
        // count too.
        EXPECT_EQ(Zyn::File::IsFile(p), type != S_IFDIR) << path;
        EXPECT_EQ(Zyn::File::IsSymbolicLink(p), type == S_IFLNK) << path;
    }
    EXPECT_TRUE(Zyn::File::IsMountPoint(P("/proc")));
    EXPECT_FALSE(Zyn::File::IsMountPoint(P("/")));
    ::close(sock);
}

TEST(AttributesTest, MissingPaths)
{
    ZynTest::TempDir dir;
    const YPath missing = P(dir / "none");
    EXPECT_EQ(Zyn::File::GetAttributesNoException(missing), Zyn::File::INVALID_ATTRIBUTES);
    EXPECT_FALSE(Zyn::File::DoesFileExist(missing));
    // The unary plus turns each lambda into a plain function pointer. Without it the list would
    // hold four different closure types and no common type could be deduced.
    for (auto call : {+[](const YPath& p) { Zyn::File::GetAttributes(p); },
                      +[](const YPath& p) { Zyn::File::IsDir(p); },
                      +[](const YPath& p) { Zyn::File::GetCTime(p); },
                      +[](const YPath& p) { Zyn::File::SetCTime(p, Zyn::Time::YUtc(1)); }})
    {
        const auto error = ZynTest::ExpectYError([&] { call(missing); });
        EXPECT_EQ(error.code, Zyn::ZYNERR_FILE_NOT_FOUND);
        EXPECT_EQ(error.info, "Failed to stat " + (dir / "none"));
    }
    // A mode of a link is never written, not even to a missing path.
    Zyn::File::SetModeFlags(missing, S_IFLNK | 0777);
}

TEST(AttributesTest, SettingAttributesAndModes)
{
    ZynTest::TempDir dir;
    const YPath file = P(dir / "f");
    ZynTest::WriteFile(dir / "f", "x");
    ::chmod((dir / "f").c_str(), 0644);
    // Read-only clears all three write bits, 0644 to 0444. The hidden bit leaves no trace: the
    // attributes read back hold read-only alone.
    Zyn::File::SetAttributes(file, Zyn::File::ATTRIBUTE_READ_ONLY | Zyn::File::ATTRIBUTE_HIDDEN);
    EXPECT_EQ(Zyn::File::GetModeFlags(file) & 07777, 0444u);
    EXPECT_EQ(Zyn::File::GetAttributes(file), Zyn::File::ATTRIBUTE_READ_ONLY);
    // Clearing read-only gives back just the owner's write bit: 0444 | 0200 = 0644.
    Zyn::File::SetAttributes(file, 0);
    EXPECT_EQ(Zyn::File::GetModeFlags(file) & 07777, 0644u);

    // An old time is set first, so that a modification time at or after "before" can only come
    // from the archive attribute touching the file.
    Zyn::File::SetMTime(file, Zyn::Time::YUtc(1000000000));
    const long long before = static_cast<long long>(::time(nullptr));
    Zyn::File::SetAttributes(file, Zyn::File::ATTRIBUTE_ARCHIVE);
    EXPECT_GE(Zyn::File::GetMTime(file).GetSeconds(), before);

    Zyn::File::SetModeFlags(file, S_IFREG | 0600);
    EXPECT_EQ(Zyn::File::GetModeFlags(file), static_cast<unsigned int>(S_IFREG | 0600));
    const auto error =
        ZynTest::ExpectYError([&] { Zyn::File::SetModeFlags(P(dir / "none"), S_IFREG | 0600); });
    EXPECT_EQ(error.code, Zyn::ZYNERR_FILE_NOT_FOUND);
    EXPECT_EQ(error.mask, 510u);
    EXPECT_EQ(error.info, "Failed to set mode flags on file: " + (dir / "none"));

    // A link is left alone, and so is its target.
    ::symlink("f", (dir / "l").c_str());
    Zyn::File::SetAttributes(P(dir / "l"), Zyn::File::ATTRIBUTE_READ_ONLY);
    // The mode is still the 0600 set above; had the link been followed, it would be 0400.
    EXPECT_EQ(Zyn::File::GetModeFlags(file) & 07777, 0600u);
}

// Each setter changes one time and must carry the other over, since the system call underneath
// writes both. The access time is therefore set first and checked after the modification time has
// been set.
TEST(AttributesTest, TimesAgreeWithStat)
{
    ZynTest::TempDir dir;
    const YPath file = P(dir / "f");
    ZynTest::WriteFile(dir / "f", "x");
    Zyn::File::SetATime(file, Zyn::Time::YUtc(1200000000));
    Zyn::File::SetMTime(file, Zyn::Time::YUtc(1300000000));
    const std::string times = ZynTest::RunPython(
        "import os,sys; s=os.stat(sys.argv[1]); print(s.st_atime_ns, s.st_mtime_ns)", "",
        {dir / "f"});
    EXPECT_EQ(times, "1200000000000000000 1300000000000000000\n");

    Zyn::Time::YUtc a;
    Zyn::Time::YUtc c;
    Zyn::Time::YUtc m;
    Zyn::File::GetTimes(file, &a, &c, &m);
    EXPECT_EQ(a.GetSeconds(), 1200000000);
    EXPECT_EQ(m.GetSeconds(), 1300000000);
    // The creation time is the birth time (statx), or the status-change time
    // where the file system keeps none.
    const std::string stat = ZynTest::RunProgram({"stat", "-c", "%W %Z", dir / "f"}).output;
    long long birth = 0;
    long long change = 0;
    std::istringstream(stat) >> birth >> change;
    EXPECT_EQ(c.GetSeconds(), birth != 0 ? birth : change);
    EXPECT_EQ(Zyn::File::GetCTime(file).GetSeconds(), birth != 0 ? birth : change);
    // Each output pointer may be null when its time is not wanted.
    Zyn::File::GetTimes(file, nullptr, nullptr, nullptr);

    // By handle: the status-change time, and the kept time from the open file.
    const Zyn::Util::YUnxHandle handle = Zyn::File::Open(file, Zyn::File::OPEN_READ);
    Zyn::File::GetTimes(handle, &a, &c, &m);
    // Checked before the next setter runs, because setting a file's times moves its status-change
    // time to the present.
    EXPECT_EQ(c.GetSeconds(), change);
    Zyn::File::SetATime(handle, file, Zyn::Time::YUtc(1100000000));
    EXPECT_EQ(Zyn::File::GetMTime(file).GetSeconds(), 1300000000);
    EXPECT_EQ(Zyn::File::GetATime(file).GetSeconds(), 1100000000);
    // Setting the creation time, by handle or by path, raises nothing on an existing file and
    // leaves the access time as it was.
    Zyn::File::SetCTime(handle, file, Zyn::Time::YUtc(5));
    Zyn::File::SetCTime(file, Zyn::Time::YUtc(5));
    EXPECT_EQ(Zyn::File::GetATime(file).GetSeconds(), 1100000000);
}

TEST(AttributesTest, CaseSensitivityAndPathCase)
{
    ZynTest::TempDir dir;
    EXPECT_TRUE(Zyn::File::IsPathCaseSensitive(P(dir.Path())));
    // A missing path gives false instead of an error, so false does not prove that the file system
    // ignores case.
    EXPECT_FALSE(Zyn::File::IsPathCaseSensitive(P(dir / "none")));
    EXPECT_EQ(Zyn::File::NormalizePathCase(P("/Ab/C")).AsUnixPath(), "/Ab/C");
}

} // namespace
