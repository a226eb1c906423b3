/*
 * Exercises descriptor I/O, backup reads and restore writes on real files, checking results with
 * outside programs such as stat, cmp and getfattr as well as by reading back. A restore runs from
 * Open or OpenBeneath through the metadata setters and Write to Finish, and the restored state is
 * checked after that. A backup read runs from Open through Read calls until one gives 0. Expected
 * failures arrive as YError and are mostly compared by numeric code. SetTemporaryNamesOnly is a
 * static switch that outlives a file object, so the test that sets it turns it off at its end.
 */
#include "zovIzizod/File/YFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/SymbolicLinks.h"
#include "zovIzizod/File/Unix/YDescriptorIo.h"

namespace
{
using Backup::File::YDescriptorIo;
using Backup::File::YFile;
using Zyn::File::YPath;

// Makes repeatable lowercase text. Steps of 7 pass through all 26 letters before repeating, and i
// / 251 shifts the cycle by one every 251 bytes, so a lost, doubled or moved block tends to show.
// Index 0 gives 'a', index 1 gives 'h', and index 251 gives (1757 + 1) % 26 = 16, which is 'q'.
std::string Pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// Asks the stat program, so the answer does not depend on the code under test. The output keeps
// its final newline, which is why expected strings end in \n. Without -L, stat describes a
// symbolic link itself and not its target.
std::string Stat(const std::string& format, const std::string& path)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram({"stat", "-c", format, path});
    EXPECT_EQ(result.exitStatus, 0);
    return result.output;
}

