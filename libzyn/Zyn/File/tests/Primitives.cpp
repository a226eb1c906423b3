/*
 * Checks the path-level file operations against a real file system: deleting, making directories,
 * renaming, symbolic links and path resolution. Most cases build their entries in a temporary
 * directory with plain system calls, run one operation, then look at the result with lstat or an
 * outside program so that the library is not its own witness. Moves between file systems run in a
 * child process that mounts a small tmpfs of its own and reports the failing step by its return
 * number. Some cases change the working directory, the umask or HOME, which belong to the whole
 * process, so they put them back or move them to a neutral value.
 */
#include "Zyn/File/Primitives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileHandle.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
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

// Uses lstat, so a dangling link counts as existing. With stat, the check that DeleteFile removed
// such a link would pass even if the link were still there.
bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

TEST(PrimitivesTest, DeleteFile)
{
    ZynTest::TempDir dir;
    // Deleting a name that does not exist is no error; an exception here would fail the test.
    Zyn::File::DeleteFile(P(dir / "none"));
    ::symlink("missing", (dir / "dangling").c_str());
    Zyn::File::DeleteFile(P(dir / "dangling"));
    EXPECT_FALSE(Exists(dir / "dangling"));

    ZynTest::WriteFile(dir / "target", "t");
    ::symlink("target", (dir / "link").c_str());
    // The link itself goes and the file it points to stays.
    Zyn::File::DeleteFile(P(dir / "link"));
    EXPECT_TRUE(Exists(dir / "target"));

    ::mkdir((dir / "d").c_str(), 0755);
    // A directory is refused with the errno kind of error, whose info is just the path, and it is
    // left in place.
    const auto error = ZynTest::ExpectYError([&] { Zyn::File::DeleteFile(P(dir / "d")); });
    EXPECT_EQ(error.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
    EXPECT_EQ(error.info, dir / "d");
    EXPECT_TRUE(Exists(dir / "d"));
}

TEST(PrimitivesTest, MakeDirAndCreatePath)
{
    ZynTest::TempDir dir;
    Zyn::File::MakeDir(P(dir / "d"));
    // Making a directory that is already there succeeds quietly.
    Zyn::File::MakeDir(P(dir / "d"));
    struct stat status;
    ASSERT_EQ(::stat((dir / "d").c_str(), &status), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. The
    // expected mode follows from it: a mask of 022 leaves 0755, a mask of 077 leaves 0700.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0755u & ~mask);

    ZynTest::WriteFile(dir / "f", "x");
    const auto exists = ZynTest::ExpectYError([&] { Zyn::File::MakeDir(P(dir / "f")); });
    EXPECT_EQ(exists.code, Zyn::ZYNERR_FILE_EXISTS);
    // The two spaces between "already" and "exists" are part of the message and must match
    // exactly.
    EXPECT_EQ(exists.info, "Cannot create dir " + (dir / "f") +
                               " because an item that is not a directory already " +
                               " exists at that path.");
    const auto missing = ZynTest::ExpectYError([&] { Zyn::File::MakeDir(P(dir / "no/d")); });
    EXPECT_EQ(missing.code, Zyn::ZYNERR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.info, "Attempting to create dir " + (dir / "no/d"));

    // With false the last component is taken as a file name still to come, so a/b is made and c is
    // not. The same path with true then adds c, and a repeat of that call is accepted.
    Zyn::File::CreatePath(P(dir / "a/b/c"), false);
    EXPECT_TRUE(Exists(dir / "a/b"));
    EXPECT_FALSE(Exists(dir / "a/b/c"));
    Zyn::File::CreatePath(P(dir / "a/b/c"), true);
    EXPECT_TRUE(Zyn::File::IsDir(P(dir / "a/b/c")));
    Zyn::File::CreatePath(P(dir / "a/b/c"), true);

    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::CreatePath(P(dir / "f"), true); }).code,
              Zyn::ZYNERR_FILE_EXISTS);
    EXPECT_TRUE(ZynTest::ExpectYError([&] { Zyn::File::CreatePath(P(dir / "f/x/y"), true); }));

    // A link to a directory counts as the directory, resolved from the link's
    // own place (not from the working directory).
    ::symlink("a/b", (dir / "tob").c_str());
    Zyn::File::CreatePath(P(dir / "tob"), true);
    ::symlink("f", (dir / "tof").c_str());
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::CreatePath(P(dir / "tof"), true); }).code,
              Zyn::ZYNERR_FILE_EXISTS);

    // Relative paths climb to the working directory.
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    Zyn::File::CreatePath(P("r/s"), true);
    EXPECT_TRUE(Exists(dir / "r/s"));
    // Leaves the temporary directory before dir goes out of scope, since the working directory is
    // shared by the later tests in this process.
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(PrimitivesTest, CreatePathReportsOnlyTheDirectoriesItMade)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
    std::vector<Zyn::File::YPath> made;
    // Directory a was made beforehand, so two entries are expected, the outer one first. A caller
    // can undo the work by removing them in reverse order.
    Zyn::File::CreatePath(P(dir / "a/b/c"), true, made);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].AsUnixPath(), dir / "a/b");
    EXPECT_EQ(made[1].AsUnixPath(), dir / "a/b/c");
    // Without the last component, and nothing new the second time.
    made.clear();
    // Here d is left out because of false, and a/b/c already stands, so there is nothing to make
    // or report.
    Zyn::File::CreatePath(P(dir / "a/b/c/d"), false, made);
    EXPECT_TRUE(made.empty());
    EXPECT_FALSE(Exists(dir / "a/b/c/d"));
    Zyn::File::CreatePath(P(dir / "a/b/c"), true, made);
    EXPECT_TRUE(made.empty());

    // A link to a directory is another's directory; a file in the way stops
    // the walk with 33 and leaves what was made listed.
    ::symlink("a", (dir / "toa").c_str());
    Zyn::File::CreatePath(P(dir / "toa/x"), true, made);
    ASSERT_EQ(made.size(), 1u);
    // The new directory is reported under the name the caller used, through the link, and not as
    // a/x.
    EXPECT_EQ(made[0].AsUnixPath(), dir / "toa/x");
    made.clear();
    ZynTest::WriteFile(dir / "f", "x");
    const auto blocked =
        ZynTest::ExpectYError([&] { Zyn::File::CreatePath(P(dir / "f/g"), true, made); });
    EXPECT_EQ(blocked.code, Zyn::ZYNERR_FILE_EXISTS);
    EXPECT_TRUE(made.empty());

    // A directory another process makes at the same moment is never
    // reported as made by both.
    for (int round = 0; round < 20; ++round)
    {
        // A fresh base name for each round means that the base, x and y are all missing when the
        // two threads start.
        const std::string base = dir / ("race" + std::to_string(round));
        std::vector<Zyn::File::YPath> mine;
        std::vector<Zyn::File::YPath> theirs;
        std::thread other([&] { Zyn::File::CreatePath(P(base + "/x/y"), true, theirs); });
        Zyn::File::CreatePath(P(base + "/x/y"), true, mine);
        // The other thread writes to theirs, so the list may be read only after the join.
        other.join();
        // Three directories are made and each belongs in exactly one list. A sum of 4 would mean
        // that both threads claimed one; a sum of 2 would mean that one was made and claimed by
        // neither. Either split, such as 3 and 0 or 1 and 2, is fine.
        EXPECT_EQ(mine.size() + theirs.size(), 3u) << round;
    }
}

