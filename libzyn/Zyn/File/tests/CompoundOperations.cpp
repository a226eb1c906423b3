/*
 * Exercises operations that combine several file system calls: summing a directory, following a
 * chain of links, gathering the facts about a path, reading a disk's counters and undoing the
 * creation of nested directories. Expected values are either sizes the tests wrote themselves or
 * the output of Python, stat, realpath and cat for the same paths. A fixture supplies the
 * temporary directory in which the files are made; only the disk counters come from the running
 * system, and that test is skipped where the disk is absent.
 */
#include "Zyn/File/CompoundOperations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Zyn/File/Attributes.h"
#include "Zyn/File/Primitives.h"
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

// GoogleTest constructs the fixture anew for each test, so files left by one test are not seen by
// the next.
class CompoundOperationsTest : public ::testing::Test
{
protected:
    ZynTest::TempDir m_dir;
};

TEST_F(CompoundOperationsTest, DirectorySizesAndEmptiness)
{
    const std::string dir = m_dir / "dir";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    EXPECT_TRUE(Zyn::File::IsDirectoryEmpty(P(dir)));
    ZynTest::WriteFile(dir + "/ten", std::string(10, 'a'));
    ZynTest::WriteFile(dir + "/twenty", std::string(20, 'b'));
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    ZynTest::WriteFile(dir + "/sub/five", std::string(5, 'c'));
    // A link counts as a link, never as what it points at.
    ASSERT_EQ(::symlink((dir + "/twenty").c_str(), (dir + "/sub/link").c_str()), 0);

    // Without recursion only the direct files count, 10 + 20 = 30; the subdirectory itself adds
    // nothing.
    EXPECT_EQ(Zyn::File::GetDirSize(P(dir), false), 30u);
    // Recursion adds the 5 bytes in sub. Following the link there would count the twenty bytes
    // again and give 55.
    EXPECT_EQ(Zyn::File::GetDirSize(P(dir), true), 35u);
    EXPECT_FALSE(Zyn::File::IsDirectoryEmpty(P(dir)));
    // A missing path counts as empty, and so does a link to a full directory below. A true result
    // therefore does not show that a directory exists at the path.
    EXPECT_TRUE(Zyn::File::IsDirectoryEmpty(P(m_dir / "missing")));
    ASSERT_EQ(::symlink(dir.c_str(), (m_dir / "dirlink").c_str()), 0);
    EXPECT_TRUE(Zyn::File::IsDirectoryEmpty(P(m_dir / "dirlink")));
}

TEST_F(CompoundOperationsTest, LinkExistenceAndInformation)
{
    const std::string file = m_dir / "file";
    ZynTest::WriteFile(file, "x");
    ASSERT_EQ(::symlink(file.c_str(), (m_dir / "good").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "none").c_str(), (m_dir / "dangling").c_str()), 0);
    // A chain of two links, relative to good to file, which tells a single step apart from full
    // resolution.
    ASSERT_EQ(::symlink("good", (m_dir / "relative").c_str()), 0);

    EXPECT_TRUE(Zyn::File::DoesLinkedFileExist(P(file)));
    EXPECT_TRUE(Zyn::File::DoesLinkedFileExist(P(m_dir / "good")));
    EXPECT_FALSE(Zyn::File::DoesLinkedFileExist(P(m_dir / "dangling")));
    EXPECT_TRUE(Zyn::File::DoesFileExist(P(m_dir / "dangling")));
    EXPECT_FALSE(Zyn::File::DoesLinkedFileExist(P(m_dir / "missing")));

    // Marker values: for a path that is no link, or is missing, the outputs must come back
    // untouched.
    YPath target = P("unchanged");
    YPath resolved = P("unchanged");
    bool ok = false;
    EXPECT_FALSE(Zyn::File::GetSymbolicLinkInfo(P(file), target, resolved, &ok, nullptr));
    EXPECT_FALSE(
        Zyn::File::GetSymbolicLinkInfo(P(m_dir / "missing"), target, resolved, &ok, nullptr));
    EXPECT_EQ(target.AsUnixPath(), "unchanged");
    EXPECT_FALSE(ok);

    // realpath also resolves links in the temporary directory's own path. Its output ends in a
    // newline, which is why one is added in the comparison below.
    const std::string real = ZynTest::RunProgram({"realpath", file}).output;
    ASSERT_TRUE(
        Zyn::File::GetSymbolicLinkInfo(P(m_dir / "relative"), target, resolved, &ok, nullptr));
    // The target is the text stored in the first link, not made absolute, while resolved is the
    // end of the whole chain.
    EXPECT_EQ(target.AsUnixPath(), "good");
    EXPECT_EQ(resolved.AsUnixPath() + "\n", real);
    EXPECT_TRUE(ok);

    ASSERT_TRUE(
        Zyn::File::GetSymbolicLinkInfo(P(m_dir / "dangling"), target, resolved, &ok, nullptr));
    EXPECT_EQ(target.AsUnixPath(), m_dir / "none");
    // A dangling link still succeeds and names the absent file; only the flag says that nothing is
    // there.
    EXPECT_EQ(resolved.AsUnixPath(), m_dir / "none");
    EXPECT_FALSE(ok);

    // Given attributes are used as they are.
    const unsigned int plain = 0;
    // Attributes of 0 lack the link bit, so "good" is taken for no link although it is one. A
    // caller that passes attributes must have read them from the same path.
    EXPECT_FALSE(
        Zyn::File::GetSymbolicLinkInfo(P(m_dir / "good"), target, resolved, nullptr, &plain));
}

