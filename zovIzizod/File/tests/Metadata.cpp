#include "zovIzizod/File/YMetadataBase.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Zyn/Crypto/Base64.h"
#include "Zyn/Crypto/YSha1Hasher.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/Util/YUnxHandle.h"
#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/ExtendedAttributes.h"
#include "zovIzizod/File/FileStatus.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YUnixFileMetadata.h"

namespace
{
using Backup::YJobPath;
using Backup::File::YFile;
using Backup::File::YMetadataBase;
using Backup::File::YUnixFileMetadata;
using Zyn::File::YPath;

YJobPath Base()
{
    YJobPath base;
    base += YJobPath::Component("File Systems", "", 1814, 7);
    return base;
}

YJobPath JobPathOf(const YPath& path, bool directory)
{
    return YJobPath::FromFilePath(Base(), path, directory);
}

boost::shared_ptr<YMetadataBase> Describe(const std::string& path)
{
    YFile file;
    file.Open(YFile::OPEN_MODE_BACKUP, YPath(path), YFile::OPTION_BACKUP_SEMANTICS);
    return YMetadataBase::ConstructFromFile(file, &JobPathOf);
}

std::string HashOf(const std::string& path)
{
    const Zyn::YString text = Describe(path)->GetJSON().AsString(false);
    Zyn::Crypto::YSha1Hasher hasher;
    hasher.Update(text);
    return hasher.Finalize().AsHex();
}

void RunTool(const std::vector<std::string>& argv)
{
    ASSERT_EQ(ZynTest::RunProgram(argv).exitStatus, 0) << argv[0] << " " << argv.back();
}

// What Python's os.lstat and os.listxattr/os.getxattr say of each path:
// one line per path, "key=value" fields separated by blanks, byte strings
// in hexadecimal.
const char* const kLstat = R"PY(
import os, sys
for p in sys.argv[1:]:
    b = os.fsencode(p)
    st = os.lstat(b)
    names = sorted(os.listxattr(b, follow_symlinks=False))
    f = ['mode=%d' % st.st_mode, 'uid=%d' % st.st_uid, 'gid=%d' % st.st_gid,
         'size=%d' % st.st_size, 'mtime=%d' % st.st_mtime_ns, 'dev=%d' % st.st_dev,
         'ino=%d' % st.st_ino, 'nlink=%d' % st.st_nlink,
         'rdev=%d' % (st.st_rdev if os.path.stat.S_ISCHR(st.st_mode) or
                      os.path.stat.S_ISBLK(st.st_mode) else 0),
         'target=%s' % (os.readlink(b).hex() if os.path.islink(b) else '')]
    for n in names:
        f.append('x:%s=%s' % (n, os.getxattr(b, n, follow_symlinks=False).hex()))
    print(' '.join(f))
)PY";

class Metadata : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_regular = m_dir / "regular \xff\xfe";
        ZynTest::WriteFile(m_regular, "some data");
        RunTool({"setfattr", "-n", "user.plain", "-v", "text", m_regular});
        RunTool({"setfattr", "-n", "user.binary", "-v", "0x00ff0001", m_regular});
        ::mkdir((m_dir / "dir").c_str(), 0750);
        RunTool({"setfattr", "-n", "user.on_dir", "-v", "d", m_dir / "dir"});
        ASSERT_EQ(::symlink("regular \xff\xfe/../elsewhere/", (m_dir / "link").c_str()), 0);
        ASSERT_EQ(::link(m_regular.c_str(), (m_dir / "hard").c_str()), 0);
        ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0640), 0);
        m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::string socketPath = m_dir / "sock";
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        socketPath.copy(address.sun_path, socketPath.size());
        ASSERT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override { ::close(m_socket); }

    ZynTest::TempDir m_dir;
    std::string m_regular;
    int m_socket = -1;
};