TEST(PrimitivesTest, RenameRefusesAnExistingDestination)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "a", "a");
    ZynTest::WriteFile(dir / "b", "b");
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::Rename(P(dir / "a"), P(dir / "b")); }).code,
              Zyn::ZYNERR_FILE_EXISTS);
    // The refused rename must leave the source where it was, still one byte long.
    EXPECT_EQ(Zyn::File::GetSize(P(dir / "a")), 1u);
    Zyn::File::Rename(P(dir / "a"), P(dir / "c"));
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_TRUE(Exists(dir / "c"));
    const auto missing =
        ZynTest::ExpectYError([&] { Zyn::File::Rename(P(dir / "none"), P(dir / "d")); });
    EXPECT_EQ(missing.code, Zyn::ZYNERR_FILE_NOT_FOUND);
}

// The listing of a tree as find prints it: relative name, type, mode, owner,
// group, modification time and link text, sorted.
std::string Describe(const std::string& root)
{
    // %P is relative to the root and -mindepth 1 drops the root itself, so trees under different
    // names can give equal text. Sizes and contents are not part of the listing.
    std::string listing =
        ZynTest::RunProgram({"find", root, "-mindepth", "1", "-printf", "%P|%y|%m|%U|%G|%T@|%l\\n"})
            .output;
    std::vector<std::string> lines = ZynTest::Lines(listing);
    // find prints entries in directory order, which differs between file systems, so the lines are
    // sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line + "\n";
    return sorted;
}

