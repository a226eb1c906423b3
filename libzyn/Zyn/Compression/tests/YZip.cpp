// Zip archives against unzip, zip and Python's zipfile, and hostile archives.
#include "Zyn/Compression/YZip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <thread>
#include <ctime>
#include <functional>

#include "Zyn/Crypto/YMd5Hasher.h"
#include "Zyn/Util/Util.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;
using Zyn::Compression::YZip;
using Zyn::File::YPath;

// Sets access and modification time alike, with no fraction of a second. A failed assertion
// returns only from this helper, not from the test that called it.
void SetMTime(const std::string& path, long long seconds)
{
    const struct timeval times[2] = {{static_cast<time_t>(seconds), 0},
                                     {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Seconds since 1970 of a local wall-clock time.
long long LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    // The tm structure counts years from 1900 and months from 0, so February 2015 is stored as 115
    // and 1.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime decide whether daylight saving time applies on that date.
    // Without it, summer dates could come out an hour off.
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
}

// Reads a little-endian number of up to four bytes, starting at its top byte: the bytes 41 46 give
// 0x4641. The index is unchecked, so the caller must know that the bytes exist.
unsigned int Le(const std::string& bytes, std::size_t at, unsigned int width)
{
    unsigned int value = 0;
    for (unsigned int i = width; i > 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
    return value;
}

// Gives one line for each item below the directory: relative path, type and size. Tests compare a
// listing taken before with one taken after, so a new file, directory or link shows up, but
// changed content of the same length does not.
std::string Listing(const std::string& directory)
{
    return ZynTest::RunProgram({"find", directory, "-printf", "%P %y %s\n"}).output;
}

// One entry to be written and the content it must come back with. The compress flag selects
// deflate, seen as method 8 in the archive, or plain storing, seen as method 0.
struct Source
{
    std::string name;
    std::string data;
    bool compress;
};

TEST(YZip, ArchivesPassUnzipAndZipfileAndKeepNamesSizesAndDates)
{
    ZynTest::TempDir dir;
    // The entries cover no data, a name with a directory, data that deflate cannot shrink, stored
    // data, a long run and a name outside ASCII.
    const std::vector<Source> sources = {{"empty.txt", "", true},
                                         {"logs/a.txt", "first line\nsecond line\n", true},
                                         {"random.bin", ZynTest::RandomBytes(300000, 1), true},
                                         {"stored.bin", ZynTest::RandomBytes(5000, 2), false},
                                         {"B.txt", std::string(2500000, 'b') + "end", true},
                                         {"caf\xC3\xA9.txt", "accent", false}};
    // The seconds are even on purpose: DOS times count in steps of two seconds, so an odd value
    // could not come back unchanged.
    const long long when = LocalTime(2015, 2, 1, 13, 45, 30);
    {
        // The second argument opens the archive for writing when true and for reading when false.
        // The inner scope ends the writer before other programs open the file.
        YZip zip(YPath(dir / "out.zip"), true);
        for (std::size_t i = 0; i < sources.size(); ++i)
        {
            // The files on disk are called src0, src1 and so on, so the names found in the archive
            // can only come from the second argument of Add.
            const std::string path = dir / ("src" + std::to_string(i));
            ZynTest::WriteFile(path, sources[i].data);
            SetMTime(path, when);
            zip.Add(YPath(path), YPath(sources[i].name), sources[i].compress);
        }
        zip.Finalize();
        EXPECT_EQ(zip.GetPath().AsUnixPath(), YString(dir / "out.zip"));
    }
    const ZynTest::ProgramResult tested = ZynTest::RunProgram({"unzip", "-t", dir / "out.zip"});
    EXPECT_EQ(tested.exitStatus, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos);

    const std::string report = ZynTest::RunPython(
        "import sys, zipfile, hashlib\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(z.testzip())\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.file_size, i.compress_type, '%d-%d-%d %d:%d:%d' % i.date_time,\n"
        "          hashlib.md5(z.read(i)).hexdigest())\n",
        "", {dir / "out.zip"});
    const std::vector<std::string> lines = ZynTest::Lines(report);
    // The first line is the result of testzip, which is None when every CRC matches; one line for
    // each entry follows.
    ASSERT_EQ(lines.size(), sources.size() + 1) << report;
    EXPECT_EQ(lines[0], "None");
    // The central directory is in byte order of the names; '/' became '\'.
    std::vector<std::string> expected;
    for (const Source& s : sources)
    {
        std::string name = s.name;
        std::replace(name.begin(), name.end(), '/', '\\');
        // Builds the same text that the script prints. The date has no leading zeros because the
        // script formats it with %d.
        expected.push_back(
            name + " " + std::to_string(s.data.size()) + " " + (s.compress ? "8" : "0") +
            " 2015-2-1 13:45:30 " +
            std::string(Zyn::Util::DataToHex(
                Zyn::Crypto::Md5(s.data.data(), s.data.size()).Cast<unsigned char>(), 16)));
    }
    // Sorting strings by bytes puts capitals first, so B.txt comes before caf\xC3\xA9.txt although
    // it was added earlier than only that one entry.
    std::sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i + 1], expected[i]);

    // DOS date and time in the first local header: 1 February 2015 13:45:30.
    const std::string archive = ZynTest::ReadFile(dir / "out.zip");
    // The date packs years since 1980, month and day as 35 * 512 + 2 * 32 + 1 = 17985, which is
    // 0x4641. The time packs hours, minutes and half seconds as 13 * 2048 + 45 * 32 + 15 = 28079,
    // which is 0x6DAF.
    EXPECT_EQ(Le(archive, 12, 2), 0x4641u);
    EXPECT_EQ(Le(archive, 10, 2), 0x6DAFu);

    // Read back by ourselves, with the DOS time taken as UTC.
    YZip reader(YPath(dir / "out.zip"), false);
    std::vector<std::string> names;
    reader.IterateFiles([&](const YPath& name, const YZip::FileInfo& info) {
        names.push_back(name.AsUnixPath());
        EXPECT_EQ(info.modifiedTime, 1422798330u);
    });
    EXPECT_EQ(names.size(), sources.size());
    const YZip::FileInfo empty = reader.FindEntry(YPath("empty.txt"));
    // Deflate needs two bytes even for no data, an empty final block, and the CRC-32 of nothing is
    // 0.
    EXPECT_EQ(empty.compressedSize, 2u);
    EXPECT_EQ(empty.crc, 0u);
    // Lookup goes by the name as it stands in the archive, so the form with a backslash is found
    // and the one with a slash is not. The length is 11 + 12 = 23 bytes.
    EXPECT_EQ(reader.FindEntry(YPath("logs\\a.txt")).uncompressedSize, 23u);
    const ZynTest::CaughtError missing =
        ZynTest::ExpectYError([&] { reader.FindEntry(YPath("logs/a.txt")); });
    EXPECT_EQ(missing.code, 66u);
    EXPECT_EQ(missing.info, "No such file logs/a.txt in zip archive");

    reader.ExtractAll(YPath(dir / "out"));
    for (const Source& s : sources)
    {
        // A backslash is an ordinary character in a Unix file name, so this entry comes out as a
        // single file directly in the destination and not in a subdirectory.
        std::string name = s.name;
        std::replace(name.begin(), name.end(), '/', '\\');
        EXPECT_TRUE(ZynTest::ReadFile(dir / ("out/" + name)) == s.data) << name;
    }
    // Closing gives up access to the entries' data, so extraction fails with 22, but the catalog
    // stays in memory and FindEntry still answers.
    reader.Close();
    EXPECT_EQ(
        ZynTest::CatchYError([&] { reader.ExtractFile(YPath("B.txt"), YPath(dir / "x")); }).code,
        22u);
    EXPECT_EQ(reader.FindEntry(YPath("B.txt")).method, 8u);
}

TEST(YZip, SourceThatChangesSizeLeavesNoEntry)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "kept.txt", "kept");
    {
        YZip zip(YPath(dir / "out.zip"), true);
        // Its size reads as 0, its content is not empty.
        const ZynTest::CaughtError e = ZynTest::ExpectYError(
            [&] { zip.Add(YPath("/proc/self/status"), YPath("status"), true); });
        EXPECT_EQ(e.code, 28u);
        EXPECT_EQ(e.info, "File changed in size while reading it");
        // The same writer must stay usable after a refused Add, so a good entry follows the failed
        // one before the archive is finalized.
        zip.Add(YPath(dir / "kept.txt"), YPath("kept.txt"), true);
        EXPECT_EQ(ZynTest::CatchYError([&] { zip.FindEntry(YPath("status")); }).code, 66u);
        zip.Finalize();
    }
    // An independent reader must see exactly one entry with a matching CRC, so whatever the
    // refused Add did may not disturb the offsets of the entry after it.
    EXPECT_EQ(ZynTest::RunPython("import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "print(z.testzip(), z.namelist(), z.read('kept.txt'))\n",
                                 "", {dir / "out.zip"}),
              "None ['kept.txt'] b'kept'\n");
}

