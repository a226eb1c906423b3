/*
 * Exercises the open-file object: its position, reads and writes, copying, opening and locking,
 * times and attributes, and the closing of its descriptor. Calls without an offset argument use
 * and move the object's position, while those given an offset leave it alone, and much of the
 * checking rests on that difference. Contents are mostly read back through a second object on the
 * same path. Cases about permissions run as an unprivileged user, because root is not held back by
 * mode bits.
 */
#include "Zyn/File/YFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;
using Zyn::File::YFile;
using Zyn::File::YPath;

YPath P(const std::string& text)
{
    return YPath(YString(text));
}

// Opens the path anew, so it can be used while a writer is still open and does not disturb that
// writer's position. An empty file returns early, without asking for a read of zero bytes.
std::string Content(const YPath& path)
{
    YFile file(path, Zyn::File::OPEN_READ);
    const unsigned long long length = file.GetLength();
    if (length == 0)
        return std::string();
    const auto data = file.ReadData<unsigned char>(0, static_cast<unsigned long>(length));
    return std::string(data.Cast<char>(), static_cast<std::size_t>(data.Size()));
}

TEST(YFileTest, OffsetsFollowTheSequentialForms)
{
    ZynTest::TempDir dir;
    YFile file;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ZynTest::ExpectYError([&] { file.GetOffset(); }).code, Zyn::ZYNERR_INVALID_PARAM);
    // Setting the position of a closed object is accepted, though reading it is an error. The 5 is
    // not carried over: after Create the position is 0.
    file.SetOffset(5);

    file.Create(P(dir / "f"));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetOffset(), 0u);
    EXPECT_EQ(file.GetFlags(), 0x863u);
    EXPECT_EQ(file.Write(10, "0123456789"), 10u);
    EXPECT_EQ(file.GetOffset(), 10u);
    EXPECT_EQ(file.Write(YString("ab")), 2u);
    EXPECT_EQ(file.GetOffset(), 12u);
    // The position was 12 and cannot stay past the new end, so it is pulled back to 4. Growing the
    // file later leaves it at 10.
    file.SetLength(4);
    EXPECT_EQ(file.GetOffset(), 4u);
    file.SetOffset(10);
    file.SetLength(20);
    EXPECT_EQ(file.GetOffset(), 10u);
    EXPECT_EQ(file.GetLength(), 20u);
    file.SetLength(6);

    char buffer[16] = {};
    file.SetOffset(0);
    // ReadEx takes what is there: 100 are asked for and 6 come back. The first four bytes survived
    // the cut to 4, and the two zeros come from growing the file again.
    EXPECT_EQ(file.ReadEx(100, buffer), 6u);
    EXPECT_EQ(file.GetOffset(), 6u);
    EXPECT_EQ(std::string(buffer, 6), std::string("0123\0\0", 6));

    // Read insists on the full count and raises an error when it gets 6 of 10. Being given an
    // offset, it leaves the position at 6 even though it fails.
    const auto shortRead = ZynTest::ExpectYError([&] { file.Read(0, 10, buffer); });
    EXPECT_EQ(shortRead.code, Zyn::ZYNERR_FILE_READ);
    EXPECT_EQ(shortRead.info, "Failed to read 10 got 6");
    EXPECT_EQ(shortRead.mask, 510u);
    EXPECT_EQ(file.GetOffset(), 6u);

    // A null buffer reads into the object's own buffer.
    EXPECT_EQ(file.ReadEx(0, 100, nullptr), 6u);
    EXPECT_EQ(file.GetBuffer().Size(), 6u);
    EXPECT_EQ(ZynTest::ExpectYError([&] { file.ReadEx(0, 0, nullptr); }).code,
              Zyn::ZYNERR_ASSERTION_FAILURE);

    // The two forms differ at both ends. A count of zero gives an empty result here but an
    // assertion failure in ReadDataEx; a count past the end gives the 4 remaining bytes there but
    // an error here.
    EXPECT_EQ(file.ReadData<unsigned char>(2, 0).Size(), 0u);
    EXPECT_EQ(ZynTest::ExpectYError([&] { file.ReadDataEx<unsigned char>(2, 0); }).code,
              Zyn::ZYNERR_ASSERTION_FAILURE);
    EXPECT_EQ(file.ReadDataEx<unsigned char>(2, 100).Size(), 4u);
    const auto readData = ZynTest::ExpectYError([&] { file.ReadData<unsigned char>(2, 100); });
    EXPECT_EQ(readData.code, Zyn::ZYNERR_FILE_READ);
    EXPECT_EQ(readData.mask, 15u);

    file.Close();
    // A second Close does nothing. The flags are cleared by closing, but the path is kept.
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetFlags(), 0u);
    EXPECT_EQ(file.GetPath().AsUnixPath(), dir / "f");
}