TEST(PrimitivesTest, RenameAcrossFileSystemsCopiesWithoutAShell)
{
    ZynTest::TempDir dir;
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            // The tmpfs puts mnt on another device, where a plain rename(2) fails with EXDEV and
            // the data has to be copied. Each step below returns a different number, so the exit
            // status tells which one failed.
            if (!ZynTest::MountPrivateTmpfs(dir / "mnt", "64m"))
                return 3;
            // If a shell did run the name, its touch commands would leave x and y in the working
            // directory, so that is set to a place the test can inspect.
            if (::chdir(dir.Path().c_str()) != 0)
                return 4;

            // A file whose name a shell would take apart.
            const std::string name = "it's \"q\" $(touch x) `touch y` end";
            std::string data(3 * 1024 * 1024 + 1, '\0');
            // i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks equal.
            // Adding i / 4096 shifts each block by one: block 0 starts with 0, block 1 with 1. A
            // block written in a neighbour's place is therefore noticed. The size, one byte over 3
            // MiB, also tests a last piece that is not a full block.
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(i * 7 + i / 4096);
            ZynTest::WriteFile(dir / name, data);
            ::chmod((dir / name).c_str(), 0640);
            ::chown((dir / name).c_str(), 1234, 5678);
            // The source disappears with the move, so a second copy is kept for cmp.
            ZynTest::WriteFile(dir / "copy-of-data", data);
            Zyn::File::Rename(P(dir / name), P(dir / ("mnt/" + name)));
            if (Exists(dir / name) || Exists(dir / "x") || Exists(dir / "mnt/x") ||
                Exists(dir / "y"))
                return 5;
            if (ZynTest::RunProgram({"cmp", dir / "copy-of-data", dir / ("mnt/" + name)})
                    .exitStatus != 0)
                return 6;
            struct stat status;
            // Mode and owner must travel with the data, because a file newly made by the copy
            // would otherwise belong to the running user.
            if (::lstat((dir / ("mnt/" + name)).c_str(), &status) != 0 ||
                (status.st_mode & 07777) != 0640 || status.st_uid != 1234 || status.st_gid != 5678)
                return 7;

            // A whole tree: files, a link, an empty file, a FIFO, a subdirectory.
            ::mkdir((dir / "tree").c_str(), 0750);
            ::mkdir((dir / "tree/sub").c_str(), 0700);
            ZynTest::WriteFile(dir / "tree/sub/file", "inner");
            ZynTest::WriteFile(dir / "tree/empty", "");
            ::symlink("../outside target", (dir / "tree/link").c_str());
            ::mkfifo((dir / "tree/fifo").c_str(), 0604);
            ::chown((dir / "tree/sub/file").c_str(), 42, 43);
            // The first entry is the access time, the second the modification time. The
            // nanoseconds are there so that a copy rounding to whole seconds or microseconds gives
            // a different listing. The time of sub is set last, after its file was made, as adding
            // an entry changes a directory's modification time; a copy has to keep to the same
            // order.
            const struct timespec old[2] = {{1000000000, 5}, {1100000000, 123456789}};
            ::utimensat(AT_FDCWD, (dir / "tree/sub/file").c_str(), old, 0);
            ::utimensat(AT_FDCWD, (dir / "tree/link").c_str(), old, AT_SYMLINK_NOFOLLOW);
            ::utimensat(AT_FDCWD, (dir / "tree/sub").c_str(), old, 0);
            // Taken before the move, since the tree is gone from here afterwards.
            const std::string treeBefore = Describe(dir / "tree");
            Zyn::File::Rename(P(dir / "tree"), P(dir / "mnt/moved"));
            if (Exists(dir / "tree"))
                return 8;
            const std::string treeAfter = Describe(dir / "mnt/moved");
            send(treeBefore + "----\n" + treeAfter);
            return treeBefore == treeAfter ? 0 : 9;
        });
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_FALSE(Exists(dir / "x"));
}

TEST(PrimitivesTest, FailedCrossDeviceMoveKeepsTheSource)
{
    ZynTest::TempDir dir;
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            if (!ZynTest::MountPrivateTmpfs(dir / "small", "1m"))
                return 3;
            // 4 MiB cannot fit into a 1 MiB tmpfs, so the copy is bound to run out of space part
            // of the way.
            ZynTest::WriteFile(dir / "big", std::string(4 * 1024 * 1024, 'b'));
            const auto error = ZynTest::CatchYError(
                [&] { Zyn::File::Rename(P(dir / "big"), P(dir / "small/big")); });
            send(error.info);
            if (!error.raised || error.code != Zyn::ZYNERR_OUT_OF_DISK_SPACE)
                return 4;
            // After the failure no partial file may remain at the destination, and the source must
            // still have its full length.
            if (Exists(dir / "small/big") || Zyn::File::GetSize(P(dir / "big")) != 4u * 1024 * 1024)
                return 5;
            return 0;
        });
    EXPECT_EQ(result.exitStatus, 0) << result.output;
}