TEST_F(Metadata, AgreesWithPythonLstatAndXattrs)
{
    const std::vector<std::string> paths = {m_regular,      m_dir / "dir",  m_dir / "link",
                                            m_dir / "hard", m_dir / "fifo", m_dir / "sock",
                                            "/dev/null"};
    const std::vector<std::string> lines =
        ZynTest::Lines(ZynTest::RunPython(kLstat, std::string(), paths));
    ASSERT_EQ(lines.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        SCOPED_TRACE(paths[i]);
        const boost::shared_ptr<YMetadataBase> metadata = Describe(paths[i]);
        ASSERT_EQ(metadata->GetMetadataType(), 1u);
        const YUnixFileMetadata& unix = metadata->AsUnixFileMetadata();
        const Backup::File::FileStatus& status = unix.GetStatus();
        std::string fields =
            "mode=" + std::to_string(unix.GetModeFlags()) +
            " uid=" + std::to_string(unix.GetUserId()) +
            " gid=" + std::to_string(unix.GetGroupId()) + " size=" + std::to_string(status.size) +
            " mtime=" + std::to_string(unix.GetLastWriteTime()) +
            " dev=" + std::to_string(status.device) + " ino=" + std::to_string(status.inode) +
            " nlink=" + std::to_string(status.linkCount) +
            " rdev=" + std::to_string(status.specialDevice) +
            " target=" + ZynTest::ToHex(unix.GetSymbolicLinkTarget());
        for (const auto& attribute : unix.GetExtendedAttributeMap())
            fields += " x:" + attribute.first + "=" +
                      ZynTest::ToHex(ZynTest::ToStdString(attribute.second));
        EXPECT_EQ(fields, lines[i]);

        // The JSON object says the same and reads back to the same metadata.
        const Zyn::JSON::YObject& json = metadata->GetJSON();
        EXPECT_EQ(json.Get<Zyn::YString>("metadata_type", 15), "unix");
        // Only a file with more than one name carries its identity; no
        // entry carries the device number, which changes across mounts.
        EXPECT_EQ(json.GetType("device"), Zyn::JSON::Null);
        if (status.kind != Backup::File::FILE_KIND_DIRECTORY && status.linkCount > 1)
        {
            EXPECT_EQ(json.Get<unsigned long long>("inode", 15), status.inode);
            EXPECT_EQ(json.Get<unsigned long long>("link_count", 15), status.linkCount);
            EXPECT_FALSE(unix.GetHardLinkIdentity().empty());
        }
        else
        {
            EXPECT_EQ(json.GetType("inode"), Zyn::JSON::Null);
            EXPECT_EQ(json.GetType("file_system"), Zyn::JSON::Null);
            EXPECT_TRUE(unix.GetHardLinkIdentity().empty());
        }
        EXPECT_EQ(json.GetType("access_time"), Zyn::JSON::Null);
        const Zyn::YString text = json.AsString(false);
        const boost::shared_ptr<YMetadataBase> back =
            YMetadataBase::ConstructFromJson(Zyn::JSON::YObject(text));
        EXPECT_EQ(back->GetJSON().AsString(false), text);
        EXPECT_EQ(back->AsUnixFileMetadata().GetSymbolicLinkTarget(), unix.GetSymbolicLinkTarget());
        EXPECT_EQ(back->AsUnixFileMetadata().GetExtendedAttributeMap().size(),
                  unix.GetExtendedAttributeMap().size());
        ASSERT_EQ(back->GetJobPathCount(), 1u);
        EXPECT_EQ(back->GetJobPath(0), metadata->GetJobPath(0));
        EXPECT_EQ(back->GetJobPath(0).GetFilesystemPortion().AsUnixPath(), paths[i]);
    }
    // The two names of one file carry one identity, which reads back.
    const Zyn::YString identity = Describe(m_regular)->AsUnixFileMetadata().GetHardLinkIdentity();
    EXPECT_EQ(Describe(m_dir / "hard")->AsUnixFileMetadata().GetHardLinkIdentity(), identity);
    EXPECT_EQ(YMetadataBase::ConstructFromJson(Describe(m_dir / "hard")->GetJSON())
                  ->AsUnixFileMetadata()
                  .GetHardLinkIdentity(),
              identity);
    // Directories end in a directory component, everything else in an entry.
    EXPECT_EQ(Describe(m_dir / "dir")->GetJobPath(0).GetLeaf().m_classId, 1538u);
    EXPECT_EQ(Describe(m_dir / "link")->GetJobPath(0).GetLeaf().m_classId, 1539u);
    EXPECT_TRUE(Describe(m_dir / "dir")->AsUnixFileMetadata().IsDirectoryForRestore());
    EXPECT_FALSE(Describe(m_regular)->AsUnixFileMetadata().IsDirectoryForRestore());
}