TEST(YFileTest, CopyAndHeapWrites)
{
    ZynTest::TempDir dir;
    std::string data(200, '\0');
    // Each byte holds its own index, and 200 values fit without repeating, so a copy taken from
    // the wrong place is visible.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i);
    ZynTest::WriteFile(dir / "src", data);
    YFile source(P(dir / "src"), 5);
    YFile target;
    target.Create(P(dir / "dst"));
    source.SetOffset(7);
    target.SetOffset(3);
    // The one offset applies to both files: bytes 100 to 149 of the source land at 100 to 149 of
    // the target. The target is then 150 bytes long, with zeros in the 100 bytes nobody wrote, and
    // neither position moves.
    EXPECT_EQ(target.Copy(source, 100, 50), 50u);
    EXPECT_EQ(source.GetOffset(), 7u);
    EXPECT_EQ(target.GetOffset(), 3u);
    const std::string copied = Content(P(dir / "dst"));
    ASSERT_EQ(copied.size(), 150u);
    EXPECT_EQ(copied.substr(100), data.substr(100, 50));
    EXPECT_EQ(copied.substr(0, 100), std::string(100, '\0'));

    Zyn::Memory::YHeap<unsigned char> heap(3);
    heap.Copy(0, "xyz", 3);
    target.SetOffset(0);
    EXPECT_EQ(target.Write(heap), 3u);
    // With a heap the first number is an offset, whereas in the call with a plain pointer it is
    // the count. The position therefore stays at 3, and bytes 3 to 9 keep their zeros.
    EXPECT_EQ(target.Write(10, heap), 3u);
    EXPECT_EQ(target.GetOffset(), 3u);
    EXPECT_EQ(Content(P(dir / "dst")).substr(0, 13), std::string("xyz\0\0\0\0\0\0\0xyz", 13));
    EXPECT_EQ(
        ZynTest::ExpectYError([&] { target.Write(Zyn::Memory::YHeap<unsigned char>()); }).code,
        Zyn::ZYNERR_ASSERTION_FAILURE);
    target.Flush();
}

TEST(YFileTest, OpenFailuresCarryThePath)
{
    ZynTest::TempDir dir;
    YFile file;
    const auto missing = ZynTest::ExpectYError([&] { file.OpenForWrite(P(dir / "none")); });
    EXPECT_EQ(missing.code, Zyn::ZYNERR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.info, dir / "none");
    EXPECT_FALSE(file.IsOpen());
    // Opening for writing must not create the file.
    EXPECT_FALSE(Zyn::File::DoesFileExist(P(dir / "none")));

    // With OPEN_CREATE_PATH the missing parents are made before the retry.
    file.Open(P(dir / "a/b/c.txt"), 0x863 | Zyn::File::OPEN_CREATE_PATH);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_TRUE(Zyn::File::IsDir(P(dir / "a/b")));
    const auto noPath = ZynTest::ExpectYError([&] { file.Create(P(dir / "x/y.txt")); });
    EXPECT_EQ(noPath.code, Zyn::ZYNERR_FILE_NOT_FOUND);
    // The object still had c.txt open before this call. A failed open leaves it closed and not on
    // the earlier file.
    EXPECT_FALSE(file.IsOpen());
}