TEST(PrimitivesTest, SymbolicLinks)
{
    ZynTest::TempDir dir;
    Zyn::File::CreateSymbolicLink(P(dir / "rel"), P("../some/where"), false);
    char buffer[64] = {};
    // 13 is the length of "../some/where". readlink adds no terminating NUL, so one byte of the
    // zeroed buffer is held back for it.
    ASSERT_EQ(::readlink((dir / "rel").c_str(), buffer, sizeof buffer - 1), 13);
    EXPECT_EQ(std::string(buffer), "../some/where");
    EXPECT_EQ(Zyn::File::GetSymbolicLinkTarget(P(dir / "rel")).AsUnixPath(), "../some/where");
    EXPECT_EQ(ZynTest::ExpectYError([&] {
                  Zyn::File::CreateSymbolicLink(P(dir / "rel"), P("x"), false);
              }).code,
              Zyn::ZYNERR_FILE_EXISTS);

    ZynTest::WriteFile(dir / "f", "x");
    // For something that is not a link the path itself is the answer, not an error.
    EXPECT_EQ(Zyn::File::GetSymbolicLinkTarget(P(dir / "f")).AsUnixPath(), dir / "f");
    ::symlink("dir/", (dir / "slash").c_str());
    // The link text is "dir/", but it comes back as a path, which drops the trailing slash.
    EXPECT_EQ(Zyn::File::GetSymbolicLinkTarget(P(dir / "slash")).AsUnixPath(), "dir");

    // A target longer than any fixed buffer is read whole.
    std::string longTarget;
    // Each round adds 13 bytes, as the last letter takes two in UTF-8, so the loop stops after 231
    // rounds at 3003 bytes. That stays below the 4096 bytes Linux allows for a link's text.
    while (longTarget.size() < 3000)
        longTarget += "/component-\xC3\xA9";
    ASSERT_EQ(::symlink(longTarget.c_str(), (dir / "long").c_str()), 0);
    EXPECT_EQ(Zyn::File::GetSymbolicLinkTarget(P(dir / "long")).AsUnixPath(), longTarget);
    EXPECT_EQ(
        ZynTest::ExpectYError([&] { Zyn::File::GetSymbolicLinkTarget(P(dir / "none")); }).code,
        Zyn::ZYNERR_FILE_NOT_FOUND);
}

TEST(PrimitivesTest, ResolvedPaths)
{
    ZynTest::TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755);
    ::mkdir((dir / "real/x").c_str(), 0755);
    ::symlink("real", (dir / "home").c_str());
    const char* oldHome = std::getenv("HOME");
    // Copied at once because setenv may invalidate the pointer. The pointer is still tested
    // against null later, to tell an unset HOME from an empty one.
    const std::string saved = oldHome != nullptr ? oldHome : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);

    // Python's realpath gives an independent answer and also resolves links in the temporary
    // directory's own path. print ends its output with a newline, hence the "\n" added in the
    // comparisons.
    const std::string resolved = ZynTest::RunPython(
        "import os,sys; print(os.path.realpath(sys.argv[1]))", "", {dir / "real/x"});
    EXPECT_EQ(Zyn::File::GetResolvedPath(P("~/x")).AsUnixPath() + "\n", resolved);
    EXPECT_EQ(Zyn::File::GetResolvedPath(P(dir / "home/./x/../x")).AsUnixPath() + "\n", resolved);
    // Only a leading "~" is the home directory.
    ::mkdir((dir / "real/a~b").c_str(), 0755);
    EXPECT_EQ(Zyn::File::GetResolvedPath(P(dir / "home/a~b")).AsUnixPath(), dir / "real/a~b");

    const auto missing = ZynTest::ExpectYError([&] { Zyn::File::GetResolvedPath(P("~/none")); });
    EXPECT_EQ(missing.code, Zyn::ZYNERR_FILE_NOT_FOUND);
    // The message shows the path with "~" replaced but the links unresolved: home/none, not
    // real/none.
    EXPECT_EQ(missing.info, "Failed to resolve path " + (dir / "home/none"));
    if (oldHome != nullptr)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(PrimitivesTest, ThereIsNoTrash)
{
    EXPECT_EQ(ZynTest::ExpectYError([] { Zyn::File::MoveToTrash(P("/tmp/x")); }).code,
              Zyn::ZYNERR_FILE_DELETE);
}

} // namespace
