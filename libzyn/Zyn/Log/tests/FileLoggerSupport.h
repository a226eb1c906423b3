#pragma once

// Shared pieces of the file logger's tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zyn/File/PathMap.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace FileLoggerTest
{
// One stamped line of a log file: "MM/DD/YYYY HH:MM:SS text".
struct StampedLine
{
    std::string stamp;
    std::string text;
};

// Whether line begins with "MM/DD/YYYY HH:MM:SS " (digits where the
// pattern has letters).
inline bool HasStamp(const std::string& line)
{
    static const char s_pattern[] = "99/99/9999 99:99:99 ";
    if (line.size() < sizeof(s_pattern) - 1)
        return false;
    for (std::size_t i = 0; i + 1 < sizeof(s_pattern); ++i)
    {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (s_pattern[i] == '9' ? !digit : line[i] != s_pattern[i])
            return false;
    }
    return true;
}

// The lines of a log text; a line without a well-formed stamp fails the test
// and is kept with an empty stamp.
inline std::vector<StampedLine> ParseLog(const std::string& content)
{
    std::vector<StampedLine> lines;
    for (const std::string& line : ZynTest::Lines(content))
    {
        if (HasStamp(line))
        {
            lines.push_back({line.substr(0, 19), line.substr(20)});
        }
        else
        {
            ADD_FAILURE() << "line without a stamp: " << line;
            lines.push_back({std::string(), line});
        }
    }
    return lines;
}

// Whether a line's text is one of the logger's own messages (rotation,
// compression, header).
inline bool IsLoggersOwn(const std::string& text)
{
    return text.find(" Zyn::Log::YLog: ") != std::string::npos;
}

// The texts of a log file's lines, stamps removed.
inline std::vector<std::string> LogTexts(const std::string& path)
{
    std::vector<std::string> texts;
    for (const StampedLine& line : ParseLog(ZynTest::ReadFile(path)))
        texts.push_back(line.text);
    return texts;
}

// The permission bits of a path itself.
inline unsigned int ModeOf(const std::string& path)
{
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// A test with a private directory for logs and one for the system profile
// (path id 6), which starts without a config.ini.
class FileLoggerFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        Zyn::File::SetPathMap(6, Zyn::File::YPath(Zyn::YString(m_config.Path())));
        Zyn::Profile::ClearShared();
    }
    void TearDown() override { Zyn::Profile::ClearShared(); }

    // Writes config.ini with the lines of section [configuration].
    void WriteConfiguration(const std::string& lines)
    {
        ZynTest::WriteFile(m_config / "config.ini", "[configuration]\n" + lines);
        Zyn::Profile::ClearShared();
    }

    // Settings for a log in the test's directory.
    Zyn::Log::YLog::Param MakeParam(const std::string& name, unsigned int maxLogFiles = 3) const
    {
        Zyn::Log::YLog::Param param{Zyn::File::YPath(Zyn::YString(m_dir / name))};
        param.maxSize = 1048576;
        param.maxLogFiles = maxLogFiles;
        return param;
    }

    ZynTest::TempDir m_dir;
    ZynTest::TempDir m_config;
};

// Sends a standard stream (STDOUT_FILENO or STDERR_FILENO) to a new file
// for the object's lifetime.
class StreamToFile
{
public:
    StreamToFile(int descriptor, const std::string& path)
        : m_descriptor(descriptor)
    {
        std::fflush(nullptr);
        m_saved = ::dup(descriptor);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(file, 0) << path;
        if (file >= 0)
        {
            ::dup2(file, descriptor);
            ::close(file);
        }
    }
    StreamToFile(const StreamToFile&) = delete;
    StreamToFile& operator=(const StreamToFile&) = delete;
    ~StreamToFile() { Restore(); }

    // Gives the stream back; nothing the second time.
    void Restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(nullptr);
        ::dup2(m_saved, m_descriptor);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    int m_descriptor;
    int m_saved;
};

// The calling thread's context of a logger.
inline Zyn::Log::YLogCtx& ContextOf(Zyn::Log::YLog& log)
{
    return *log.GetThreadSpecificContext();
}

// Writes numbered lines "L<n> <filler>" from first on until the file has
// grown by at least bytes; returns the next number.
inline unsigned int WriteNumbered(Zyn::Log::YLog& log, unsigned int first, unsigned long long bytes)
{
    const std::string filler(100, 'x');
    unsigned long long written = 0;
    unsigned int n = first;
    while (written < bytes)
    {
        ContextOf(log) << "L" << n++ << " " << filler.c_str() << Zyn::EndLine;
        written += 128;
    }
    return n;
}

// Writes numbered lines from 0 until the live file has been rotated away;
// returns the next number.
inline unsigned int WriteUntilRotated(Zyn::Log::YLog& log, const std::string& live)
{
    const std::string filler(100, 'x');
    unsigned long long size = 0;
    for (unsigned int n = 0;;)
    {
        ContextOf(log) << "L" << n++ << " " << filler.c_str() << Zyn::EndLine;
        struct stat status = {};
        if (::stat(live.c_str(), &status) != 0 ||
            static_cast<unsigned long long>(status.st_size) < size)
            return n;
        size = static_cast<unsigned long long>(status.st_size);
    }
}

// Reads "<letter><number>" at text[at...] and the blank after it; false when
// the text has no such item there.
inline bool ReadItem(const std::string& text, std::string::size_type& at, char letter,
                     unsigned int& number)
{
    if (at >= text.size() || text[at] != letter)
        return false;
    const std::string::size_type digits = at + 1;
    std::string::size_type end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == digits || end >= text.size() || text[end] != ' ')
        return false;
    number = static_cast<unsigned int>(std::stoul(text.substr(digits, end - digits)));
    at = end + 1;
    return true;
}

// Whether text is exactly count copies of c from at on.
inline bool IsFiller(const std::string& text, std::string::size_type at, std::size_t count, char c)
{
    return text.size() == at + count && text.find_first_not_of(c, at) == std::string::npos;
}

// The numbers of the lines "L<n> x..." of a log text, in file order; the
// logger's own messages are left out.
inline std::vector<unsigned int> LineNumbers(const std::string& content)
{
    std::vector<unsigned int> numbers;
    for (const StampedLine& line : ParseLog(content))
    {
        if (IsLoggersOwn(line.text))
            continue;
        std::string::size_type at = 0;
        unsigned int n = 0;
        if (ReadItem(line.text, at, 'L', n) && IsFiller(line.text, at, 100, 'x'))
            numbers.push_back(n);
        else
            ADD_FAILURE() << "unexpected line: " << line.text;
    }
    return numbers;
}

// Checks that numbers run from first to end - 1, each once, in order.
inline void ExpectRun(const std::vector<unsigned int>& numbers, unsigned int first,
                      unsigned int end)
{
    ASSERT_EQ(numbers.size(), end - first);
    for (unsigned int i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], first + i);
}
} // namespace FileLoggerTest
