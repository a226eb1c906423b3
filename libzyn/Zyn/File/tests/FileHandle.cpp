/*
 * Opens real files, FIFOs, links and devices through Zyn::File and checks the outcome from
 * outside, with fcntl, stat, lseek or another process. Test files live in a temporary directory
 * made per test, and expected failures are caught as error objects whose code and info are
 * compared. Locking is tested against the flock program: FlockHolder starts it as a child, waits
 * until it reports the lock, and keeps it alive through a pipe until Release. Handles close their
 * descriptor when they go out of scope, so the inner blocks and unnamed handles decide when a file
 * or lock is let go.
 */
#include "Zyn/File/FileHandle.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

extern char** environ;

namespace
{

using Zyn::YString;
using Zyn::File::YPath;
using Zyn::Util::YUnxHandle;

YPath P(const std::string& text)
{
    return YPath(YString(text));
}

TEST(FileHandleTest, FrameworkFlagsGiveAccessModes)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "f", "data");
    struct Case
    {
        unsigned int flags;
        int access;
    };
    // The result is not a plain union of bits: 0x0000 opens read-write, 0x0800 alone opens
    // read-only, yet 0x0800 together with 0x0001 opens read-write.
    const Case cases[] = {
        {0x0001, O_RDONLY}, {0x0002, O_WRONLY}, {0x0003, O_RDWR}, {0x0000, O_RDWR},
        {0x0800, O_RDONLY}, {0x0801, O_RDWR},   {0x0802, O_RDWR}, {0x0803, O_RDWR},
        {0x0005, O_RDONLY}, {0x001D, O_RDONLY}, {0x0863, O_RDWR}, {0x0042, O_WRONLY},
    };
    for (const Case& c : cases)
    {
        const YUnxHandle handle = Zyn::File::Open(P(dir / "f"), c.flags);
        const int status = ::fcntl(handle.GetDescriptor(), F_GETFL);
        // The access mode is a field of values, not separate bits, and O_RDONLY is zero on Linux,
        // so it has to be masked and compared.
        EXPECT_EQ(status & O_ACCMODE, c.access) << std::hex << c.flags;
        EXPECT_NE(status & O_NONBLOCK, 0) << std::hex << c.flags;
        // Close-on-exec belongs to the descriptor, not the open file, so it is read with F_GETFD
        // instead of F_GETFL.
        EXPECT_EQ(::fcntl(handle.GetDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(status & O_SYNC, 0) << std::hex << c.flags;
    }
    const YUnxHandle synced = Zyn::File::Open(
        P(dir / "f"), Zyn::File::OPEN_WRITE | Zyn::File::OPEN_SYNC | Zyn::File::OPEN_NO_CACHE);
    // On Linux O_SYNC includes the O_DSYNC bit, so the whole mask is compared; a nonzero test
    // would also pass for O_DSYNC alone.
    EXPECT_EQ(::fcntl(synced.GetDescriptor(), F_GETFL) & O_SYNC, O_SYNC);
}

TEST(FileHandleTest, CreationAndMissingFiles)
{
    ZynTest::TempDir dir;
    const auto missing = ZynTest::ExpectYError([&] { Zyn::File::Open(P(dir / "none"), 0u); });
    EXPECT_EQ(missing.code, Zyn::ZYNERR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.info, "Could not open file " + (dir / "none"));
    // Flags of 0 give read-write access but must not create the file.
    EXPECT_NE(::access((dir / "none").c_str(), F_OK), 0);

    // The umask is process-wide and affects the mode of new files, so it is pinned for the check
    // and then restored.
    const mode_t mask = ::umask(022);
    {
        const YUnxHandle handle = Zyn::File::Open(P(dir / "t"), Zyn::File::OPEN_TRUNCATE);
        EXPECT_TRUE(handle.IsValid());
    }
    ::umask(mask);
    struct stat status;
    ASSERT_EQ(::stat((dir / "t").c_str(), &status), 0);
    // A request for 0777 would show up as 0755 under umask 022, so 0700 proves that group and
    // others were never asked for.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Truncation cuts an existing file.
    ZynTest::WriteFile(dir / "t", "0123456789");
    // The returned handle is a temporary that closes at the end of this statement, before the size
    // is read by path.
    Zyn::File::Open(P(dir / "t"), 0x0062u);
    EXPECT_EQ(Zyn::File::GetSize(P(dir / "t")), 0u);
}

TEST(FileHandleTest, OpeningAFifoNeverBlocks)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // With no writer, a blocking open of the read end would hang here; O_NONBLOCK lets it return
    // at once.
    const YUnxHandle reader = Zyn::File::Open(P(dir / "fifo"), Zyn::File::OPEN_READ);
    char byte = 0;
    // A FIFO without a writer reads as end of file, so zero bytes is a normal result and must not
    // raise.
    EXPECT_EQ(Zyn::File::Read(reader, 0, 1, &byte), 0u);
    EXPECT_TRUE(Zyn::File::IsBlockDevice(reader) == false);
}

