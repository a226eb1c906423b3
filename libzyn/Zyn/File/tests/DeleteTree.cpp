#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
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

void MakeDir(const std::string& path, mode_t mode = 0755)
{
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Every path below root with its mode and size, as find lists them.
std::string Listing(const std::string& root)
{
    return ZynTest::RunProgram({"find", root, "-printf", "%p %m %s %y\\n"}).output;
}

class DeleteTreeTest : public ::testing::Test
{
protected:
    ZynTest::TempDir m_dir;
};

TEST_F(DeleteTreeTest, RemovesTheTreeButSparesLinkTargetsAndTheirModes)
{
    const std::string outside = m_dir / "outside";
    MakeDir(outside, 0555);
    ZynTest::WriteFile(outside + "/kept", "kept");
    ASSERT_EQ(::chmod((outside + "/kept").c_str(), 0444), 0);
    const std::string outsideBefore = Listing(outside);

    const std::string tree = m_dir / "tree";
    MakeDir(tree);
    MakeDir(tree + "/sub");
    MakeDir(tree + "/sub/deeper");
    ZynTest::WriteFile(tree + "/sub/deeper/file", "x");
    ZynTest::WriteFile(tree + "/caf\xc3\xa9", "composed");
    ZynTest::WriteFile(tree + "/cafe\xcc\x81", "decomposed");
    ZynTest::WriteFile(tree + "/bad\xff\xfename", "not UTF-8");
    MakeDir(tree + "/dir\x80");
    ZynTest::WriteFile(tree + "/dir\x80/inner", "y");
    MakeDir(tree + "/readonly", 0555);
    ZynTest::WriteFile(tree + "/readonly/file", "z");
    ASSERT_EQ(::chmod((tree + "/readonly").c_str(), 0555), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/kept").c_str(), (tree + "/sub/link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (tree + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::link((outside + "/kept").c_str(), (tree + "/hardlink").c_str()), 0);

    Zyn::File::DeleteRecursive(P(tree));
    EXPECT_FALSE(Exists(tree));
    // The hard link is gone, so the target's link count and status change
    // time moved; find does not show those.
    EXPECT_EQ(Listing(outside), outsideBefore);
}

TEST_F(DeleteTreeTest, LinksFilesAndMissingPaths)
{
    const std::string target = m_dir / "target";
    MakeDir(target);
    ZynTest::WriteFile(target + "/file", "x");
    const std::string link = m_dir / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    Zyn::File::DeleteRecursive(P(link));
    EXPECT_FALSE(Exists(link));
    EXPECT_TRUE(Exists(target + "/file"));

    Zyn::File::DeleteRecursive(P(m_dir / "missing"));
    Zyn::File::DeleteDirectory(P(m_dir / "missing"), true);
    Zyn::File::DeleteDirectory(P(m_dir / "missing"), false);

    // A file is removed as a file.
    Zyn::File::DeleteDirectory(P(target + "/file"), true);
    EXPECT_FALSE(Exists(target + "/file"));

    // Without recursion a directory with entries stays, with owner write
    // permission given.
    MakeDir(target + "/full", 0555);
    ZynTest::WriteFile(target + "/full/entry", "x");
    ASSERT_EQ(::chmod((target + "/full").c_str(), 0555), 0);
    const auto notEmpty =
        ZynTest::ExpectYError([&] { Zyn::File::DeleteDirectory(P(target + "/full"), false); });
    EXPECT_EQ(notEmpty.code, 25u);
    EXPECT_EQ(notEmpty.mask, 510u);
    struct stat status;
    ASSERT_EQ(::lstat((target + "/full").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    Zyn::File::DeleteDirectory(P(target + "/full"), true);
    EXPECT_FALSE(Exists(target + "/full"));
    MakeDir(target + "/empty");
    Zyn::File::DeleteDirectory(P(target + "/empty"), false);
    EXPECT_FALSE(Exists(target + "/empty"));
}

TEST_F(DeleteTreeTest, EntryThatCannotBeRemovedEndsTheWalkWithItsError)
{
    // As another user, the walk meets a directory it may not change.
    const std::string tree = m_dir / "tree";
    MakeDir(tree, 0777);
    MakeDir(tree + "/owned-by-root");
    ZynTest::WriteFile(tree + "/owned-by-root/file", "x");
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0777), 0);
    const ZynTest::ChildResult child =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                return 10;
            const auto error = ZynTest::CatchYError([&] { Zyn::File::DeleteRecursive(P(tree)); });
            send(std::to_string(error.code) + " " + error.info);
            return 0;
        });
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.output, "79 " + tree + "/owned-by-root/file");
    EXPECT_TRUE(Exists(tree + "/owned-by-root/file"));
}

