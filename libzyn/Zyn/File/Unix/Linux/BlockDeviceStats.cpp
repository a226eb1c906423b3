/*
 * Reads the I/O counters of a block device from its stat file under /sys/block and returns them as
 * a BlockDeviceStats. The last part of the given path names the device. The file's text is cut at
 * the first zero byte, split into numbers by ParseNumbers and copied by position into the fields.
 * An empty file raises; a short one leaves the later fields zero.
 */
#include <cstring>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/FileError.h"

namespace Zyn
{
namespace File
{
namespace
{
const char* const s_file = "libzyn/Zyn/File/Unix/Linux/BlockDeviceStats";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Plain comparisons keep the result independent of the locale and accept a negative char, which
// isspace does not.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The unsigned decimal numbers at the start of text (white space between),
// up to count of them; stops at the first text that is not a number.
std::size_t ParseNumbers(const char* text, std::size_t length, unsigned long long* numbers,
                         std::size_t count)
{
    std::size_t position = 0;
    std::size_t parsed = 0;
    while (parsed < count)
    {
        while (position < length && IsBlank(text[position]))
            ++position;
        if (position == length || !IsDigit(text[position]))
            break;
        unsigned long long value = 0;
        while (position < length && IsDigit(text[position]))
            value = value * 10 + static_cast<unsigned long long>(text[position++] - '0');
        // A number counts only when white space or the end of the text follows it: "12 34x" yields
        // 12 alone, and 34 is dropped.
        if (position < length && !IsBlank(text[position]))
            break;
        numbers[parsed++] = value;
    }
    return parsed;
}
} // namespace

BlockDeviceStats GetBlockDeviceStats(const YPath& path)
{
    const YString name = YPath::GetFileFromPath(path.AsUnixPath(), "/");
    YString disk = name;
    while (!disk.empty() && IsDigit(disk.back()))
        disk.pop_back();
    YPath directory = YPath(YString("/sys/block")).Append(disk);
    if (disk != name)
        directory = directory.Append(name);

    const Memory::YHeap<unsigned char> contents =
        GetContentsEx(directory.Append(YString("stat")), 0);
    if (contents.Size() == 0)
        Detail::RaiseCode(ZYNERR_INVALID_PARAM, Detail::kLogCritical,
                          Detail::ErrorSite{s_file, "GetBlockDeviceStats", __LINE__});

    const char* const text = contents.Cast<char>();
    // The buffer need not hold a terminator, so the search is bounded by its size and the whole
    // buffer is used when no zero is found.
    const void* const zero = std::memchr(text, 0, contents.Size());
    const std::size_t length =
        zero == nullptr ? contents.Size()
                        : static_cast<std::size_t>(static_cast<const char*>(zero) - text);
    // Zeroed first because the count from ParseNumbers is not checked: with 8 numbers in the file,
    // fields[8] to fields[10] stay 0. Numbers after the eleventh are ignored.
    unsigned long long fields[11] = {};
    ParseNumbers(text, length, fields, 11);

    const auto milliseconds = [](unsigned long long count) {
        return Time::YDuration(Time::PRECISION_MILLISECOND, count);
    };
    BlockDeviceStats stats;
    stats.readIos = fields[0];
    stats.readMerges = fields[1];
    stats.readSectors = fields[2];
    stats.readTime = milliseconds(fields[3]);
    stats.writeIos = fields[4];
    stats.writeMerges = fields[5];
    stats.writeSectors = fields[6];
    stats.writeTime = milliseconds(fields[7]);
    stats.inFlight = fields[8];
    stats.ioTime = milliseconds(fields[9]);
    stats.queueTime = milliseconds(fields[10]);
    return stats;
}
} // namespace File
} // namespace Zyn