TEST(YZip, EmptyArchiveAndDatesOutsideTheDosRange)
{
    ZynTest::TempDir dir;
    {
        YZip zip(YPath(dir / "empty.zip"), true);
        zip.Finalize();
    }
    // An archive without entries is just the end record: four bytes of signature and 18 zero
    // bytes, 22 in all.
    EXPECT_EQ(ZynTest::ReadFile(dir / "empty.zip"),
              std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // The reader does not take such an archive as an empty one: it expects room for a central
    // directory and refuses the file when opening it.
    const ZynTest::CaughtError tooShort =
        ZynTest::ExpectYError([&] { YZip(YPath(dir / "empty.zip"), false); });
    EXPECT_EQ(tooShort.code, 131u);
    EXPECT_EQ(tooShort.info, "Size is smaller then CentralDir");

    ZynTest::WriteFile(dir / "old", "x");
    // DOS dates hold the year as seven bits counted from 1980, so they reach from 1980 to 2107.
    // The writer moves 1975 up to the first year and 2150 down to the last instead of failing.
    SetMTime(dir / "old", LocalTime(1975, 6, 1, 12, 0, 0));
    ZynTest::WriteFile(dir / "late", "y");
    SetMTime(dir / "late", LocalTime(2150, 6, 1, 12, 0, 0));
    {
        YZip zip(YPath(dir / "dates.zip"), true);
        zip.Add(YPath(dir / "old"), YPath("old"), false);
        zip.Add(YPath(dir / "late"), YPath("late"), false);
        zip.Finalize();
    }
    const std::string dates = ZynTest::RunPython(
        "import sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.date_time[0])\n",
        "", {dir / "dates.zip"});
    // The order is that of the names, not that of the Add calls, so late comes before old.
    EXPECT_EQ(dates, "late 2107\nold 1980\n");
}

TEST(YZip, ReadsArchivesOfZipAndZipfile)
{
    ZynTest::TempDir dir;
    ZynTest::RunProgram({"mkdir", "-p", dir / "tree/sub"});
    // Random bytes followed by a long run make one entry hold both data that deflate cannot shrink
    // and data that shrinks to almost nothing.
    const std::string big = ZynTest::RandomBytes(1500000, 7) + std::string(1000000, 'q');
    ZynTest::WriteFile(dir / "tree/sub/big.bin", big);
    ZynTest::WriteFile(dir / "tree/small.txt", "small\n");
    // Streamed to standard output (data descriptors), then given a comment.
    // zip drops the leading "/" of the names.
    const ZynTest::ProgramResult streamed =
        ZynTest::RunProgram({"zip", "-q", "-r", "-", dir / "tree"});
    ASSERT_EQ(streamed.exitStatus, 0);
    // This is the signature of a data descriptor. Without the check, a zip program that wrote the
    // sizes into the local headers would leave the descriptor case untested.
    ASSERT_NE(streamed.output.find(std::string("PK\x07\x08", 4)), std::string::npos);
    ZynTest::WriteFile(dir / "streamed.zip", streamed.output);
    // With -z, zip reads the comment from standard input and puts it after the end record, so the
    // reader cannot expect that record in the last 22 bytes of the file.
    ASSERT_EQ(
        ZynTest::RunProgram({"zip", "-q", "-z", dir / "streamed.zip"}, "a comment\n").exitStatus,
        0);

    {
        YZip zip(YPath(dir / "streamed.zip"), false);
        zip.ExtractAll(YPath(dir / "a"));
    }
    // The names in the archive are the full path of the tree without its leading slash, so
    // extraction rebuilds that whole path below the destination.
    const std::string extracted = dir / "a" + dir.Path() + "/tree";
    EXPECT_TRUE(ZynTest::ReadFile(extracted + "/sub/big.bin") == big);
    EXPECT_EQ(ZynTest::ReadFile(extracted + "/small.txt"), "small\n");

    ZynTest::RunPython("import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.writestr('dir/', '')\n"
                       "    z.writestr('dir/deflated.txt', 'x' * 100000, zipfile.ZIP_DEFLATED)\n"
                       "    z.writestr('stored.txt', 'stored', zipfile.ZIP_STORED)\n"
                       "    z.writestr('\\u00e9t\\u00e9.txt', 'summer', zipfile.ZIP_DEFLATED)\n",
                       "", {dir / "py.zip"});
    YZip zip(YPath(dir / "py.zip"), false);
    zip.ExtractAll(YPath(dir / "b"));
    EXPECT_EQ(ZynTest::ReadFile(dir / "b/dir/deflated.txt"), std::string(100000, 'x'));
    EXPECT_EQ(ZynTest::ReadFile(dir / "b/stored.txt"), "stored");
    EXPECT_EQ(ZynTest::ReadFile(dir / "b/\xC3\xA9t\xC3\xA9.txt"), "summer");
    // The entry was written as dir/ but is looked up without the slash. Bit 0x10 is the DOS
    // attribute of a directory.
    EXPECT_NE(zip.FindEntry(YPath("dir")).attributes & 0x10u, 0u);
}

TEST(YZip, ReadsZip64EndRecords)
{
    ZynTest::TempDir dir;
    // A zipfile archive whose end record defers to ZIP64 records, as archives
    // with more than 65535 entries or beyond 4 GiB have them.
    ZynTest::RunPython("import sys, struct, zipfile\n"
                       "p = sys.argv[1]\n"
                       "with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    z.writestr('first', 'alpha' * 1000)\n"
                       "    z.writestr('last', 'data')\n"
                       "b = open(p, 'rb').read()\n"
                       "e = b.rfind(b'PK\\x05\\x06')\n"
                       "s, d, c, n1, n2, size, off, l = struct.unpack('<IHHHHIIH', b[e:e + 22])\n"
                       "z64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, n1, n2,\n"
                       "                  size, off)\n"
                       "loc = struct.pack('<IIQI', 0x07064b50, 0, e, 1)\n"
                       "end = struct.pack('<IHHHHIIH', s, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,\n"
                       "                  0xFFFFFFFF, 0)\n"
                       "open(p, 'wb').write(b[:e] + z64 + loc + end)\n",
                       "", {dir / "zip64.zip"});
    // The ZIP64 record takes the place of the old end record, which is why its locator points to
    // that offset, and the new end record holds only all-ones values. The unzip run shows that the
    // patched archive is valid before our reader is tried on it.
    ASSERT_EQ(ZynTest::RunProgram({"unzip", "-tq", dir / "zip64.zip"}).exitStatus, 0);
    YZip zip(YPath(dir / "zip64.zip"), false);
    unsigned int count = 0;
    zip.IterateFiles([&](const YPath&, const YZip::FileInfo&) { ++count; });
    // The count has to come from the ZIP64 record, as the ordinary end record says 0xFFFF.
    EXPECT_EQ(count, 2u);
    // An empty callback raises what calling it would.
    EXPECT_EQ(ZynTest::ExpectYError([&] { zip.IterateFiles(YZip::Callback()); }).code, 111u);
    zip.ExtractAll(YPath(dir / "out"));
    EXPECT_EQ(ZynTest::ReadFile(dir / "out/last"), "data");
    EXPECT_EQ(ZynTest::ReadFile(dir / "out/first").size(), 5000u);
}

// An archive beyond every 32-bit limit: a stored entry of more than 4 GiB,
// then more than 65,535 entries whose local headers lie beyond 4 GiB. Runs of
// zeros of a stored entry are left as holes of the archive, so it takes little
// disk; unzip and zipfile read it whole and check every CRC.
TEST(YZip, Zip64ArchiveBeyondFourGibibytesAndSixtyFiveThousandEntries)
{
    ZynTest::TempDir dir;
    // This comes to 4296015889 bytes, above the 4294967295 that a 32-bit size field can hold. The
    // odd 17 keeps the length off any block boundary.
    const unsigned long long bigSize = (4ull << 30) + (1ull << 20) + 17;
    const std::string big = dir / "big";
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        // Writing at far offsets leaves holes between the pieces, so the source takes little disk
        // too. The middle piece lies beyond 2 GiB, where a signed 32-bit offset would already
        // fail.
        ASSERT_EQ(::pwrite(fd, "middle", 6, 3ll << 30), 6);
        // The last four bytes also fix the file's length at exactly bigSize.
        ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(bigSize - 4)), 4);
        ::close(fd);
    }
    ZynTest::WriteFile(dir / "small", "a small entry\n");
    const unsigned int entries = 70000;
    {
        YZip zip(YPath(dir / "large.zip"), true);
        // The big entry has to go in first: its data then pushes the local header of each later
        // entry beyond 4 GiB.
        zip.Add(YPath(big), YPath("big"), false);
        for (unsigned int i = 0; i < entries; ++i)
        {
            char name[32];
            std::snprintf(name, sizeof name, "n%05u", i);
            // Every thousandth entry is deflated and the others are stored, so both methods occur
            // at offsets beyond 4 GiB.
            zip.Add(YPath(dir / "small"), YPath(name), i % 1000 == 0);
        }
        zip.Finalize();
    }
    struct stat archive;
    ASSERT_EQ(::stat((dir / "large.zip").c_str(), &archive), 0);
    EXPECT_GT(static_cast<unsigned long long>(archive.st_size), bigSize);
    // Holes where the big entry's zeros are.
    EXPECT_LT(static_cast<unsigned long long>(archive.st_blocks) * 512, 256ull << 20);

    const ZynTest::ProgramResult tested = ZynTest::RunProgram({"unzip", "-tq", dir / "large.zip"});
    EXPECT_EQ(tested.exitStatus, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
    const std::string checked = ZynTest::RunPython(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1]) as z:\n"
        "    infos = z.infolist()\n"
        "    bad = z.testzip()\n"
        "    big = z.getinfo('big')\n"
        "    last = z.getinfo('n69999')\n"
        "    with z.open(big) as f:\n"
        "        head = f.read(4)\n"
        "    print(len(infos), bad, big.file_size, big.compress_size, head.decode(),\n"
        "          last.header_offset > 2**32, z.read('n69999').decode(), end='')\n",
        "", {dir / "large.zip"});
    // The big entry is stored, so its compressed size equals its size and the same number is
    // expected twice.
    EXPECT_EQ(checked, std::to_string(entries + 1) + " None " + std::to_string(bigSize) + " " +
                           std::to_string(bigSize) + " head True a small entry\n");

    // Read back here too: the catalog, and entries stored beyond 4 GiB.
    YZip zip(YPath(dir / "large.zip"), false);
    unsigned int count = 0;
    zip.IterateFiles([&](const YPath&, const YZip::FileInfo&) { ++count; });
    EXPECT_EQ(count, entries + 1);
    const YZip::FileInfo info = zip.FindEntry(YPath("big"));
    EXPECT_EQ(info.uncompressedSize, bigSize);
    EXPECT_EQ(info.compressedSize, bigSize);
    const YZip::FileInfo last = zip.FindEntry(YPath("n69999"));
    EXPECT_GT(last.localHeaderOffset, 1ull << 32);
    // The first of these two is stored and the second deflated, as 69000 is a multiple of 1000 and
    // 69999 is not.
    zip.ExtractFile(YPath("n69999"), YPath(dir / "out"));
    zip.ExtractFile(YPath("n69000"), YPath(dir / "out"));
    EXPECT_EQ(ZynTest::ReadFile(dir / "out/n69999"), "a small entry\n");
    EXPECT_EQ(ZynTest::ReadFile(dir / "out/n69000"), "a small entry\n");
}