TEST_F(CompoundOperationsTest, FileInfoAgreesWithPython)
{
    const std::string dir = m_dir / "dir";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ZynTest::WriteFile(m_dir / "README", "twelve bytes");
    // The byte 0xff is not valid UTF-8, so this name checks that paths pass through as raw bytes.
    ZynTest::WriteFile(m_dir / "name\xff", "x");
    ASSERT_EQ(::symlink("README", (m_dir / "link").c_str()), 0);

    // Prints numbers only, never the path, because the name with the invalid byte could fail to
    // encode on output. Links and directories are given size 0 to match the library's rule.
    const char* const script =
        "import os,sys,stat\n"
        "for p in sys.argv[1:]:\n"
        "    s = os.lstat(p)\n"
        "    size = 0 if stat.S_ISDIR(s.st_mode) or stat.S_ISLNK(s.st_mode) else s.st_size\n"
        "    print(int(s.st_mtime), int(s.st_ctime), int(s.st_atime), size, s.st_ino, s.st_dev)\n";
    const std::vector<std::string> paths = {m_dir / "README", dir, m_dir / "link",
                                            m_dir / "name\xff"};
    const std::vector<std::string> expected =
        ZynTest::Lines(ZynTest::RunPython(script, std::string(), paths));
    ASSERT_EQ(expected.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        for (bool caseExact : {false, true})
        {
            const Zyn::File::PathInfo info = Zyn::File::GetFileInfo(P(paths[i]), caseExact);
            ASSERT_TRUE(info.exists) << paths[i];
            EXPECT_EQ(info.errorCode, 0u);
            // The fields are joined in the order the script prints them, so one string comparison
            // covers all six.
            std::ostringstream actual;
            actual << info.modificationTime << " " << info.changeTime << " " << info.accessTime
                   << " " << info.size << " " << info.inode << " " << info.volumeId;
            EXPECT_EQ(actual.str(), expected[i]) << paths[i];
            EXPECT_EQ(info.attributes, Zyn::File::GetAttributes(P(paths[i]))) << paths[i];
            // stat prints 0 where the birth time is unknown, and creationTime must then be 0 too.
            // There is no falling back to the change time, as there is in GetCTime.
            const std::string birth = ZynTest::RunProgram({"stat", "-c", "%W", paths[i]}).output;
            EXPECT_EQ(std::to_string(info.creationTime) + "\n", birth);
        }
    }

    // "ReadMe" differs from the existing README only in case and must not be found in either mode.
    // "none/x" has a missing parent and must give the same error as a plain missing name.
    for (const std::string& missing : {m_dir / "ReadMe", m_dir / "none", m_dir / "none/x"})
    {
        for (bool caseExact : {false, true})
        {
            const Zyn::File::PathInfo info = Zyn::File::GetFileInfo(P(missing), caseExact);
            EXPECT_FALSE(info.exists);
            EXPECT_EQ(info.errorCode, 66u);
            // One sum checks that the fields stay zero when nothing was found.
            EXPECT_EQ(info.inode + info.size + info.modificationTime + info.attributes, 0u);
        }
    }
}