// Starts `flock -n path python3 ...` that holds the lock until its standard
// input is closed; returns once the lock is held.
struct FlockHolder
{
    explicit FlockHolder(const std::string& path)
    {
        int in[2];
        int out[2];
        // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies
        // on 0 and 1. If it inherited in[1], closing input would never give it end of file and
        // Release would hang.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{
            "flock",   "-n", path,
            ZynTest::PythonProgram(), "-c", "import sys; print('locked', flush=True); sys.stdin.read()"};
        // The pointers refer to the strings in args, so args must stay unchanged until the spawn
        // call returns.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&pid, "flock", &actions, nullptr, argv.data(), environ), 0);
        // The parent then closes its copies of the child's ends. With out[1] still open, the read
        // loop below would wait forever if flock ended without printing.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        // The line comes once flock holds the lock and python has started.
        std::string line;
        char c = 0;
        // Stops at the newline or at end of file; in the second case the comparison below fails
        // instead of the test hanging.
        while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
            line += c;
        EXPECT_EQ(line, "locked\n");
        ::close(out[0]);
    }
    // Lets the holder end and waits for it: the lock is free afterwards.
    int Release()
    {
        ::close(input);
        // Closing input ends python's read of standard input, python exits, and flock passes on
        // its exit status.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    pid_t pid = 0;
    // Write end of the child's standard input; the lock is held for as long as it stays open.
    int input = -1;
};

TEST(FileHandleTest, ExclusiveOpenFailsAtOnceWhileAnotherProcessHoldsTheLock)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "profile.ini", "[a]\n");
    FlockHolder holder(dir / "profile.ini");
    for (unsigned int flags : {0x1001u, 0x1823u})
    {
        const auto denied =
            ZynTest::ExpectYError([&] { Zyn::File::Open(P(dir / "profile.ini"), flags); });
        EXPECT_EQ(denied.code, Zyn::ZYNERR_FILE_ACCESS_DENIED);
    }
    EXPECT_EQ(holder.Release(), 0);
    const YUnxHandle handle = Zyn::File::Open(P(dir / "profile.ini"), 0x1823u);
    EXPECT_TRUE(handle.IsValid());
    // While we hold it, flock -n in another process is refused.
    const auto result =
        ZynTest::RunProgram({"flock", "-n", "-E", "7", dir / "profile.ini", "true"});
    // -E 7 gives a lock conflict its own exit status, so other failures of flock are not mistaken
    // for a refusal.
    EXPECT_EQ(result.exitStatus, 7);
}

TEST(FileHandleTest, ExclusiveLockWithinOneProcess)
{
    ZynTest::TempDir dir;
    const YPath path = P(dir / "f");
    // A flock lock belongs to the open file description, so a second Open conflicts even in the
    // same process. Process-owned fcntl locks would let it through.
    YUnxHandle first = Zyn::File::Open(path, 0x1823u);
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::Open(path, 0x1001u); }).code,
              Zyn::ZYNERR_FILE_ACCESS_DENIED);
    first.Close();
    EXPECT_TRUE(Zyn::File::Open(path, 0x1001u).IsValid());
}