TEST(YZip, NamesThatLeaveTheDestinationAreRefused)
{
    ZynTest::TempDir dir;
    // The names climb at the start, in the middle and at the end, with slashes and with
    // backslashes, or begin at a root or a drive letter.
    const char* const names[] = {"../evil",         "/abs/evil", "a/../../evil", "..\\evil",
                                 "a\\..\\..\\evil", "\\evil",    "C:evil",       "sub/.."};
    // The file name is set after the ZipInfo is made, so each name reaches the archive exactly as
    // given.
    std::string script = "import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                         "    for n in sys.argv[2:]:\n"
                         "        i = zipfile.ZipInfo('x'); i.filename = n\n"
                         "        z.writestr(i, 'evil')\n";
    std::vector<std::string> args = {dir / "evil.zip"};
    args.insert(args.end(), std::begin(names), std::end(names));
    ZynTest::RunPython(script, "", args);
    // The destination lies two levels down, so a name that climbed out by one step would land in
    // the temporary directory, where the listing sees it. The subdirectory exists so that sub/..
    // could resolve.
    ZynTest::RunProgram({"mkdir", "-p", dir / "dest/a/sub"});
    const std::string before = Listing(dir.Path());

    YZip zip(YPath(dir / "evil.zip"), false);
    unsigned int refused = 0;
    zip.IterateFiles([&](const YPath& name, const YZip::FileInfo& info) {
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { zip.ExtractEntry(name, info, YPath(dir / "dest/a")); });
        EXPECT_EQ(e.code, 130u) << name.AsUnixPath();
        refused += e.raised ? 1 : 0;
    });
    // Counting the refusals shows that the callback ran for each name; a loop over no entries
    // would otherwise pass unnoticed.
    EXPECT_EQ(refused, sizeof names / sizeof *names);
    // The listing covers the destination as well, so a refused entry may not even leave an empty
    // file or directory behind.
    EXPECT_EQ(Listing(dir.Path()), before);
}