TEST(YFileTest, CreateReplacesAFileItMayNotWrite)
{
    ZynTest::TempDir dir;
    ::chmod(dir.Path().c_str(), 0777);
    ZynTest::WriteFile(dir / "readonly", "old content");
    ::chown((dir / "readonly").c_str(), 65534, 65534);
    ::chmod((dir / "readonly").c_str(), 0444);
    ZynTest::WriteFile(dir / "kept", "keep me");
    ::chown((dir / "kept").c_str(), 65534, 65534);
    ::chmod((dir / "kept").c_str(), 0444);
    // Mode 0444 stops this user from opening either file for writing, but the directory's 0777
    // lets it remove an entry and make a new one. That is what allows Create to succeed on the
    // first file.
    ZynTest::AsNobody([&] {
        YFile file;
        file.Create(P(dir / "readonly"));
        EXPECT_EQ(file.Write(3, "new"), 3u);
        // Without truncation a refusal is reported and the file stays.
        const auto refused = ZynTest::ExpectYError([&] { file.Open(P(dir / "kept"), 0x0823); });
        EXPECT_EQ(refused.code, Zyn::ZYNERR_FILE_ACCESS_DENIED);
    });
    EXPECT_EQ(Content(P(dir / "readonly")), "new");
    EXPECT_EQ(Content(P(dir / "kept")), "keep me");
}

TEST(YFileTest, LockContentionKeepsTheFile)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "config.ini", "[a]\nk=v\n");
    YFile holder(P(dir / "config.ini"), 0x1823);
    YFile other;
    // 0x1863 contains the 0x863 that Create uses. If the file were emptied before the lock was
    // tested, the content check after holder.Close would fail.
    for (unsigned int flags : {0x1823u, 0x1863u, 0x1001u})
    {
        const auto error = ZynTest::ExpectYError([&] { other.Open(P(dir / "config.ini"), flags); });
        EXPECT_EQ(error.code, Zyn::ZYNERR_FILE_ACCESS_DENIED) << std::hex << flags;
        EXPECT_EQ(error.info, dir / "config.ini");
    }
    holder.Close();
    EXPECT_EQ(Content(P(dir / "config.ini")), "[a]\nk=v\n");
    // The same open was refused in the loop above; closing the holder has released the lock.
    other.Open(P(dir / "config.ini"), 0x1001);
    EXPECT_TRUE(other.IsOpen());
}

TEST(YFileTest, TimesAndAttributes)
{
    ZynTest::TempDir dir;
    YFile file;
    file.Create(P(dir / "f"));
    // Times are in milliseconds but are kept to whole seconds: the 123 is cut off, and the 999
    // below is not rounded up.
    file.SetMTime(1300000000123ULL);
    file.SetATime(1200000000999ULL);
    EXPECT_EQ(file.GetMTime(), 1300000000000ULL);
    EXPECT_EQ(file.GetATime(), 1200000000000ULL);
    EXPECT_EQ(file.GetCTime() % 1000, 0u);
    EXPECT_EQ(Zyn::File::GetMTime(P(dir / "f")).GetSeconds(), 1300000000);
    // Unix has no call that sets the change time, so all that is checked is that this one raises
    // no error.
    file.SetCTime(5000);
    EXPECT_EQ(file.GetAttributes(), 0u);
    file.SetAttributes(Zyn::File::ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(file.GetAttributes(), Zyn::File::ATTRIBUTE_READ_ONLY);
    unsigned long long inode = 0;
    unsigned long long volume = 0;
    file.GetInodeAndVolumeId(inode, volume);
    struct stat status;
    ASSERT_EQ(::stat((dir / "f").c_str(), &status), 0);
    EXPECT_EQ(inode, status.st_ino);
    EXPECT_FALSE(file.IsBlockDevice());
    EXPECT_EQ(file.GetBlockSize(), static_cast<unsigned int>(status.st_blksize));
}

// The count also includes ".", ".." and the descriptor opendir itself uses. These are the same at
// each call, so only differences between two counts mean anything.
std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

TEST(YFileTest, DestroyingAnOpenObjectClosesItsDescriptor)
{
    ZynTest::TempDir dir;
    const std::size_t before = OpenDescriptors();
    {
        YFile file;
        file.Create(P(dir / "f"));
        EXPECT_EQ(OpenDescriptors(), before + 1);
        // Opening again on an object that is already open must close the first descriptor, so the
        // count stays at one above the start.
        file.Open(P(dir / "f"), Zyn::File::OPEN_READ);
        EXPECT_EQ(OpenDescriptors(), before + 1);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

} // namespace
