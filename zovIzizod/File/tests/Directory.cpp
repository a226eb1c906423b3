/*
 * Checks, against real entries in a temporary directory, that the existence test for directories
 * answers true for a path that is itself a directory and false for a link that leads to one.
 */
#include "zovIzizod/File/Directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ZynTest/TempDir.h"

namespace
{
using Backup::File::DoesDirExist;
using Zyn::File::YPath;

TEST(DoesDirExist, OnlyADirectoryItself)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
    ZynTest::WriteFile(dir / "f", "x");
    // The target text is relative, so it resolves beside the link to the real d; a check that
    // followed links would answer true here.
    ASSERT_EQ(::symlink("d", (dir / "link-to-d").c_str()), 0);
    ASSERT_EQ(::symlink("gone", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const struct
    {
        std::string path;
        bool expected;
    } cases[] = {
        {dir.Path(), true},
        {dir / "d", true},
        {dir / "d/", true},
        {dir / "f", false},
        {dir / "link-to-d", false},
        {dir / "dangling", false},
        {dir / "fifo", false},
        {dir / "missing", false},
        {dir / "f/below", false},
        {"/", true},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DoesDirExist(YPath(c.path)), c.expected) << c.path;
}

} // namespace