TEST(YZip, SymbolicLinksInTheDestinationAreNeverFollowed)
{
    ZynTest::TempDir dir;
    ZynTest::RunProgram({"mkdir", "-p", dir / "outside", dir / "dest"});
    ZynTest::WriteFile(dir / "outside/victim", "keep me");
    // Two places for a link are tried: here it is a directory on the way to the file, and in the
    // next line it is the file itself.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "dest/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside/victim").c_str(), (dir / "dest/victim").c_str()), 0);
    ZynTest::RunPython("import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.writestr('linkdir/planted', 'evil')\n"
                       "    z.writestr('victim', 'evil')\n",
                       "", {dir / "links.zip"});
    const std::string before = Listing(dir / "outside");
    YZip zip(YPath(dir / "links.zip"), false);
    for (const char* name : {"linkdir/planted", "victim"})
    {
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { zip.ExtractFile(YPath(name), YPath(dir / "dest")); });
        EXPECT_EQ(e.code, 79u) << name;
    }
    EXPECT_EQ(Listing(dir / "outside"), before);
    EXPECT_EQ(ZynTest::ReadFile(dir / "outside/victim"), "keep me");
}

// A second thread keeps swapping a directory on the way for a symbolic link
// to a directory outside: nothing may ever be written there.
TEST(YZip, ExtractionStaysInsideWhileALinkIsSwappedIn)
{
    ZynTest::TempDir dir;
    ZynTest::RunProgram({"mkdir", "-p", dir / "outside", dir / "dest"});
    // All 2000 entries pass through the directory that is being swapped, which gives the two
    // threads many chances to collide.
    ZynTest::RunPython("import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    for i in range(2000):\n"
                       "        z.writestr('d/e/f%d' % i, 'x')\n",
                       "", {dir / "many.zip"});
    const std::string way = dir / "dest/d";
    const std::string aside = dir / "dest/aside";
    const std::string outside = dir / "outside";
    std::atomic<bool> stop(false);
    // The directory e must exist outside as well, otherwise a followed link would fail for lack of
    // it and hide the mistake. It is made before the listing is taken, so it does not count as a
    // change.
    ZynTest::RunProgram({"mkdir", "-p", dir / "outside/e"});
    const std::string before = Listing(outside);
    std::thread swapper([&] {
        while (!stop)
        {
            // One round moves the real directory aside, puts the link in its place, then takes the
            // link away and moves the directory back. Until extraction has created the directory,
            // the rename fails and the thread just tries again.
            if (::rename(way.c_str(), aside.c_str()) == 0)
            {
                if (::symlink(outside.c_str(), way.c_str()) == 0)
                {
                    // Yielding while the link is in place gives the extracting thread a chance to
                    // run into it.
                    std::this_thread::yield();
                    ::unlink(way.c_str());
                }
                ::rename(aside.c_str(), way.c_str());
            }
            std::this_thread::yield();
        }
    });
    YZip zip(YPath(dir / "many.zip"), false);
    unsigned int written = 0;
    zip.IterateFiles([&](const YPath& name, const YZip::FileInfo& info) {
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { zip.ExtractEntry(name, info, YPath(dir / "dest")); });
        // Refusals (a link in the way, a directory gone meanwhile) are fine.
        if (!e.raised)
            ++written;
    });
    stop = true;
    // The swapper uses local variables by reference and may still be changing paths, so it has to
    // end before the listing is compared and the variables go away.
    swapper.join();
    EXPECT_EQ(Listing(outside), before) << "written outside";
    // Without this the test would also pass if each single entry had been refused.
    EXPECT_GT(written, 0u);
}