// Past the library's first 4 KiB buffers: a value of 9,000 bytes and a name
// list of about 10 KiB, which tmpfs keeps (ext4 keeps one block at most).
const char* const kLargeAttributes = R"PY(
import os, sys
p = os.fsencode(sys.argv[1])
try:
    os.setxattr(p, 'user.big', bytes((i * 7) % 256 for i in range(9000)))
    for i in range(300):
        os.setxattr(p, 'user.name_number_%04d_padding_text' % i, str(i).encode())
except OSError:
    print('unsupported')
    sys.exit(0)
for n in sorted(os.listxattr(p)):
    print('%s=%s' % (n, os.getxattr(p, n).hex()))
)PY";

std::string Listing(const Backup::File::ExtendedAttributeMap& attributes)
{
    std::string text;
    for (const auto& attribute : attributes)
        text +=
            attribute.first + "=" + ZynTest::ToHex(ZynTest::ToStdString(attribute.second)) + "\n";
    return text;
}

TEST(MetadataAttributes, ValuesAndNameListsBeyondFourKilobytesAreReadWhole)
{
    std::string directory = "/dev/shm/zyntest_XXXXXX";
    if (::mkdtemp(&directory[0]) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    struct Cleanup
    {
        ~Cleanup() { ZynTest::TempDir::Remove(path); }
        std::string path;
    } cleanup{directory};
    const std::string path = directory + "/file";
    ZynTest::WriteFile(path, "x");
    const std::string expected = ZynTest::RunPython(kLargeAttributes, std::string(), {path});
    if (expected == "unsupported\n")
        GTEST_SKIP() << "this tmpfs keeps no user attributes";
    ASSERT_EQ(ZynTest::Lines(expected).size(), 301u);
    const boost::shared_ptr<YMetadataBase> metadata = Describe(path);
    EXPECT_EQ(Listing(metadata->AsUnixFileMetadata().GetExtendedAttributeMap()), expected);

    // Read by name relative to the directory, where the kernel has the
    // calls: the same attributes; a link's own (none), never its target's;
    // a missing name raises.
    ASSERT_EQ(::symlink("file", (directory + "/link").c_str()), 0);
    const int opened = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    const Zyn::Util::YUnxHandle handle(opened, true);
    Backup::File::ExtendedAttributeMap byName;
    if (!Backup::File::ReadExtendedAttributesAt(opened, "file", YPath(path), byName))
        GTEST_SKIP() << "this kernel reads no attributes by name";
    EXPECT_EQ(Listing(byName), expected);
    Backup::File::ExtendedAttributeMap link;
    ASSERT_TRUE(
        Backup::File::ReadExtendedAttributesAt(opened, "link", YPath(directory + "/link"), link));
    EXPECT_TRUE(link.empty());
    const ZynTest::CaughtError gone = ZynTest::ExpectYError([&] {
        Backup::File::ExtendedAttributeMap none;
        Backup::File::ReadExtendedAttributesAt(opened, "gone", YPath(directory + "/gone"), none);
    });
    EXPECT_EQ(gone.code, static_cast<unsigned int>(Zyn::ZYNERR_FILE_NOT_FOUND));
}

TEST_F(Metadata, HashIsStableUntilTheFileChanges)
{
    const std::string first = HashOf(m_regular);
    EXPECT_EQ(HashOf(m_regular), first);
    RunTool({"cat", m_regular});
    {
        // Reading it through the library changes nothing either.
        YFile file;
        file.Open(YFile::OPEN_MODE_BACKUP, YPath(m_regular), YFile::OPTION_BACKUP_SEMANTICS);
        char buffer[64];
        EXPECT_EQ(file.Read(buffer, sizeof buffer), 9u);
        file.Finish();
    }
    EXPECT_EQ(HashOf(m_regular), first);

    std::string previous = first;
    const std::vector<std::vector<std::string>> changes = {
        {"touch", "-m", "-d", "@1234567890.5", m_regular},
        {"chmod", "0604", m_regular},
        {"chown", "4321:4322", m_regular},
        {"setfattr", "-n", "user.added", "-v", "1", m_regular},
        {"setfattr", "-n", "user.added", "-v", "2", m_regular},
    };
    for (const auto& change : changes)
    {
        SCOPED_TRACE(change[0]);
        RunTool(change);
        const std::string now = HashOf(m_regular);
        EXPECT_NE(now, previous);
        EXPECT_EQ(HashOf(m_regular), now);
        previous = now;
    }
}

TEST_F(Metadata, RenamesMoveJobPathsAndForeignTypesKeepTheirJson)
{
    const boost::shared_ptr<YMetadataBase> metadata = Describe(m_dir / "dir");
    const YJobPath from = JobPathOf(YPath(m_dir.Path()), true);
    const YJobPath to = JobPathOf(YPath("/restored/here"), true);
    EXPECT_FALSE(metadata->RenamePath(JobPathOf(YPath("/elsewhere"), true), to));
    ASSERT_TRUE(metadata->RenamePath(from, to));
    EXPECT_EQ(metadata->GetJobPath(0).GetFilesystemPortion().AsUnixPath(), "/restored/here/dir");
    // The JSON follows the rename.
    const boost::shared_ptr<YMetadataBase> back =
        YMetadataBase::ConstructFromJson(Zyn::JSON::YObject(metadata->GetJSON().AsString(false)));
    EXPECT_EQ(back->GetJobPath(0), metadata->GetJobPath(0));

    // Older metadata without job paths takes the legacy conversion.
    Zyn::JSON::YObject legacy(metadata->GetJSON().AsString(false));
    legacy.Remove("job_paths");
    legacy.Set<Zyn::YString>("path", "/old/place");
    EXPECT_EQ(ZynTest::ExpectYError([&] { YMetadataBase::ConstructFromJson(legacy); }).code, 59u);
    const boost::shared_ptr<YMetadataBase> converted =
        YMetadataBase::ConstructFromJson(legacy, &JobPathOf);
    EXPECT_EQ(converted->GetJobPath(0), JobPathOf(YPath("/old/place"), true));

    Zyn::JSON::YObject foreign;
    foreign.Set<Zyn::YString>("metadata_type", "windows");
    foreign.Set<Zyn::JSON::YArray>("job_paths", Zyn::JSON::YArray());
    const boost::shared_ptr<YMetadataBase> other = YMetadataBase::ConstructFromJson(foreign);
    EXPECT_EQ(other->GetMetadataType(), 0u);
    EXPECT_EQ(other->GetJobPathCount(), 0u);
    EXPECT_EQ(ZynTest::ExpectYError([&] { other->AsUnixFileMetadata(); }).code, 86u);
    Zyn::JSON::YObject untyped;
    EXPECT_EQ(ZynTest::ExpectYError([&] { YMetadataBase::ConstructFromJson(untyped); }).code, 59u);
}

TEST_F(Metadata, KernelStateIsSpecialAndNotFollowed)
{
    using Backup::File::IsFollowableDirectoryFromZynAttributes;
    using Backup::File::IsSpecialFile;
    const auto followable = [](const std::string& path) {
        return IsFollowableDirectoryFromZynAttributes(
            YPath(path), Zyn::File::GetAttributesNoException(YPath(path)));
    };
    for (const std::string& path :
         {std::string("/proc/self/status"), std::string("/proc/sys/kernel/hostname"),
          std::string("/sys/kernel/mm"), std::string("/dev/null"), m_dir / "fifo", m_dir / "sock"})
        EXPECT_TRUE(IsSpecialFile(YPath(path))) << path;
    for (const std::string& path : {m_regular, m_dir / "dir", m_dir / "link"})
        EXPECT_FALSE(IsSpecialFile(YPath(path))) << path;
    for (const char* path : {"/proc", "/proc/self/fd", "/sys", "/dev"})
        EXPECT_FALSE(followable(path)) << path;
    EXPECT_TRUE(followable(m_dir / "dir"));
    EXPECT_TRUE(followable("/dev/shm")); // tmpfs holds data
    EXPECT_FALSE(followable(m_dir / "link"));
    EXPECT_FALSE(followable(m_regular));
}
} // namespace
