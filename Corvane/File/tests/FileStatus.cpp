// File status: the eight texts both ways and the refused values and texts.
#include "Corvane/File/FileStatus.h"

#include <gtest/gtest.h>

#include <string>

#include "ZynTest/ExpectYError.h"

namespace
{
using namespace Corvane::File;

// Takes the values 1 to 8 through value to text, text to value and printing into a stream.
// Changing a text or number on one side only makes at least one comparison fail.
TEST(FileStatus, EveryValueHasItsTextBothWays)
{
    const struct
    {
        // Written as a plain number, not an enumerator, so renumbering FILE_STATUS fails here even
        // if both conversions still agree with each other.
        unsigned int value;
        const char* text;
    } kCases[] = {{1, "new"},     {2, "changed"},     {3, "duplicate"},   {4, "unknown"},
                  {5, "removed"}, {6, "dir_to_file"}, {7, "file_to_dir"}, {8, "legacy_ods"}};
    for (const auto& c : kCases)
    {
        const FILE_STATUS status = static_cast<FILE_STATUS>(c.value);
        EXPECT_EQ(std::string(FileStatusToString(status)), c.text);
        EXPECT_EQ(static_cast<unsigned int>(FileStatusFromString(c.text)), c.value);
        Zyn::YStream stream;
        // The "s=" prefix shows that the operator appends to what the stream already holds: value
        // 1 must give "s=new".
        stream << "s=" << status;
        EXPECT_EQ(std::string(Zyn::YString(stream)), std::string("s=") + c.text);
    }
}

TEST(FileStatus, ValuesOutsideTheTableAreRefusedAsSignedNumbers)
{
    // 0 and 9 lie just outside the two ends of the table. 0xFFFFFFFF is expected as -1 because the
    // message shows the same 32 bits read as a signed number.
    const struct
    {
        unsigned int value;
        const char* info;
    } kCases[] = {{0, "Invalid fileStatus value: 0"},
                  {9, "Invalid fileStatus value: 9"},
                  {0xFFFFFFFFu, "Invalid fileStatus value: -1"}};
    for (const auto& c : kCases)
    {
        const FILE_STATUS status = static_cast<FILE_STATUS>(c.value);
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&] { FileStatusToString(status); });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.mask, 510u);
        EXPECT_EQ(e.info, c.info);
        EXPECT_EQ(e.function, "FileStatusToString");
        EXPECT_EQ(e.file, "Corvane/File/FileStatus");
        // Printing fails the same way.
        const ZynTest::CaughtError printed = ZynTest::ExpectYError([&] {
            Zyn::YStream stream;
            stream << status;
        });
        EXPECT_EQ(printed.info, c.info);
    }
}

TEST(FileStatus, OnlyTheExactTextsAreRead)
{
    // Matching is exact: "new " is not trimmed to "new", case is not folded, and "dir-to-file" is
    // not taken for "dir_to_file".
    for (const char* text : {"Changed", "", "new ", "NEW", "dir-to-file"})
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&] { FileStatusFromString(text); });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.mask, 510u);
        EXPECT_EQ(e.info, std::string("Invalid fileStatus string: ") + text);
        EXPECT_EQ(e.function, "FileStatusFromString");
        EXPECT_EQ(e.file, "Corvane/File/FileStatus");
    }
}
} // namespace
