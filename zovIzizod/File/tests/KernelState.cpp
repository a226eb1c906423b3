#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Zyn/File/Attributes.h"
#include "Zyn/File/Enumerate.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/FileStatus.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YMetadataBase.h"

namespace
{
using Backup::YJobPath;
using Backup::File::YFile;
using Backup::File::YMetadataBase;
using Zyn::File::YPath;

const char* const kChildVariable = "ZOV_KERNEL_STATE_CHILD";
const char* const kBegin = "/zov-kernel-state-begin";
const char* const kEnd = "/zov-kernel-state-end";

// What a backup does with one entry: describe it, build its metadata and read
// all of its data. Returns the bytes read.
unsigned long long BackUp(const std::string& path)
{
    YFile file;
    try
    {
        file.Open(YFile::OPEN_MODE_BACKUP, YPath(path), YFile::OPTION_BACKUP_SEMANTICS);
    }
    catch (const Zyn::Exception::YError&)
    {
        return 0; // vanished meanwhile (a task ended)
    }
    YMetadataBase::ConstructFromFile(file, [](const YPath& p, bool directory) {
        return YJobPath::FromFilePath(YJobPath(), p, directory);
    });
    std::vector<char> buffer(65536);
    unsigned long long total = 0;
    while (const unsigned int n =
               file.Read(buffer.data(), static_cast<unsigned int>(buffer.size())))
        total += n;
    file.Finish();
    return total;
}

const char* const kTableVariable = "ZOV_KERNEL_TABLE_CHILD";

std::string SelfProgram()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// Runs in a private mount namespace: the kernel state of each entry is that
// of the entry itself, asked in an order that once poisoned a cache, and
// across a change of what is mounted at /proc.
TEST(KernelStateChild, DecidedFromTheEntry)
{
    const char* dirText = std::getenv(kTableVariable);
    if (dirText == nullptr)
        GTEST_SKIP() << "runs only in its own mount namespace";
    const std::string dir = dirText;
    using Backup::File::IsFollowableDirectoryFromZynAttributes;
    using Backup::File::IsSpecialFile;

    // A link to kernel state is asked first; it is an entry of the disk.
    ASSERT_EQ(::symlink("/proc/self", (dir + "/to-proc").c_str()), 0);
    ASSERT_EQ(::symlink("/sys/kernel", (dir + "/to-sys").c_str()), 0);
    ZynTest::WriteFile(dir + "/data.txt", "hello world");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    EXPECT_FALSE(IsSpecialFile(YPath(dir + "/to-proc")));
    EXPECT_FALSE(IsSpecialFile(YPath(dir + "/to-sys")));
    EXPECT_FALSE(IsFollowableDirectoryFromZynAttributes(
        YPath(dir + "/to-proc"), Zyn::File::GetAttributesNoException(YPath(dir + "/to-proc"))));
    // Then ordinary entries of the same file system: read in full, walked.
    EXPECT_FALSE(IsSpecialFile(YPath(dir + "/data.txt")));
    EXPECT_EQ(BackUp(dir + "/data.txt"), 11u);
    EXPECT_TRUE(IsFollowableDirectoryFromZynAttributes(
        YPath(dir + "/sub"), Zyn::File::GetAttributesNoException(YPath(dir + "/sub"))));
    // Kernel state stays kernel state.
    for (const char* path : {"/proc/self/status", "/proc/sys/kernel/hostname", "/sys/kernel/mm"})
        EXPECT_TRUE(IsSpecialFile(YPath(path))) << path;
    for (const char* path : {"/proc", "/sys", "/dev"})
        EXPECT_FALSE(IsFollowableDirectoryFromZynAttributes(
            YPath(path), Zyn::File::GetAttributesNoException(YPath(path))))
            << path;

    // proc goes and a tmpfs takes its place (and, often, its device number
    // and mount id): its files are data.
    ASSERT_EQ(::umount2("/proc", MNT_DETACH), 0) << errno;
    ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m"), 0) << errno;
    ZynTest::WriteFile("/proc/data.txt", "eleven byte");
    EXPECT_FALSE(IsSpecialFile(YPath("/proc/data.txt")));
    EXPECT_EQ(BackUp("/proc/data.txt"), 11u);
    EXPECT_TRUE(IsFollowableDirectoryFromZynAttributes(
        YPath("/proc"), Zyn::File::GetAttributesNoException(YPath("/proc"))));
    // And a proc mounted again is kernel state again.
    ASSERT_EQ(::umount2("/proc", MNT_DETACH), 0) << errno;
    ASSERT_EQ(::mount("proc", "/proc", "proc", 0, nullptr), 0) << errno;
    EXPECT_TRUE(IsSpecialFile(YPath("/proc/self/status")));
    EXPECT_FALSE(IsSpecialFile(YPath(dir + "/data.txt")));
    EXPECT_EQ(BackUp(dir + "/data.txt"), 11u);
}

TEST(KernelState, DecidedFromTheEntryAcrossLinksAndRemounts)
{
    ZynTest::TempDir dir;
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"env", std::string(kTableVariable) + "=" + dir.Path(), "unshare", "-m", "--propagation",
         "private", SelfProgram(), "--gtest_filter=KernelStateChild.DecidedFromTheEntry"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// Runs in a private mount namespace: a walk decides kernel state once per
// directory and asks again only for a mount point below it; files the
// listing names are examined when asked.
TEST(KernelStateChild, AWalkDecidesPerDirectoryAndPerMountPoint)
{
    const char* dirText = std::getenv(kTableVariable);
    if (dirText == nullptr)
        GTEST_SKIP() << "runs only in its own mount namespace";
    const std::string dir = dirText;
    ZynTest::WriteFile(dir + "/data.txt", "hello world");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/proc-here").c_str(), 0700), 0);
    ASSERT_EQ(::mount("proc", (dir + "/proc-here").c_str(), "proc", 0, nullptr), 0) << errno;
    ASSERT_EQ(::symlink("proc-here", (dir + "/link").c_str()), 0);

    const std::shared_ptr<Backup::File::YWalkDirectory> walk =
        Backup::File::YWalkDirectory::OpenTop(YPath(dir));
    ASSERT_TRUE(walk);
    EXPECT_FALSE(walk->IsOnKernelFileSystem());
    std::map<std::string, Backup::File::YWalkEntry> entries;
    Backup::File::YWalkEntry entry;
    while (walk->NextListed(entry))
        entries[entry.name] = entry;
    ASSERT_EQ(entries.size(), 4u);
    // Named by the listing and not examined yet: a file and a link.
    for (const char* name : {"data.txt", "link"})
    {
        Backup::File::YWalkEntry& listed = entries[name];
        EXPECT_FALSE(listed.examined) << name;
        EXPECT_EQ(listed.status.inode, 0u) << name;
        walk->Examine(listed);
        EXPECT_TRUE(listed.examined) << name;
        EXPECT_FALSE(listed.IsErrorSet()) << name;
        EXPECT_FALSE(listed.IsSpecial()) << name;
        EXPECT_FALSE(listed.IsFollowableDirectory()) << name;
    }
    EXPECT_EQ(entries["data.txt"].status.size, 11u);
    EXPECT_EQ(entries["link"].status.kind, Backup::File::FILE_KIND_SYMBOLIC_LINK);
    EXPECT_TRUE(entries["sub"].examined);
    EXPECT_TRUE(entries["sub"].IsFollowableDirectory());
    // The mount point is a directory of kernel state: neither walked nor read.
    EXPECT_TRUE(entries["proc-here"].examined);
    EXPECT_TRUE(entries["proc-here"].IsDirectory());
    EXPECT_TRUE(entries["proc-here"].onKernelFileSystem);
    EXPECT_TRUE(entries["proc-here"].IsSpecial());
    EXPECT_FALSE(entries["proc-here"].IsFollowableDirectory());
    // Below it everything is kernel state, taken from the directory's answer.
    const std::shared_ptr<Backup::File::YWalkDirectory> proc =
        Backup::File::YWalkDirectory::OpenChild(entries["proc-here"]);
    EXPECT_TRUE(proc->IsOnKernelFileSystem());
    unsigned int seen = 0;
    while (proc->Next(entry) && seen < 50)
    {
        ++seen;
        if (!entry.IsErrorSet())
        {
            EXPECT_TRUE(entry.IsSpecial()) << entry.name;
        }
    }
    EXPECT_GT(seen, 0u);
    ASSERT_EQ(::umount2((dir + "/proc-here").c_str(), MNT_DETACH), 0) << errno;
}

TEST(KernelState, AWalkDecidesPerDirectoryAndPerMountPoint)
{
    ZynTest::TempDir dir;
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"env", std::string(kTableVariable) + "=" + dir.Path(), "unshare", "-m", "--propagation",
         "private", SelfProgram(),
         "--gtest_filter=KernelStateChild.AWalkDecidesPerDirectoryAndPerMountPoint"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// Runs in the traced copy of this program: backs up a FIFO without a writer
// and the first levels of /proc and /sys between two marker opens, inside
// which nothing may be opened at all.
TEST(KernelStateChild, BacksUpKernelStateAndAFifo)
{
    const char* fifo = std::getenv(kChildVariable);
    if (fifo == nullptr)
        GTEST_SKIP() << "runs only under strace";
    // The listing is the walker's business (it never lists these, as they
    // are not followable); it happens before the window.
    std::vector<std::string> paths = {fifo};
    for (const char* top : {"/proc", "/proc/self", "/proc/sys/kernel", "/sys/kernel"})
    {
        paths.push_back(top);
        for (const Zyn::File::DirEntry& entry : Zyn::File::QueryFiles(
                 YPath(top), Zyn::Match::Descriptor(Zyn::Match::MATCH_NONE, "", true), false))
        {
            if (!entry.IsErrorSet())
                paths.push_back(entry.path.AsUnixPath());
        }
    }
    // The library's mount-table watch is opened once per process, at its
    // first question; that happens before the window.
    Backup::File::IsSpecialFile(YPath("/"));
    ::open(kBegin, O_RDONLY);
    for (const std::string& path : paths)
        BackUp(path);
    ::open(kEnd, O_RDONLY);
}

TEST(KernelState, NothingUnderProcOrSysIsOpenedAndAFifoNeverBlocks)
{
    ZynTest::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string trace = dir / "trace";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const ZynTest::ProgramResult result =
        ZynTest::RunProgram({"env", std::string(kChildVariable) + "=" + fifo,
                             // LeakSanitizer cannot run under a tracer.
                             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "strace", "-f", "-qq",
                             "-o", trace, "-e", "trace=open,openat,openat2", self,
                             "--gtest_filter=KernelStateChild.BacksUpKernelStateAndAFifo"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;

    bool inside = false;
    int opens = 0; // inside the window
    for (const std::string& line : ZynTest::Lines(ZynTest::ReadFile(trace)))
    {
        if (line.find(kBegin) != std::string::npos)
        {
            inside = true;
            continue;
        }
        if (line.find(kEnd) != std::string::npos)
            inside = false;
        if (!inside)
            continue;
        ++opens;
        EXPECT_EQ(line.find("\"/proc"), std::string::npos) << line;
        EXPECT_EQ(line.find("\"/sys"), std::string::npos) << line;
        EXPECT_EQ(line.find(fifo), std::string::npos) << line;
    }
    EXPECT_EQ(opens, 0);
    EXPECT_TRUE(ZynTest::ReadFile(trace).find(kEnd) != std::string::npos);
}
} // namespace