TEST_F(DeleteTreeTest, MountPointsBelowTheTreeAreNeverEntered)
{
    const std::string outside = m_dir / "outside";
    MakeDir(outside);
    ZynTest::WriteFile(outside + "/kept", "kept");
    const std::string tree = m_dir / "tree";
    MakeDir(tree);
    MakeDir(tree + "/tmpfs");

    const ZynTest::ChildResult child =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("zyntest", (tree + "/tmpfs").c_str(), "tmpfs", 0, nullptr) != 0)
                return 10;
            ZynTest::WriteFile(tree + "/tmpfs/inside", "x");
            auto error = ZynTest::CatchYError([&] { Zyn::File::DeleteRecursive(P(tree)); });
            send(std::to_string(error.code) + " " + std::to_string(error.mask) + " " + error.info +
                 "\n");
            if (!Exists(tree + "/tmpfs/inside"))
                return 11;
            // A bind mount lies on the same device as the tree. The first walk
            // may have removed its mount point already.
            ::mkdir((tree + "/bind").c_str(), 0755);
            if (::umount((tree + "/tmpfs").c_str()) != 0 ||
                ::mount(outside.c_str(), (tree + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 12;
            error = ZynTest::CatchYError([&] { Zyn::File::DeleteRecursive(P(tree)); });
            send(std::to_string(error.code) + " " + error.info + "\n");
            // The mount point itself is refused too.
            error = ZynTest::CatchYError([&] { Zyn::File::DeleteRecursive(P(tree + "/bind")); });
            send(std::to_string(error.code) + "\n");
            return Exists(outside + "/kept") ? 0 : 13;
        });
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.output, "58 510 Cannot remove unix mount point: " + tree + "/tmpfs\n" +
                                "58 Cannot remove unix mount point: " + tree + "/bind\n58\n");
    EXPECT_TRUE(Exists(outside + "/kept"));
}

// One walk over a tree of two directories; as soon as the walk deletes in
// one of them, the other is swapped for a link to outside. Returns whether
// the swap came before the walk reached that directory (so the parked
// directory kept all its entries).
bool SwapDuringWalk(const ZynTest::TempDir& dir, const std::string& outside, int attempt)
{
    const std::string tree = dir / ("tree" + std::to_string(attempt));
    const std::string parked = dir / ("parked" + std::to_string(attempt));
    const int filesPerDirectory = 3000;
    MakeDir(tree);
    for (const char* name : {"/one", "/two"})
    {
        MakeDir(tree + name);
        for (int i = 0; i < filesPerDirectory; ++i)
            ZynTest::WriteFile(tree + name + "/f" + std::to_string(i), "");
    }

    const int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    const int watchOne = ::inotify_add_watch(watch, (tree + "/one").c_str(), IN_DELETE);
    EXPECT_GE(::inotify_add_watch(watch, (tree + "/two").c_str(), IN_DELETE), 0);
    std::thread swapper([&] {
        alignas(struct inotify_event) char buffer[4096];
        if (::read(watch, buffer, sizeof buffer) <= 0)
            return;
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer);
        const std::string other = tree + (event->wd == watchOne ? "/two" : "/one");
        if (::rename(other.c_str(), parked.c_str()) == 0)
        {
            EXPECT_EQ(::symlink(outside.c_str(), other.c_str()), 0);
        }
    });
    const auto error = ZynTest::CatchYError([&] { Zyn::File::DeleteRecursive(P(tree)); });
    swapper.join();
    ::close(watch);

    const bool inTime = ZynTest::Lines(ZynTest::RunProgram({"ls", parked}).output).size() ==
                        static_cast<std::size_t>(filesPerDirectory);
    if (inTime)
    {
        EXPECT_FALSE(error.raised) << error.info;
        EXPECT_FALSE(Exists(tree));
    }
    return inTime;
}

TEST_F(DeleteTreeTest, DirectorySwappedForALinkDuringTheWalkLeavesTheTargetAlone)
{
    const std::string outside = m_dir / "outside";
    MakeDir(outside, 0555);
    ZynTest::WriteFile(outside + "/kept", "kept");
    const std::string outsideBefore = Listing(outside);

    // The swap races the walk: try until it lands before the walk reaches
    // the swapped directory. The link's target is never touched either way.
    bool swappedInTime = false;
    for (int attempt = 0; attempt < 5 && !swappedInTime; ++attempt)
    {
        swappedInTime = SwapDuringWalk(m_dir, outside, attempt);
        EXPECT_EQ(Listing(outside), outsideBefore);
    }
    EXPECT_TRUE(swappedInTime);
}
} // namespace