TEST(FileHandleTest, NoFollowExclusiveRefusesLinksAndExistingFiles)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "target", "secret");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    const unsigned int flags =
        Zyn::File::OPEN_WRITE | Zyn::File::OPEN_TRUNCATE | Zyn::File::OPEN_NO_FOLLOW_EXCLUSIVE;
    EXPECT_TRUE(ZynTest::ExpectYError([&] { Zyn::File::Open(P(dir / "link"), flags); }).raised);
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::Open(P(dir / "target"), flags); }).code,
              Zyn::ZYNERR_FILE_EXISTS);
    // "secret" still has its 6 bytes, so OPEN_TRUNCATE cut the file neither through the link nor
    // directly.
    EXPECT_EQ(Zyn::File::GetSize(P(dir / "target")), 6u);
    {
        const YUnxHandle fresh = Zyn::File::Open(P(dir / "new"), flags);
        EXPECT_TRUE(fresh.IsValid());
    }
    // Creation with OPEN_NO_FOLLOW_EXCLUSIVE gives 0600, unlike the 0700 expected for
    // OPEN_TRUNCATE alone.
    EXPECT_EQ(Zyn::File::Stat(P(dir / "new")).st_mode & 07777, 0600u);
    // Opening an existing name without creating it refuses a hard-linked file.
    ASSERT_EQ(::link((dir / "new").c_str(), (dir / "second").c_str()), 0);
    EXPECT_EQ(ZynTest::ExpectYError([&] {
                  Zyn::File::Open(P(dir / "new"),
                                  Zyn::File::OPEN_WRITE | Zyn::File::OPEN_NO_FOLLOW_EXCLUSIVE);
              }).code,
              Zyn::ZYNERR_FILE_ACCESS_DENIED);
}

TEST(FileHandleTest, PositionedReadsAndWrites)
{
    ZynTest::TempDir dir;
    const YPath path = P(dir / "f");
    const YUnxHandle handle = Zyn::File::Open(path, 0x0863u);
    EXPECT_EQ(Zyn::File::Write(handle, 0, 0, "x"), 0u);
    EXPECT_EQ(Zyn::File::Write(handle, 0, 6, "abcdef"), 6u);
    // Writing at 10 after 6 bytes leaves a gap at offsets 6 to 9 that reads as zeros, and the size
    // becomes 10 + 2 = 12.
    EXPECT_EQ(Zyn::File::Write(handle, 10, 2, "yz"), 2u);
    EXPECT_EQ(Zyn::File::GetSize(handle), 12u);

    char buffer[32] = {};
    EXPECT_EQ(Zyn::File::Read(handle, 0, 12, buffer), 12u);
    // The explicit length is needed because a string built from the literal alone would stop at
    // the first zero byte.
    EXPECT_EQ(std::string(buffer, 12), std::string("abcdef\0\0\0\0yz", 12));
    EXPECT_EQ(Zyn::File::Read(handle, 12, 4, buffer), 0u);
    EXPECT_EQ(Zyn::File::Read(handle, 100, 4, buffer), 0u);
    // Only offsets 9, 10 and 11 are left, so a request for 10 bytes returns 3 without an error.
    EXPECT_EQ(Zyn::File::Read(handle, 9, 10, buffer), 3u);
    EXPECT_EQ(Zyn::File::Read(handle, 0, 0, buffer), 0u);

    // The last argument acts like lseek's whence: 0 counts from the start and may pass the end, 2
    // counts from the end, here 12.
    Zyn::File::Seek(handle, 100, 0);
    EXPECT_EQ(::lseek(handle.GetDescriptor(), 0, SEEK_CUR), 100);
    Zyn::File::Seek(handle, 0, 2);
    EXPECT_EQ(::lseek(handle.GetDescriptor(), 0, SEEK_CUR), 12);

    Zyn::File::SetSize(handle, 4);
    EXPECT_EQ(Zyn::File::GetSize(path), 4u);
    // Growing again must fill with zeros: the "ef" cut off by the shrink to 4 may not come back.
    Zyn::File::SetSize(handle, 8);
    EXPECT_EQ(Zyn::File::Read(handle, 0, 8, buffer), 8u);
    EXPECT_EQ(std::string(buffer, 8), std::string("abcd\0\0\0\0", 8));

    // A read-only descriptor cannot be written.
    const YUnxHandle reader = Zyn::File::Open(path, Zyn::File::OPEN_READ);
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::Write(reader, 0, 1, "q"); }).code,
              Zyn::ZYNERR_INVALID_HANDLE);
}

