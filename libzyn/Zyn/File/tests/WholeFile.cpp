// The whole-file reader and writer: what it refuses to touch at a name
// (leaving it exactly as it was), its limits, and a rewrite in place.
#include "Zyn/File/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/OverlayMachine.h"
#include "ZynTest/TempDir.h"

namespace
{
using Zyn::YString;
using Zyn::File::ReadWholeFile;
using Zyn::File::WriteWholeFile;
using Zyn::File::YPath;
using Zyn::File::YWholeFile;

YPath P(const std::string& text)
{
    return YPath(YString(text));
}

// chmod sets the exact mode, which the umask would otherwise cut down when the file is created. An
// existing file is truncated and keeps its inode. The function returns void because ASSERT_EQ
// needs that.
void Put(const std::string& path, const std::string& bytes, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A file that cannot be opened gives an empty string, so a comparison with "" does not prove that
// it exists.
std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The entry at the name and, for a link, its target's, with inode numbers:
// "unchanged" means this line is the same.
std::string State(const std::string& path)
{
    // The lstat part describes the entry itself and the stat part what it leads to. A dangling
    // link therefore has no target part, and for a regular file both parts show the same inode.
    // Times are not added here; a rewrite with the same length has to be caught by comparing
    // contents.
    struct stat status;
    std::string text = ZynTest::DescribeEntry(path);
    if (::lstat(path.c_str(), &status) == 0)
        text +=
            " ino=" + std::to_string(status.st_ino) + " links=" + std::to_string(status.st_nlink);
    if (::stat(path.c_str(), &status) == 0)
        text += " | target " + std::to_string(status.st_ino) + " " + std::to_string(status.st_size);
    return text;
}

TEST(WholeFile, WhatStandsAtTheNameDecidesAndARefusalChangesNothing)
{
    ZynTest::TempDir dir;
    const std::string other = dir / "other file";
    Put(other, "the link's target", 0644);
    // Each case has a function that builds the entry at the path it is given. Refused cases leave
    // modeAfter at 0, as it is read only for accepted ones. The functions run inside the loop,
    // after the file called other has been made.
    const struct
    {
        const char* name;
        std::function<void(const std::string&)> make;
        bool accepted;
        // The mode after a write that was accepted.
        unsigned int modeAfter = 0;
    } cases[] = {
        {"regular", [](const std::string& p) { Put(p, "old", 0600); }, true, 0600},
        {"regular read-only", [](const std::string& p) { Put(p, "old", 0444); }, true, 0444},
        {"missing", [](const std::string&) {}, true, 0644},
        {"link to a file", [&](const std::string& p) { ::symlink(other.c_str(), p.c_str()); },
         false},
        {"link to the null device", [](const std::string& p) { ::symlink("/dev/null", p.c_str()); },
         false},
        {"dangling link", [](const std::string& p) { ::symlink("nowhere", p.c_str()); }, false},
        {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, false},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, false},
        {"hard-linked file",
         [&](const std::string& p) {
             // The second name raises the link count to 2, so a write through this name would also
             // change the file under the other one.
             Put(p, "old", 0644);
             ::link(p.c_str(), (p + ".second").c_str());
         },
         false},
        {"another user's file",
         [](const std::string& p) {
             Put(p, "old", 0644);
             // Giving a file to another user needs privilege. When it fails, the ASSERT leaves
             // only this lambda; the loop goes on, though the test is already marked as failed.
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         false},
        {"group-writable", [](const std::string& p) { Put(p, "old", 0664); }, false},
        {"world-writable", [](const std::string& p) { Put(p, "old", 0646); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        c.make(path);
        // Both states are taken before the read and the write, so a side effect of either one
        // shows up in the comparison below.
        const std::string before = State(path);
        const std::string otherBefore = State(other);
        const bool existed = before != "absent";
        // Zeroed because lstat fails for the missing case. The inode is then 0, and it is compared
        // only if the file existed.
        struct stat first = {};
        ::lstat(path.c_str(), &first);
        const ino_t inodeBefore = first.st_ino;

        // Filled beforehand so that the missing case shows that the reader empties the string when
        // it returns false.
        std::string bytes = "left alone";
        // The read comes before the write, which would create the missing file. The FIFO has
        // nothing open at its other end, so an open that waited for a partner would hang here.
        const auto read =
            ZynTest::CatchYError([&] { EXPECT_EQ(ReadWholeFile(P(path), bytes), existed); });
        // The explicit length of 8 keeps the NUL and the text after it; made from the literal
        // alone, the string would end after "new".
        const auto written =
            ZynTest::CatchYError([&] { WriteWholeFile(P(path), std::string("new\0text", 8)); });
        if (c.accepted)
        {
            EXPECT_FALSE(read.raised) << read.info;
            EXPECT_EQ(bytes, existed ? "old" : "");
            EXPECT_FALSE(written.raised) << written.info;
            EXPECT_EQ(Contents(path), std::string("new\0text", 8));
            struct stat status;
            ASSERT_EQ(::lstat(path.c_str(), &status), 0);
            // In place: the file of before, its mode kept; a new one 0644.
            if (existed)
            {
                // The same inode shows that the file was rewritten and not replaced by a new one
                // renamed over it.
                EXPECT_EQ(status.st_ino, inodeBefore);
            }
            EXPECT_EQ(status.st_mode & 07777, c.modeAfter);
        }
        else
        {
            // Reader and writer must refuse alike: the same code, and a message that contains the
            // path.
            for (const auto* error : {&read, &written})
            {
                EXPECT_EQ(error->code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM))
                    << error->info;
                EXPECT_NE(error->info.find(path), std::string::npos) << error->info;
            }
            EXPECT_EQ(State(path), before);
            EXPECT_EQ(State(other), otherBefore);
            // Needed beside the state, which would look the same if the target were overwritten
            // with text of equal length.
            EXPECT_EQ(Contents(other), "the link's target");
        }
    }
}

TEST(WholeFile, TheDirectoryMustBeOneOthersCannotChange)
{
    ZynTest::TempDir dir;
    // An owner of 0 in this table stands for the user running the test, as the chown below shows;
    // 65534 is used as it is. The shared directory passes with the sticky bit because there only
    // an entry's owner, the directory's owner or root may rename or remove the entry.
    const struct
    {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool accepted;
    } cases[] = {
        {"private", 0700, 0, true},
        {"sticky and shared", 01777, 0, true},
        {"shared", 0777, 0, false},
        {"group-writable", 0775, 0, false},
        {"another user's", 0755, 65534, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string sub = dir / c.name;
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(::chown(sub.c_str(), c.owner == 0 ? ::geteuid() : c.owner, 0), 0);
        // Set by chmod because the mode given to mkdir is cut by the umask, which could turn 0777
        // into 0755 and change what the case tests.
        ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
        const auto written = ZynTest::CatchYError([&] { WriteWholeFile(P(sub + "/f"), "x"); });
        if (c.accepted)
        {
            EXPECT_FALSE(written.raised) << written.info;
            EXPECT_EQ(Contents(sub + "/f"), "x");
        }
        else
        {
            EXPECT_EQ(written.code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
            // A refusal must come before the file is created, not after.
            EXPECT_EQ(State(sub + "/f"), "absent");
        }
    }
}

TEST(WholeFile, LimitsHoldBeforeAnythingChangesAndBytesComeBackWhole)
{
    ZynTest::TempDir dir;
    const std::string path = dir / "f";
    // NUL bytes anywhere, at the end too, come back as written.
    const std::string binary("\0a\0\0b\n\0\0", 8);
    WriteWholeFile(P(path), binary);
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(P(path), bytes));
    EXPECT_EQ(bytes, binary);

    // A write past the limit: nothing changes, nor is a missing file made.
    const std::string before = State(path);
    // 11 bytes against a limit of 10. The state includes inode and size, so truncating the file
    // before checking the limit would be noticed.
    EXPECT_EQ(
        ZynTest::CatchYError([&] { WriteWholeFile(P(path), std::string(11, 'x'), 0644, 10); }).code,
        static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
    EXPECT_EQ(State(path), before);
    EXPECT_EQ(ZynTest::CatchYError([&] {
                  WriteWholeFile(P(dir / "new"), std::string(11, 'x'), 0644, 10);
              }).code,
              static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
    EXPECT_EQ(State(dir / "new"), "absent");
    // Exactly at the limit is fine; one byte past it is not read.
    WriteWholeFile(P(path), std::string(10, 'y'), 0644, 10);
    EXPECT_TRUE(ReadWholeFile(P(path), bytes, 10));
    EXPECT_EQ(bytes, std::string(10, 'y'));
    Put(path, std::string(11, 'z'), 0600);
    bytes = "kept";
    EXPECT_EQ(ZynTest::CatchYError([&] { ReadWholeFile(P(path), bytes, 10); }).code,
              static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));

    // A rewrite shrinks and grows the same file.
    const YWholeFile file(P(path), YWholeFile::ReadWrite);
    // Rewrite is handed the content just read together with the new content. The file goes from 11
    // bytes to 5 and then to 100000 through one open object, so the old tail must be cut off when
    // it shrinks.
    file.Rewrite(file.Read(), "short");
    EXPECT_EQ(Contents(path), "short");
    file.Rewrite(file.Read(), std::string(100000, 'g'));
    EXPECT_EQ(Contents(path), std::string(100000, 'g'));
    EXPECT_EQ(file.Read().size(), 100000u);
    // A missing file to read only is an error naming it, not a new file.
    const auto missing =
        ZynTest::CatchYError([&] { YWholeFile(P(dir / "none"), YWholeFile::ReadWrite); });
    // Opening a missing file this way raises the errno kind of error, unlike ReadWholeFile, which
    // returns false for a missing name.
    EXPECT_EQ(missing.type, Zyn::Exception::EXCEPTION_TYPE_ERRNO);
    EXPECT_NE(missing.info.find(dir / "none"), std::string::npos);
    EXPECT_EQ(State(dir / "none"), "absent");
}

// A second thread swaps the name, again and again, with a link to a file that
// is not to be touched: each write lands in the file of ours, wherever it
// stands by then, or is refused with 58; the other file never changes.
TEST(WholeFile, ANameSwappedWithALinkMeanwhileNeverLeadsToTheLinksTarget)
{
    ZynTest::TempDir dir;
    const std::string victim = dir / "victim";
    const std::string path = dir / "f";
    const std::string link = dir / "link";
    Put(victim, "victim", 0600);
    Put(path, "start", 0600);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one atomic step, so f is at each moment either the
    // file or the link and is never missing. Until the join below nothing may leave the test
    // early: destroying a thread that is still joinable ends the process, which is why the loop
    // uses EXPECT and not ASSERT.
    std::thread swapper([&] {
        while (!stop.load())
            ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    unsigned int written = 0;
    for (int round = 0; round < 3000; ++round)
    {
        // If the name were checked first and opened by name afterwards, a swap in between would
        // send the text into victim. The many rounds are there to hit that gap.
        const auto error = ZynTest::CatchYError(
            [&] { WriteWholeFile(P(path), "round " + std::to_string(round), 0600); });
        if (error.raised)
        {
            EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM))
                << error.summary;
        }
        else
        {
            ++written;
        }
    }
    // Must come before the join, as the swapping thread ends only when it sees the flag.
    stop = true;
    swapper.join();
    EXPECT_EQ(Contents(victim), "victim");
    // Without this the test would also pass if each write were refused, and so would say nothing
    // about accepted ones.
    EXPECT_GT(written, 0u);
}

} // namespace
