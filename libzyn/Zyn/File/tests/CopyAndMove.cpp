/*
 * Tests copying and moving files, reading and writing whole contents, and choosing a free name.
 * Where bytes or metadata must survive, sources get seeded random bytes and fixed modes and times,
 * and cmp or direct reads together with Python's lstat compare the two sides. Failure cases check
 * the error code and also what is on disk afterwards, so that existing data is seen to survive.
 * The last test needs two file systems: a child process mounts a tmpfs in a private mount
 * namespace, moves files into it and reports through its exit status, after which the parent
 * checks that the sources are gone.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/DesktopFileServices.h"
#include "Zyn/File/Primitives.h"
#include "ZynTest/ChildProcess.h"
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

// A fixed seed gives the same bytes on each run, so a failure can be repeated, while different
// seeds keep the files of one test distinguishable.
std::string RandomBytes(std::size_t size, unsigned int seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// For each path, its mode bits, access and modification times in
// nanoseconds and its owner, as Python reads them without following a link.
std::vector<std::string> PythonStatus(const std::vector<std::string>& paths)
{
    return ZynTest::Lines(ZynTest::RunPython("import os,sys\n"
                                             "for p in sys.argv[1:]:\n"
                                             "    s = os.lstat(p)\n"
                                             "    print(oct(s.st_mode), s.st_atime_ns,"
                                             " s.st_mtime_ns, s.st_uid, s.st_gid)\n",
                                             std::string(), paths));
}

// A file that cannot be opened reads as an empty string, so a missing file shows up only where the
// expected content is not empty.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// cmp exits with 0 for equal files, 1 for different ones and 2 on trouble, so a missing file
// counts as different.
bool SameBytes(const std::string& a, const std::string& b)
{
    return ZynTest::RunProgram({"cmp", "-s", a, b}).exitStatus == 0;
}

// Access times lie in the future in these tests, so that reading a file never
// moves them (relatime).
const long long s_futureNs = 4102444800123456789LL;

// An ASSERT in a helper leaves only the helper. The calling test records the failure but goes on.
void SetTimes(const std::string& path, long long atimeNs, long long mtimeNs)
{
    // Splits nanoseconds into seconds and remainder: s_futureNs becomes 4102444800 s and 123456789
    // ns. The odd remainders expose a copy that keeps whole seconds or microseconds only. Times
    // must not be negative, as the remainder would be too and utimensat would refuse it.
    const struct timespec times[2] = {{atimeNs / 1000000000, atimeNs % 1000000000},
                                      {mtimeNs / 1000000000, mtimeNs % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class CopyAndMoveTest : public ::testing::Test
{
protected:
    ZynTest::TempDir m_dir;
};

TEST_F(CopyAndMoveTest, CopyFileMatchesTheSourceAndKeepsModeAndTimes)
{
    // The sizes are nothing at all, exactly 3 MiB, one byte more, so that a copy in blocks has to
    // end with an odd piece, and a small file. Mode 04711 checks that the set-user-ID bit survives
    // when the owner stays the same, and 0400 that the copy may end up without write permission.
    const struct
    {
        std::size_t size;
        unsigned int mode;
    } cases[] = {{0, 0640}, {3 << 20, 0755}, {(3 << 20) + 1, 04711}, {100, 0400}};
    unsigned int seed = 1;
    std::vector<std::string> sources;
    std::vector<std::string> copies;
    for (const auto& c : cases)
    {
        const std::string source = m_dir / ("source" + std::to_string(seed));
        const std::string copy = m_dir / ("copy" + std::to_string(seed));
        ZynTest::WriteFile(source, RandomBytes(c.size, seed));
        // A longer file at the destination is cut to the copy's length.
        ZynTest::WriteFile(copy, RandomBytes(c.size + 5000, seed + 100));
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
        // Set last, because writing the file would move its modification time. Adding the seed
        // gives each source a time of its own.
        SetTimes(source, s_futureNs, 1200000000987654321LL + seed);

        Zyn::File::CopyFile(P(source), P(copy));
        EXPECT_TRUE(SameBytes(source, copy)) << c.size;
        sources.push_back(source);
        copies.push_back(copy);
        ++seed;
    }
    std::vector<std::string> both = sources;
    both.insert(both.end(), copies.begin(), copies.end());
    const std::vector<std::string> status = PythonStatus(both);
    ASSERT_EQ(status.size(), both.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        EXPECT_EQ(status[sources.size() + i], status[i]) << sources[i];
}

TEST_F(CopyAndMoveTest, CopyFileRaisesInsteadOfStoppingShort)
{
    // A directory opens for reading but every read fails.
    const std::string directory = m_dir / "dir";
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    const auto readError =
        ZynTest::ExpectYError([&] { Zyn::File::CopyFile(P(directory), P(m_dir / "copy")); });
    EXPECT_EQ(readError.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
    // The message names the source, which shows that the read failed and not the write.
    EXPECT_EQ(readError.info, "Failed to read " + directory);

    EXPECT_EQ(ZynTest::ExpectYError([&] {
                  Zyn::File::CopyFile(P(m_dir / "missing"), P(m_dir / "copy2"));
              }).code,
              24u);
    // The source has to be opened before the destination is created, or a missing source would
    // leave an empty file behind.
    EXPECT_FALSE(Zyn::File::DoesFileExist(P(m_dir / "copy2")));

    // Copying a file onto itself, also through a link, keeps its data.
    const std::string file = m_dir / "file";
    ZynTest::WriteFile(file, "precious");
    ASSERT_EQ(::symlink(file.c_str(), (m_dir / "link").c_str()), 0);
    for (const std::string& destination : {file, m_dir / "link"})
    {
        // Truncating the destination would empty the source, as both names lead to one file.
        // Comparing the path texts would catch the first case but not the link, so the files
        // themselves have to be compared.
        EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::CopyFile(P(file), P(destination)); }).code,
                  58u);
        EXPECT_EQ(ZynTest::RunProgram({"cat", file}).output, "precious");
    }
}

TEST_F(CopyAndMoveTest, CopyByAnotherOwnerDropsSetIdBits)
{
    const std::string source = m_dir / "source";
    ZynTest::WriteFile(source, "#!/bin/sh\n");
    // Giving the file to another owner needs root rights. It comes before chmod because Linux
    // clears the set-ID bits of an executable when its owner changes.
    ASSERT_EQ(::chown(source.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(source.c_str(), 06755), 0);
    Zyn::File::CopyFile(P(source), P(m_dir / "copy"));
    struct stat status;
    ASSERT_EQ(::lstat((m_dir / "copy").c_str(), &status), 0);
    // 06755 loses both set-ID bits and leaves 0755. The copy belongs to whoever made it, so
    // keeping them would let the program run with that user's rights instead of the source
    // owner's.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(status.st_uid, ::getuid());
}

TEST_F(CopyAndMoveTest, ContentsRoundTrip)
{
    const std::string file = m_dir / "file";
    const YPath path = P(file);
    Zyn::File::PutContents(path, YString("hello world"));
    EXPECT_EQ(ReadAll(file), "hello world");
    const auto whole = Zyn::File::GetContents(path);
    EXPECT_EQ(std::string(whole.Cast<char>(), whole.Size()), "hello world");
    const auto middle = Zyn::File::GetContentsAtOffset(path, 6, 5);
    EXPECT_EQ(std::string(middle.Cast<char>(), middle.Size()), "world");
    // The text has 11 bytes, so 50 bytes from offset 6 are cut to the 5 that exist. An offset
    // beyond the end gives an empty result, not an error.
    EXPECT_EQ(Zyn::File::GetContentsAtOffsetEx(path, 6, 50).Size(), 5u);
    EXPECT_EQ(Zyn::File::GetContentsAtOffsetEx(path, 50, 5).Size(), 0u);
    EXPECT_EQ(Zyn::File::GetContentsAtOffset(path, 3, 0).Size(), 0u);
    // The plain form insists on the full length: 6 + 6 = 12 is one byte past the end, so it raises
    // where the Ex form would shorten.
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::GetContentsAtOffset(path, 6, 6); }).code, 28u);

    // Every form truncates, also with nothing to write.
    const std::string binary("\0\x01\xff", 3);
    Zyn::File::PutContents(path, 3, binary.data());
    EXPECT_EQ(ZynTest::RunProgram({"cat", file}).output, binary);
    Zyn::File::PutContents(path, YString(""));
    EXPECT_EQ(Zyn::File::GetContents(path).Size(), 0u);
    // Fills the file again, so that the empty buffer written next has something to truncate.
    Zyn::File::PutContents(path, 3, binary.data());
    Zyn::File::PutContents(path, Zyn::Memory::YHeap<unsigned char>());
    EXPECT_EQ(Zyn::File::GetContentsEx(path).Size(), 0u);
    Zyn::File::PutContents(path, 0, nullptr);
    EXPECT_EQ(Zyn::File::GetContents(path).Size(), 0u);

    // Attributes are applied after the write.
    Zyn::File::PutContents(path, YString("ro"), Zyn::File::ATTRIBUTE_READ_ONLY);
    struct stat status;
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & S_IWUSR, 0u);

    // A file shorter than its reported length: the plain form raises, the
    // Ex form returns what was there.
    const YPath sysfs = P("/sys/kernel/mm/transparent_hugepage/enabled");
    // Sysfs reports a fixed size for such a file and delivers less text than that. The check is
    // left out where the kernel does not offer the file.
    if (Zyn::File::DoesFileExist(sysfs))
    {
        const auto shortRead = Zyn::File::GetContentsEx(sysfs);
        EXPECT_EQ(std::string(shortRead.Cast<char>(), shortRead.Size()),
                  ZynTest::RunProgram({"cat", sysfs.AsUnixPath()}).output);
        EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::GetContents(sysfs); }).code, 28u);
    }
}

TEST_F(CopyAndMoveTest, UniquePathsCountUpFromOne)
{
    for (const char* name : {"a.txt", "a (1).txt", "noext", "b.txt"})
        ZynTest::WriteFile(m_dir / name, "");
    // "a.txt" skips to 2 because "a (1).txt" is taken as well. Without keepExtension the number
    // goes after the whole name, and "a.txt (1)" is still free. A name not in use comes back
    // unchanged.
    const struct
    {
        const char* name;
        bool keepExtension;
        const char* unique;
    } cases[] = {
        {"free.txt", true, "free.txt"}, {"a.txt", true, "a (2).txt"},
        {"a.txt", false, "a.txt (1)"},  {"noext", true, "noext (1)"},
        {"noext", false, "noext (1)"},  {"b.txt", true, "b (1).txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Zyn::File::GetUniquePath(P(m_dir / c.name), c.keepExtension).AsUnixPath(),
                  m_dir / c.unique)
            << c.name;
}

TEST_F(CopyAndMoveTest, MoveWritesBackTheUniqueNameAndSparesWhatWasThere)
{
    ZynTest::WriteFile(m_dir / "x.dat", "old");
    ZynTest::WriteFile(m_dir / "new", "new");
    // Passed as a variable because Move writes the name it finally used back into it.
    YPath destination = P(m_dir / "x.dat");
    Zyn::File::Move(P(m_dir / "new"), destination, true, true);
    EXPECT_EQ(destination.AsUnixPath(), m_dir / "x (1).dat");
    EXPECT_EQ(ZynTest::RunProgram({"cat", m_dir / "x (1).dat"}).output, "new");

    // A failed move never removes a destination that was there before.
    ZynTest::WriteFile(m_dir / "other", "other");
    YPath taken = P(m_dir / "x.dat");
    // With the third argument false no other name is tried: the occupied destination raises, and
    // both files must keep their contents.
    EXPECT_EQ(ZynTest::ExpectYError([&] {
                  Zyn::File::ShellMove(P(m_dir / "other"), taken, false, true);
              }).code,
              33u);
    EXPECT_EQ(ZynTest::RunProgram({"cat", m_dir / "x.dat"}).output, "old");
    EXPECT_EQ(ZynTest::RunProgram({"cat", m_dir / "other"}).output, "other");

    YPath free = P(m_dir / "free");
    EXPECT_EQ(ZynTest::ExpectYError([&] {
                  Zyn::File::Move(P(m_dir / "missing"), free, false, true);
              }).code,
              24u);
    // The source is missing, so the failed move must not leave a new file at the destination.
    EXPECT_FALSE(Zyn::File::DoesFileExist(free));
}

// Names that a command processor would take apart.
const char* const s_hostileNames[] = {"it's", "say \"hi\"", "two words", "$(touch x)",
                                      "`touch x`; touch x"};

// A plain rename cannot cross file systems, so Move has to copy the data and delete the source
// here. The names contain quotes, spaces and command substitutions, which would break or run
// something if they ever reached a shell.
TEST_F(CopyAndMoveTest, RenameAcrossFileSystemsMovesHostileNamesWithoutAShell)
{
    const std::string mountPoint = m_dir / "tmpfs";
    // Becomes the child's working directory. A "touch x" run by a shell would leave its file here,
    // below m_dir, where the search at the end finds it.
    const std::string work = m_dir / "work";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    std::vector<std::string> sources;
    int index = 0;
    for (const char* name : s_hostileNames)
    {
        const std::string source = m_dir / name;
        // Each file has its own length and seed, so two files swapped on the way would be noticed.
        ZynTest::WriteFile(source, RandomBytes(70000 + index, index));
        ASSERT_EQ(::chmod(source.c_str(), 0604), 0);
        SetTimes(source, s_futureNs + index, 1300000000000000002LL + index);
        sources.push_back(source);
        ++index;
    }
    // Status and bytes are recorded before the child starts, because the moves delete the sources.
    const std::vector<std::string> statusBefore = PythonStatus(sources);
    std::vector<std::string> bytes;
    for (const std::string& source : sources)
        bytes.push_back(ReadAll(source));

    const ZynTest::ChildResult child =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            // The new namespace keeps the tmpfs out of sight of other processes and lets it vanish
            // with the child. Making the mounts private has to precede the mount, or a shared root
            // would pass the tmpfs on to the parent's namespace. The return values 10 to 14 tell
            // which step failed.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("zyntest", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
                ::chdir(work.c_str()) != 0)
                return 10;
            std::vector<std::string> destinations;
            for (std::size_t i = 0; i < sources.size(); ++i)
            {
                // Cuts off the temporary directory and the slash after it, hence the + 1, and
                // keeps the bare name.
                const std::string destination =
                    mountPoint + "/" + sources[i].substr(m_dir.Path().size() + 1);
                YPath moved = P(destination);
                Zyn::File::Move(P(sources[i]), moved, true, true);
                // The tmpfs starts empty, so the requested name is free and must not have been
                // numbered.
                if (moved.AsUnixPath() != destination)
                    return 11;
                if (Zyn::File::DoesFileExist(P(sources[i])))
                    return 12;
                if (ReadAll(destination) != bytes[i])
                    return 13;
                destinations.push_back(destination);
            }
            // The status change time differs; mode, times and owner do not.
            if (PythonStatus(destinations) != statusBefore)
                return 14;
            // Searched from inside the child because the tmpfs can be seen only there. The name
            // must match exactly, so the hostile names that merely contain an x do not count, and
            // an empty output means that no command ran.
            send(ZynTest::RunProgram({"find", m_dir.Path(), "-name", "x"}).output);
            return 0;
        });
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.output, "");
    // Checked again from the parent, whose view of m_dir does not include the tmpfs: the sources
    // must be gone from the original file system.
    for (const std::string& source : sources)
        EXPECT_FALSE(Zyn::File::DoesFileExist(P(source))) << source;
}
} // namespace