// A pipe hands over what it holds at the moment, so one read() may return less than was asked for.
// Read has to hide that and fill the buffer until the data ends, also on a non-blocking
// descriptor, where an empty pipe answers EAGAIN instead of waiting.
TEST(YDescriptorIo, FillsEveryBufferFromASlowlyFedPipe)
{
    const std::string data = Pattern(3001);
    for (const bool nonBlocking : {false, true})
    {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Only the read end changes, so the writer's calls can still block. F_SETFL replaces the
        // status flags as a set, hence the old ones are fetched and kept.
        if (nonBlocking)
            ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        // The close at the end of this thread is what gives the reader its end of data; while the
        // write end stays open, the last Read could not return 0.
        std::thread writer([&] {
            // A few bytes at a time, with pauses, so most reads come back short.
            for (std::size_t done = 0; done < data.size(); done += 7)
            {
                // The last piece is shorter: 3001 is 428 * 7 + 5, so the final write carries 5
                // bytes.
                const std::size_t n = std::min<std::size_t>(7, data.size() - done);
                EXPECT_EQ(::write(fds[1], data.data() + done, n), static_cast<ssize_t>(n));
                // done is a multiple of 7, so this pauses after every tenth piece, beginning with
                // the first.
                if (done % 70 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ::close(fds[1]);
        });
        YDescriptorIo io(Zyn::Util::YUnxHandle(fds[0], true), YPath("pipe"));
        std::string received;
        std::vector<char> buffer(1000);
        std::vector<unsigned int> counts;
        for (;;)
        {
            const unsigned int n = io.Read(buffer.data(), 1000);
            counts.push_back(n);
            received.append(buffer.data(), n);
            if (n == 0)
                break;
        }
        writer.join();
        EXPECT_EQ(received, data);
        // Three full buffers, the 1 byte left of 3001, then 0 for the end of data. A short count
        // anywhere earlier would make this list differ even if the bytes were right.
        EXPECT_EQ(counts, (std::vector<unsigned int>{1000, 1000, 1000, 1, 0}));
    }
}

TEST(YDescriptorIo, WritingToAFullDeviceRaisesAndReadingAfterFinishIsRefused)
{
    // /dev/full opens like any device but fails writes with ENOSPC, so the error path runs without
    // filling a disk.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    YDescriptorIo io(Zyn::Util::YUnxHandle(full, true), YPath("/dev/full"));
    const std::string data = Pattern(4096);
    const ZynTest::CaughtError error = ZynTest::ExpectYError([&] { io.Write(data.data(), 4096); });
    EXPECT_EQ(error.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
    EXPECT_NE(error.info.find("/dev/full"), std::string::npos);
    io.Finish(); // a character device cannot be synced: not an error
    // The refusal comes from the finished object and not from the device: a write that still
    // reached /dev/full would fail with ENOSPC, which is not 26.
    EXPECT_EQ(ZynTest::ExpectYError([&] { io.Write(data.data(), 1); }).code, 26u);
}

// Google Test builds a new fixture object for each test, so every test below starts with its own
// temporary directory.
class Restore : public ::testing::Test
{
protected:
    // Opens path for restore, writes data and finishes.
    void RestoreFile(const std::string& path, const std::string& data)
    {
        YFile file;
        file.Initialize(4294967295ull);
        file.Open(YFile::OPEN_MODE_RESTORE, YPath(path), YFile::OPTION_REPLACE);
        // Write takes an unsigned int count, so data has to be shorter than 4 GiB for the cast to
        // keep its size.
        file.Write(data.data(), static_cast<unsigned int>(data.size()));
        file.Finish();
    }

    ZynTest::TempDir m_dir;
};

TEST_F(Restore, OverALongerFileLeavesExactlyTheNewContent)
{
    const std::string target = m_dir / "target";
    // The old file is 29999 bytes longer than the new data. A restore that wrote over it in place
    // without cutting it would leave a tail of x, and cmp would report a difference.
    ZynTest::WriteFile(target, std::string(100000, 'x'));
    const std::string data = Pattern(70001);
    RestoreFile(target, data);
    ZynTest::WriteFile(m_dir / "expected", data);
    EXPECT_EQ(ZynTest::RunProgram({"cmp", target, m_dir / "expected"}).exitStatus, 0);
}

TEST_F(Restore, APlantedSymbolicLinkIsReplacedAndItsTargetUntouched)
{
    const std::string victim = m_dir / "victim";
    ZynTest::WriteFile(victim, "precious");
    ::chmod(victim.c_str(), 0644);
    // Size, permission bits, modification time and inode number. Writing the 13 bytes of new data
    // through the link would change the size from 8, and replacing the victim would change the
    // inode.
    const std::string before = Stat("%s %a %Y %i", victim);
    const std::string planted = m_dir / "restored";
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);

    RestoreFile(planted, "restored data");
    struct stat record;
    // lstat looks at the name itself; stat would follow a link that was still there and report its
    // target as a regular file.
    ASSERT_EQ(::lstat(planted.c_str(), &record), 0);
    EXPECT_TRUE(S_ISREG(record.st_mode));
    EXPECT_EQ(ZynTest::ReadFile(planted), "restored data");
    EXPECT_EQ(ZynTest::ReadFile(victim), "precious");
    EXPECT_EQ(Stat("%s %a %Y %i", victim), before);

    // A link planted where a directory is restored is replaced as well.
    const std::string plantedDir = m_dir / "restored_dir";
    // The link leads to a directory that exists, so a restore that followed it would take the
    // directory as already present and leave the link standing. The lstat below tells the two
    // apart.
    ASSERT_EQ(::symlink(m_dir.Path().c_str(), plantedDir.c_str()), 0);
    YFile directory;
    directory.Open(YFile::OPEN_MODE_RESTORE, YPath(plantedDir),
                   YFile::OPTION_REPLACE | YFile::OPTION_DIRECTORY);
    directory.Finish();
    ASSERT_EQ(::lstat(plantedDir.c_str(), &record), 0);
    EXPECT_TRUE(S_ISDIR(record.st_mode));
}

// Giving a file to another user takes root's rights on Linux, so this test has to run with them.
TEST_F(Restore, OwnerSetuidModeTimesAndAttributesHoldAfterFinish)
{
    // Neither sub nor dir exists yet, so the restore also has to make the missing parents.
    const std::string target = m_dir / "sub/dir/owned";
    // 1500000000 seconds and 123456789 nanoseconds. A time cut to whole seconds or microseconds
    // would fail the comparison below.
    const long long mtime = 1500000000123456789ll;
    YFile file;
    file.Open(YFile::OPEN_MODE_RESTORE, YPath(target), YFile::OPTION_REPLACE);
    file.SetUID(1234);
    file.SetGID(2345);
    // On Linux a change of owner can clear the setuid bit, and writing moves the modification
    // time. These values are set before the data is written, so the checks after Finish show that
    // none of those effects has the last word.
    file.SetModeFlags(S_IFREG | 04750);
    file.SetTime(mtime, mtime);
    // The zero byte in the middle shows that the value goes by its length: it has to come back as
    // 0x760078, where a C string would end after 0x76.
    const char value[] = {'v', '\0', 'x'};
    file.AddExtendedAttribute("user.kept", value, 3);
    // A name the file system refuses is reported and changes nothing else.
    EXPECT_TRUE(ZynTest::ExpectYError([&] { file.AddExtendedAttribute("bogus.name", value, 3); }));
    // A negative length is refused with 58, the code that unusable paths and an unknown open mode
    // get in the tests below.
    EXPECT_EQ(ZynTest::ExpectYError([&] { file.AddExtendedAttribute("user.x", value, -1); }).code,
              58u);
    const std::string data = Pattern(5000);
    file.Write(data.data(), 5000);
    file.Finish();

    EXPECT_EQ(Stat("%u %g %a %s", target), "1234 2345 4750 5000\n");
    // Runs before ReadFile, because reading the content may move the access time. Python is used
    // here since its st_mtime_ns and st_atime_ns give whole nanoseconds.
    const std::string times = ZynTest::RunPython(
        "import os, sys\nst = os.lstat(sys.argv[1])\nprint(st.st_mtime_ns, st.st_atime_ns)\n",
        std::string(), {target});
    EXPECT_EQ(times, std::to_string(mtime) + " " + std::to_string(mtime) + "\n");
    const ZynTest::ProgramResult attributes =
        ZynTest::RunProgram({"getfattr", "--absolute-names", "-d", "-e", "hex", target});
    EXPECT_NE(attributes.output.find("user.kept=0x760078"), std::string::npos) << attributes.output;
    EXPECT_EQ(ZynTest::ReadFile(target), data);
    EXPECT_EQ(ZynTest::ExpectYError([&] { file.Write(data.data(), 1); }).code, 26u);
}

TEST_F(Restore, DirectoriesAndRefusedTargets)
{
    // A directory over a file replaces it; over a directory keeps what is in it.
    const std::string directory = m_dir / "d";
    ZynTest::WriteFile(directory, "a file first");
    // Round 0 finds a regular file at the name and round 1 finds the directory that round 0 made,
    // by then with a file in it.
    for (int round = 0; round < 2; ++round)
    {
        YFile file;
        file.Open(YFile::OPEN_MODE_RESTORE, YPath(directory),
                  YFile::OPTION_REPLACE | YFile::OPTION_DIRECTORY);
        file.SetModeFlags(S_IFDIR | 0751);
        char buffer[4];
        // A directory has no content: reading ends at once with 0, and writing is refused with 83.
        EXPECT_EQ(file.Read(buffer, 4), 0u);
        EXPECT_EQ(ZynTest::ExpectYError([&] { file.Write("x", 1); }).code, 83u);
        file.Finish();
        // Put in after the first round, so the second would lose it if it removed the directory
        // and made it anew.
        if (round == 0)
            ZynTest::WriteFile(directory + "/inside", "kept");
    }
    EXPECT_EQ(Stat("%F %a", directory), "directory 751\n");
    EXPECT_EQ(ZynTest::ReadFile(directory + "/inside"), "kept");
    // A file over a directory that is not empty fails and keeps it.
    EXPECT_TRUE(ZynTest::ExpectYError([&] { RestoreFile(directory, "x"); }));
    EXPECT_EQ(ZynTest::ReadFile(directory + "/inside"), "kept");

    // None of these names an entry that could be restored: the directory itself, its parent,
    // nothing at all, and a name with a zero byte, where a system call would stop reading the
    // path. The explicit length of 8 (3 + 1 + 4) keeps that zero byte in the string.
    for (const std::string& bad :
         {m_dir / ".", m_dir / "..", std::string(""), m_dir / std::string("nul\0name", 8)})
    {
        YFile file;
        EXPECT_EQ(ZynTest::ExpectYError([&] {
                      file.Open(YFile::OPEN_MODE_RESTORE, YPath(bad), YFile::OPTION_REPLACE);
                  }).code,
                  58u)
            << bad;
    }
    ZynTest::WriteFile(m_dir / "exists", "old");
    YFile noReplace;
    EXPECT_EQ(ZynTest::ExpectYError([&] {
                  // Options of 0 leave out OPTION_REPLACE, so a name already in use fails at Open.
                  // When the name is taken after Open, the same code comes from Finish, as the
                  // next test shows.
                  noReplace.Open(YFile::OPEN_MODE_RESTORE, YPath(m_dir / "exists"), 0);
              }).code,
              33u);
    EXPECT_EQ(ZynTest::ReadFile(m_dir / "exists"), "old");
    YFile badMode;
    EXPECT_EQ(ZynTest::ExpectYError([&] { badMode.Open(3, YPath(m_dir / "exists"), 0); }).code,
              58u);
}

// What takes a free name while its file is written: with replace, a link or
// file there goes and the restored file takes the name (the link's target
// untouched); without, the finish fails with 33 and what took the name stays.
// Either way, with or without a file system's unnamed files, no temporary
// name is left.
TEST_F(Restore, WhatTakesTheNameMeanwhileIsReplacedOrKept)
{
    const std::string victim = m_dir / "victim";
    ZynTest::WriteFile(victim, "precious");
    struct Case
    {
        // True makes the restore work under a temporary name; false lets it use an unnamed file
        // where the file system has them.
        bool named;
        bool replace;
        bool link;
    };
    // Five of the eight combinations. Both ways of writing meet a link with replace, and both are
    // refused once without it.
    for (const Case& row :
         {Case{false, true, true}, Case{false, true, false}, Case{true, true, true},
          Case{false, false, false}, Case{true, false, true}})
    {
        SCOPED_TRACE(std::to_string(row.named) + std::to_string(row.replace) +
                     std::to_string(row.link));
        YFile::SetTemporaryNamesOnly(row.named);
        const std::string path = m_dir / "late";
        YFile file;
        file.Open(YFile::OPEN_MODE_RESTORE, YPath(path),
                  row.replace ? static_cast<unsigned int>(YFile::OPTION_REPLACE) : 0u);
        file.Write("restored", 8);
        // symlink fails if the name exists, so its success also shows that Open and Write have put
        // nothing at path before Finish.
        if (row.link)
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        else
            ZynTest::WriteFile(path, "came first");
        if (row.replace)
        {
            file.Finish();
            struct stat record;
            ASSERT_EQ(::lstat(path.c_str(), &record), 0);
            EXPECT_TRUE(S_ISREG(record.st_mode));
            EXPECT_EQ(ZynTest::ReadFile(path), "restored");
        }
        else
        {
            EXPECT_EQ(ZynTest::ExpectYError([&] { file.Finish(); }).code, 33u);
            // ReadFile follows a link, so "precious" here means that the link still stands and
            // still leads to the unchanged victim.
            EXPECT_EQ(ZynTest::ReadFile(path), row.link ? "precious" : "came first");
        }
        EXPECT_EQ(ZynTest::ReadFile(victim), "precious");
        // -A makes ls show names that begin with a dot, as the temporary ones do.
        const std::string listing = ZynTest::RunProgram({"ls", "-A", m_dir.Path()}).output;
        EXPECT_EQ(listing.find(".restore-part-"), std::string::npos) << listing;
        // Frees the name for the next row. unlink removes a link itself, so victim stays.
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    YFile::SetTemporaryNamesOnly(false);
}

TEST_F(Restore, SymbolicLinksGetTheirOwnOwnerAndTimes)
{
    const std::string target = m_dir / "target";
    ZynTest::WriteFile(target, "t");
    // Taken before the calls below, which would change the target's owner and time and not the
    // link's if they followed the link.
    const std::string before = Stat("%u %Y", target);
    const std::string link = m_dir / "link";
    ASSERT_EQ(::symlink("target", link.c_str()), 0);
    Backup::File::SetSymbolicLinkOwner(YPath(link), 777, 778);
    // Times are in nanoseconds: 1000000000000000000 is the 1000000000 seconds that %Y prints.
    Backup::File::SetSymbolicLinkTime(YPath(link), 1000000000000000000ll, 1000000000000000000ll);
    EXPECT_EQ(Stat("%u %g %Y", link), "777 778 1000000000\n");
    EXPECT_EQ(Stat("%u %Y", target), before);
    EXPECT_EQ(Backup::File::ReadSymbolicLink(YPath(link)), "target");
}

TEST(BackupRead, ReadsWholeFilesInAnyBufferSizeAndRefusesAReplacedFile)
{
    ZynTest::TempDir dir;
    const std::string path = dir / "data";
    const std::string data = Pattern(1 << 20);
    ZynTest::WriteFile(path, data);
    // One byte, one less than 4096, a power of two, and a buffer three times the size of the 1 MiB
    // file, which has to come back in a single short read.
    for (const unsigned int size : {1u, 4095u, 65536u, 3u << 20})
    {
        // 1000 is far below the file's 1048576 bytes, and the whole file still has to come back in
        // full buffers. Buffer size 1 runs with the first limit alone.
        for (const unsigned long long limit : {1ull << 32, 1000ull})
        {
            YFile file;
            file.Initialize(limit);
            file.Open(YFile::OPEN_MODE_BACKUP, YPath(path), YFile::OPTION_BACKUP_SEMANTICS);
            EXPECT_EQ(file.GetSize(), data.size());
            std::string read;
            std::vector<char> buffer(size);
            unsigned int n;
            while ((n = file.Read(buffer.data(), size)) > 0)
            {
                read.append(buffer.data(), n);
                if (read.size() < data.size())
                {
                    // While data is left, a read has to fill the buffer; just the last may be
                    // short. With 4095 that is 256 full reads and then 256 bytes.
                    ASSERT_EQ(n, size);
                }
            }
            // A failure prints the buffer size; EXPECT_EQ would try to print both megabyte
            // strings.
            EXPECT_TRUE(read == data) << size;
            file.Finish();
            if (size == 1u)
                break; // one byte at a time once is enough
        }
    }

    YFile replaced;
    replaced.Open(YFile::OPEN_MODE_BACKUP, YPath(path), YFile::OPTION_BACKUP_SEMANTICS);
    // The open descriptor still leads to the old file, now named moved, while the path leads to a
    // new one. Read has to notice the difference and fail with 27 instead of returning the old
    // content.
    ASSERT_EQ(::rename(path.c_str(), (dir / "moved").c_str()), 0);
    ZynTest::WriteFile(path, "another file");
    char buffer[16];
    EXPECT_EQ(ZynTest::ExpectYError([&] { replaced.Read(buffer, 16); }).code, 27u);

    // A directory and a missing path.
    YFile directory;
    directory.Open(YFile::OPEN_MODE_BACKUP, YPath(dir.Path()), YFile::OPTION_BACKUP_SEMANTICS);
    EXPECT_EQ(directory.Read(buffer, 16), 0u);
    EXPECT_EQ(directory.GetSize(), 0u);
    YFile missing;
    EXPECT_TRUE(ZynTest::ExpectYError([&] {
        missing.Open(YFile::OPEN_MODE_BACKUP, YPath(dir / "missing"),
                     YFile::OPTION_BACKUP_SEMANTICS);
    }));
    EXPECT_FALSE(missing.IsOpen());
}
} // namespace

namespace
{
// Restores data to relative below the open root directory.
void RestoreBeneath(int root, const std::string& relative, const std::string& data,
                    unsigned int options = YFile::OPTION_REPLACE)
{
    YFile file;
    file.OpenBeneath(root, YPath(relative), options);
    // Writing to a directory is refused with 83, so data is left unused when OPTION_DIRECTORY is
    // given.
    if ((options & YFile::OPTION_DIRECTORY) == 0)
        file.Write(data.data(), static_cast<unsigned int>(data.size()));
    file.Finish();
}

// Every entry below directory, as "relative path" lines, sorted.
std::string Listing(const std::string& directory)
{
    // The path goes in as $1 and not into the script's text, so blanks or quotes in it cannot
    // change the command. LC_ALL=C sorts by bytes in any locale. An empty directory gives the
    // single line ".".
    return ZynTest::RunProgram({"sh", "-c", "cd \"$1\" && find . | LC_ALL=C sort", "sh", directory})
        .output;
}

TEST_F(Restore, BeneathARootCreatesDirectoriesAndRefusesLinksAndNamesThatLeaveIt)
{
    const std::string root = m_dir / "root";
    const std::string outside = m_dir / "outside";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);

    // The leading slash is accepted, yet the path still counts from the root descriptor and not
    // from the system's own /.
    RestoreBeneath(rootFd, "/a/b/c/file", "data");
    EXPECT_EQ(ZynTest::ReadFile(root + "/a/b/c/file"), "data");
    EXPECT_EQ(Stat("%a", root + "/a/b"), "700\n");
    RestoreBeneath(rootFd, "a/b/dir", "", YFile::OPTION_DIRECTORY);
    EXPECT_EQ(Stat("%F", root + "/a/b/dir"), "directory\n");
    RestoreBeneath(rootFd, "top", "top");
    EXPECT_EQ(ZynTest::ReadFile(root + "/top"), "top");

    // A link standing for a directory, anywhere on the way, is not followed.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/b/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/tolink").c_str()), 0);
    // Resolved from root/a, which holds the link: two steps up lead to the temporary directory,
    // and from there to outside.
    ASSERT_EQ(::symlink("../../outside", (root + "/a/relative").c_str()), 0);
    for (const char* path : {"a/b/link/x", "tolink/x", "tolink/new/x", "a/relative/x"})
    {
        SCOPED_TRACE(path);
        YFile file;
        // No particular code is required here, just that an error is raised and the file does not
        // count as open.
        const ZynTest::CaughtError error = ZynTest::CatchYError(
            [&] { file.OpenBeneath(rootFd, YPath(path), YFile::OPTION_REPLACE); });
        EXPECT_TRUE(error.raised);
        EXPECT_FALSE(file.IsOpen());
    }
    // Each of these has a . or .. part or an empty part, or names no entry at all. a/./x would
    // stay below the root and is refused all the same.
    for (const char* path : {"../outside/x", "a/../../outside/x", "a/./x", "a//x", "", "/"})
    {
        SCOPED_TRACE(path);
        YFile file;
        EXPECT_EQ(ZynTest::ExpectYError([&] {
                      file.OpenBeneath(rootFd, YPath(path), YFile::OPTION_REPLACE);
                  }).code,
                  58u);
    }
    // The line "." alone means empty: even tolink/new/x, which asked for a new directory, has left
    // nothing here.
    EXPECT_EQ(Listing(outside), ".\n");
    ::close(rootFd);
}

// A second thread keeps swapping a directory on the restore path for a link
// to a directory outside the root; the restores that succeed land inside,
// and nothing ever appears outside.
TEST_F(Restore, BeneathARootNothingIsWrittenOutsideWhileAParentIsSwappedForALink)
{
    const std::string root = m_dir / "root";
    const std::string outside = m_dir / "outside";
    // outside gets a b of its own, so a restore of a/b/f0 that followed the swapped link would
    // find the directories it needs and succeed in the wrong place instead of failing. Parents
    // come before children in the list because mkdir makes one level.
    for (const std::string& dir : {root, root + "/a", root + "/a/b", outside, outside + "/b"})
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);

    std::atomic<bool> stop{false};
    std::atomic<unsigned long> swaps{0};
    std::thread swapper([&] {
        const std::string a = root + "/a";
        const std::string aside = root + "/a.real";
        while (!stop.load())
        {
            // One turn moves a aside, puts the link in its place, removes the link and moves a
            // back. Between these steps the name is missing, so a restore may meet the directory,
            // the link or nothing.
            if (::rename(a.c_str(), aside.c_str()) != 0)
                continue;
            // Counts a swap only when the link was really put up. It can fail because a restore
            // makes missing parents and may have made a again.
            if (::symlink(outside.c_str(), a.c_str()) == 0)
            {
                ++swaps;
                ::unlink(a.c_str());
            }
            ::rename(aside.c_str(), a.c_str());
        }
    });
    unsigned long restored = 0;
    unsigned long refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (unsigned long i = 0; std::chrono::steady_clock::now() < end; ++i)
    {
        // Names repeat after 64 files, so the restores both create and replace.
        const std::string relative = "a/b/f" + std::to_string(i % 64);
        // A refusal is a fair outcome, as a may be a link at that moment; what matters is where
        // the successful restores land.
        try
        {
            RestoreBeneath(rootFd, relative, "x");
            ++restored;
        }
        catch (const Zyn::Exception::YError&)
        {
            ++refused;
        }
    }
    // Has to be set before the join, since the other thread loops until it sees it.
    stop = true;
    swapper.join();
    ::close(rootFd);

    // Without at least one swap and one successful restore, an unchanged outside would prove
    // nothing about the race.
    EXPECT_GT(swaps.load(), 0u);
    EXPECT_GT(restored, 0u);
    EXPECT_EQ(Listing(outside), ".\n./b\n") << restored << " restored, " << refused << " refused";
}

// Two streams of one restore: one restores a directory while the other
// restores a file beneath it and so makes the directory first, in either
// order. Both succeed, and the directory is one directory.
TEST_F(Restore, BeneathARootADirectoryMadeMeanwhileAsAParentIsKept)
{
    const std::string root = m_dir / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    const unsigned int kRounds = 400;
    std::atomic<unsigned int> round{0};
    std::atomic<unsigned int> ready{0};
    // How many restores of each kind failed, and the first failure's text.
    unsigned int fileFailures = 0;
    // A plain string and a plain counter are enough for the file thread, because the main thread
    // reads them after join.
    std::string fileError;
    std::thread files([&] {
        for (unsigned int i = 0; i < kRounds; ++i)
        {
            // Both threads start each round together.
            ++ready;
            while (round.load() != i)
                std::this_thread::yield();
            try
            {
                // This restore needs r<i> and d as parents while the other thread restores d
                // itself, so both may try to create the same directories at once.
                RestoreBeneath(rootFd, "r" + std::to_string(i) + "/d/x", "x");
            }
            catch (const Zyn::Exception::YError& error)
            {
                if (fileFailures++ == 0)
                    fileError = error.GetInfo();
            }
        }
    });
    unsigned int directoryFailures = 0;
    std::string directoryError;
    for (unsigned int i = 0; i < kRounds; ++i)
    {
        // The file thread adds to ready on reaching a round, and storing the round's number lets
        // it go on. For i = 5 this waits until ready is 6, then sets round to 5.
        while (ready.load() != i + 1)
            std::this_thread::yield();
        round = i;
        try
        {
            RestoreBeneath(rootFd, "r" + std::to_string(i) + "/d", "",
                           YFile::OPTION_REPLACE | YFile::OPTION_DIRECTORY);
        }
        catch (const Zyn::Exception::YError& error)
        {
            if (directoryFailures++ == 0)
                directoryError = error.GetInfo();
        }
    }
    files.join();
    ::close(rootFd);
    EXPECT_EQ(directoryFailures, 0u) << directoryError;
    EXPECT_EQ(fileFailures, 0u) << fileError;
    // Samples 11 of the 400 rounds: 0, 37 and so on up to 370. A readable x shows that restoring d
    // did not discard a file already put into it.
    for (unsigned int i = 0; i < kRounds; i += 37)
        EXPECT_EQ(ZynTest::ReadFile(root + "/r" + std::to_string(i) + "/d/x"), "x");
}
} // namespace