TEST(FileHandleTest, StatusQueries)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "f", "12345");
    ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
    EXPECT_EQ(Zyn::File::GetSize(P(dir / "f")), 5u);
    // The link is not followed: the result is neither the target's 5 bytes nor the link's own
    // length of 1.
    EXPECT_EQ(Zyn::File::GetSize(P(dir / "l")), 0u);
    EXPECT_EQ(Zyn::File::GetSize(P(dir.Path())), 0u);

    unsigned long long inode = 0;
    unsigned long long volume = 0;
    Zyn::File::GetInodeAndVolumeId(P(dir / "f"), inode, volume);
    struct stat status;
    ASSERT_EQ(::lstat((dir / "f").c_str(), &status), 0);
    EXPECT_EQ(inode, status.st_ino);
    EXPECT_EQ(volume, static_cast<unsigned long long>(status.st_dev));
    EXPECT_EQ(Zyn::File::GetBlockSize(P(dir / "f")), static_cast<unsigned int>(status.st_blksize));
    EXPECT_GT(Zyn::File::Statvfs(P(dir / "f")).f_bsize, 0u);

    const auto missing = ZynTest::ExpectYError([&] { Zyn::File::Stat(P(dir / "none")); });
    EXPECT_EQ(missing.code, Zyn::ZYNERR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.info, "Failed to stat " + (dir / "none"));
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::Statvfs(P(dir / "none")); }).info,
              "Failed to stat " + (dir / "none"));

    // A missing path answers false here, whereas Stat raises for it.
    EXPECT_FALSE(Zyn::File::IsBlockDevice(P(dir / "none")));
    EXPECT_FALSE(Zyn::File::IsBlockDevice(P(dir / "f")));
    if (::access("/dev/loop0", F_OK) == 0)
    {
        EXPECT_TRUE(Zyn::File::IsBlockDevice(P("/dev/loop0")));
        const YUnxHandle device = Zyn::File::Open(P("/dev/loop0"), Zyn::File::OPEN_READ);
        const std::string size =
            ZynTest::RunProgram({"blockdev", "--getsize64", "/dev/loop0"}).output;
        // blockdev ends its output with a newline, hence the one added to the number.
        EXPECT_EQ(std::to_string(Zyn::File::GetBlockDeviceSize(device)) + "\n", size);
    }
    const YUnxHandle file = Zyn::File::Open(P(dir / "f"), Zyn::File::OPEN_READ);
    EXPECT_TRUE(ZynTest::ExpectYError([&] { Zyn::File::GetBlockDeviceSize(file); }).raised);
}

TEST(FileHandleTest, LockAndUnlockAreNotSupported)
{
    const YUnxHandle none;
    // Even an empty handle yields the not-supported error, so the handle's validity is not what
    // gets reported.
    const auto lock = ZynTest::ExpectYError([&] { Zyn::File::Lock(none, 0); });
    EXPECT_EQ(lock.code, Zyn::ZYNERR_NOT_SUPPORTED);
    EXPECT_EQ(lock.info, "On mac locking is done in Open");
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::Unlock(none); }).code,
              Zyn::ZYNERR_NOT_SUPPORTED);
}

TEST(FileHandleTest, HandleOwnsItsDescriptor)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "f", "x");
    int descriptor = -1;
    {
        YUnxHandle handle = Zyn::File::Open(P(dir / "f"), Zyn::File::OPEN_READ);
        descriptor = handle.GetDescriptor();
        YUnxHandle moved(std::move(handle));
        EXPECT_FALSE(handle.IsValid());
        EXPECT_EQ(moved.GetDescriptor(), descriptor);
        EXPECT_EQ(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // F_GETFD fails on a closed descriptor, which shows that the moved-to handle closed it at the
    // end of the block.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);

    // Descriptor 0 is a real file: a handle that does not own it leaves it
    // open, and an empty handle (-1) closes nothing.
    {
        YUnxHandle standardInput(0, false);
        EXPECT_TRUE(standardInput.IsValid());
        YUnxHandle empty;
        EXPECT_FALSE(empty.IsValid());
    }
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

} // namespace