// An entry that inflates a thousand-fold comes out whole; the inflater keeps
// one piece of output at a time.
TEST(YZip, HighlyCompressedEntryExtractsWhole)
{
    ZynTest::TempDir dir;
    ZynTest::RunPython("import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    z.writestr('zeros', bytes(64 << 20))\n",
                       "", {dir / "zeros.zip"});
    YZip zip(YPath(dir / "zeros.zip"), false);
    zip.ExtractAll(YPath(dir / "out"));
    struct stat st = {};
    ASSERT_EQ(::stat((dir / "out/zeros").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    // The limit is needed because /dev/zero never ends. It also means that cmp would not notice
    // extra bytes, which the size check above covers.
    EXPECT_EQ(
        ZynTest::RunProgram({"cmp", "-n", std::to_string(64 << 20), dir / "out/zeros", "/dev/zero"})
            .exitStatus,
        0);
}

TEST(YZip, DamagedArchivesRaiseAndNeverHang)
{
    ZynTest::TempDir dir;
    ZynTest::RunPython("import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    z.writestr('a.txt', 'alpha ' * 20000)\n"
                       "    z.writestr('b.bin', bytes(range(256)) * 400)\n",
                       "", {dir / "good.zip"});
    const std::string good = ZynTest::ReadFile(dir / "good.zip");

    // Cut anywhere: the catalog cannot be found, or an entry's data ends early.
    for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 60)
    {
        // The first cut leaves an empty file and the later ones are spread evenly, about sixty in
        // all. The end record is the last thing in the archive, so each cut damages at least that.
        ZynTest::WriteFile(dir / "cut.zip", good.substr(0, cut));
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&] {
            YZip zip(YPath(dir / "cut.zip"), false);
            zip.ExtractAll(YPath(dir / "cut"));
        });
        EXPECT_TRUE(e.code == 28u || e.code == 130u || e.code == 131u) << cut << " " << e.code;
    }
    // An entry said to be longer than the archive: reading stops at its end.
    const std::size_t firstCentral = good.find(std::string("PK\x01\x02", 4));
    std::string overlong = good;
    // Offset 20 of a central header is the compressed size, low byte first. The four bytes give
    // 0x0FFFFFFF, about 256 MiB, far more than the archive holds.
    overlong[firstCentral + 20] = overlong[firstCentral + 21] = overlong[firstCentral + 22] =
        static_cast<char>(0xFF);
    overlong[firstCentral + 23] = 0x0F;
    ZynTest::WriteFile(dir / "overlong.zip", overlong);
    {
        YZip zip(YPath(dir / "overlong.zip"), false);
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { zip.ExtractFile(YPath("a.txt"), YPath(dir / "o")); });
        EXPECT_EQ(e.code, 28u);
    }

    // A flipped data byte: the CRC or the inflater notices.
    std::string flipped = good;
    // One bit changes but no length does, so the archive still opens and the damage shows only
    // when the entry is extracted.
    flipped[200] ^= 0x20;
    ZynTest::WriteFile(dir / "flipped.zip", flipped);
    {
        YZip zip(YPath(dir / "flipped.zip"), false);
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { zip.ExtractFile(YPath("a.txt"), YPath(dir / "f")); });
        EXPECT_TRUE(e.code == 133u || e.code == 134u) << e.code;
    }

    // A declared size smaller than the data inflates to: refused as a bomb.
    const std::size_t central = good.find(std::string("PK\x01\x02", 4));
    std::string bomb = good;
    // Offset 24 of a central header is the uncompressed size. It now says 10, while the data
    // inflates to 6 * 20000 = 120000 bytes.
    bomb[central + 24] = 10;
    bomb[central + 25] = bomb[central + 26] = bomb[central + 27] = 0;
    ZynTest::WriteFile(dir / "bomb.zip", bomb);
    {
        YZip zip(YPath(dir / "bomb.zip"), false);
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { zip.ExtractFile(YPath("a.txt"), YPath(dir / "bomb")); });
        EXPECT_EQ(e.code, 136u);
        // The limit has to hold while inflating: no more than the announced 10 bytes may have
        // reached the file when the error is raised.
        EXPECT_LE(ZynTest::ReadFile(dir / "bomb/a.txt").size(), 10u);
    }

    // A month out of range.
    std::string badDate = good;
    // Month 13 of 2015, day 1.
    badDate[central + 14] = static_cast<char>(0xA1);
    // Together the bytes give the date 0x47A1: 35 years after 1980, month 13, day 1.
    badDate[central + 15] = 0x47;
    ZynTest::WriteFile(dir / "date.zip", badDate);
    // Dates are checked while the catalog is read, so the constructor raises and no entry has to
    // be extracted.
    EXPECT_EQ(ZynTest::CatchYError([&] { YZip(YPath(dir / "date.zip"), false); }).code, 130u);
}

} // namespace