TEST_F(CompoundOperationsTest, BlockDeviceStatsReadTheSysfsCounters)
{
    // The counters only grow (but for the requests in flight): read them
    // around our own read.
    const auto readCounters = [] {
        std::vector<unsigned long long> values;
        std::istringstream in(ZynTest::RunProgram({"cat", "/sys/block/vda/stat"}).output);
        unsigned long long value = 0;
        // Stops at eleven because newer kernels append further columns to this file.
        while (values.size() < 11 && in >> value)
            values.push_back(value);
        return values;
    };
    if (::access("/sys/block/vda/stat", R_OK) != 0)
        GTEST_SKIP() << "no /sys/block/vda";
    const std::vector<unsigned long long> before = readCounters();
    const Zyn::File::BlockDeviceStats stats = Zyn::File::GetBlockDeviceStats(P("/dev/vda"));
    const std::vector<unsigned long long> after = readCounters();
    // Both sizes are asserted before the loop below indexes the vectors up to 10.
    ASSERT_EQ(before.size(), 11u);
    ASSERT_EQ(after.size(), 11u);
    // Listed in the column order of the sysfs file, with times in milliseconds as the kernel
    // prints them, so that index i means the same counter in all three readings.
    const unsigned long long ours[] = {stats.readIos,
                                       stats.readMerges,
                                       stats.readSectors,
                                       stats.readTime.AsMilliseconds(false),
                                       stats.writeIos,
                                       stats.writeMerges,
                                       stats.writeSectors,
                                       stats.writeTime.AsMilliseconds(false),
                                       stats.inFlight,
                                       stats.ioTime.AsMilliseconds(false),
                                       stats.queueTime.AsMilliseconds(false)};
    for (std::size_t i = 0; i < 11; ++i)
    {
        // Index 8 is the number of requests in flight. It can fall as well as rise, so the two
        // outer readings do not bound it.
        if (i == 8)
            continue;
        EXPECT_LE(before[i], ours[i]) << i;
        EXPECT_LE(ours[i], after[i]) << i;
    }

    // A partition is looked up below its disk; a missing one fails as the
    // read does.
    EXPECT_EQ(ZynTest::ExpectYError([] { Zyn::File::GetBlockDeviceStats(P("/dev/vda9")); }).code,
              24u);
    EXPECT_EQ(
        ZynTest::ExpectYError([] { Zyn::File::GetBlockDeviceStats(P("/dev/nosuchdisk")); }).code,
        24u);
}
TEST_F(CompoundOperationsTest, RemoveMadeDirectoriesUndoesCreatePathAndKeepsWhatOthersFilled)
{
    const std::string kept = m_dir / "a";
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
    // The empty pass must come first, since it removes b, c and d and lets the next pass create
    // all three again. After the filled pass b and c remain, and a further CreatePath would make
    // only d.
    for (const bool filled : {false, true})
    {
        SCOPED_TRACE(filled ? "filled" : "empty");
        std::vector<YPath> made;
        // Only directories that this call creates are listed: b, c and d, but not a, which was
        // there already.
        Zyn::File::CreatePath(P(kept + "/b/c/d"), true, made);
        ASSERT_EQ(made.size(), 3u);
        if (filled)
            ZynTest::WriteFile(kept + "/b/c/other", "another's");
        Zyn::File::RemoveMadeDirectories(made);
        // The list is emptied even when some of its directories had to stay.
        EXPECT_TRUE(made.empty());
        struct stat status;
        // The directory that was there before always stays.
        EXPECT_EQ(::lstat(kept.c_str(), &status), 0);
        // The innermost directory is empty in both passes, so it goes even when its parent is
        // kept.
        EXPECT_EQ(::lstat((kept + "/b/c/d").c_str(), &status), -1);
        // A filled directory stays, and with it its parents.
        EXPECT_EQ(::lstat((kept + "/b/c").c_str(), &status) == 0, filled);
        EXPECT_EQ(::lstat((kept + "/b").c_str(), &status) == 0, filled);
    }
}

} // namespace
