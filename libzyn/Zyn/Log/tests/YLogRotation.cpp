#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileLoggerSupport.h"
#include "Zyn/Compression/YZip.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Thread/YThread.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using FileLoggerTest::ContextOf;
using FileLoggerTest::ExpectRun;
using FileLoggerTest::IsFiller;
using FileLoggerTest::LineNumbers;
using FileLoggerTest::LogTexts;
using FileLoggerTest::ReadItem;
using FileLoggerTest::WriteNumbered;
using FileLoggerTest::WriteUntilRotated;
using Zyn::YString;
using Zyn::Log::YLog;

namespace
{
class YLogRotation : public FileLoggerTest::FileLoggerFixture
{
};

typedef std::map<std::string, std::string> Entries;

// The entries of every zip archive in dir, by archive file name, as Python's
// zipfile reads them; an archive that fails its CRC check fails the test.
std::map<std::string, Entries> ZipArchives(const std::string& dir)
{
    const std::string dump = ZynTest::RunPython(
        "import sys, os, zipfile\n"
        "out = sys.stdout.buffer\n"
        "for archive in sorted(n for n in os.listdir(sys.argv[1]) if n.endswith('.zip')):\n"
        "    z = zipfile.ZipFile(os.path.join(sys.argv[1], archive))\n"
        "    if z.testzip() is not None: sys.exit(3)\n"
        "    for name in z.namelist():\n"
        "        data = z.read(name)\n"
        "        for field in (archive.encode(), name.encode(), str(len(data)).encode()):\n"
        "            out.write(field + b'\\0')\n"
        "        out.write(data)\n",
        std::string(), {dir});
    std::map<std::string, Entries> archives;
    std::string::size_type at = 0;
    const auto field = [&]() {
        const std::string::size_type end = dump.find('\0', at);
        std::string text = dump.substr(at, end - at);
        at = end + 1;
        return text;
    };
    while (at < dump.size())
    {
        const std::string archive = field();
        const std::string name = field();
        const std::string::size_type size = std::stoul(field());
        archives[archive][name] = dump.substr(at, size);
        at += size;
    }
    return archives;
}

// Makes zip archives in dir, each holding one entry "marker" with its text:
// the k-th text goes into stem + k + ".zip", k counted from 1.
void MakeMarkerZips(const std::string& dir, const std::string& stem,
                    const std::vector<std::string>& texts)
{
    ZynTest::TempDir scratch;
    const std::string marker = scratch / "marker";
    for (std::size_t k = 0; k < texts.size(); ++k)
    {
        ZynTest::WriteFile(marker, texts[k]);
        const std::string archive = dir + "/" + stem + std::to_string(k + 1) + ".zip";
        Zyn::Compression::YZip zip(Zyn::File::YPath(YString(archive)), true);
        zip.Add(Zyn::File::YPath(YString(marker)), Zyn::File::YPath(YString("marker")), true);
        zip.Finalize();
    }
}

// The names in a directory.
std::vector<std::string> DirectoryNames(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* stream = ::opendir(dir.c_str());
    while (const dirent* entry = stream != nullptr ? ::readdir(stream) : nullptr)
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (stream != nullptr)
        ::closedir(stream);
    return names;
}

bool Exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// Waits until the logger's rotator has nothing left to do.
void WaitForRotator(YLog& log)
{
    while (log.IsRotating())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(YLogRotation, ArchivesMoveAlongAndTheOldestIsDropped)
{
    struct Case
    {
        const char* log;
        unsigned int maxLogFiles;
        std::vector<std::string> before; // markers of archives 1, 2, ...
        std::vector<std::string> after;  // markers expected in archives 2, 3, ...
        const char* stem;
        const char* entry;
    };
    const Case cases[] = {
        {"kvtrace.txt", 3, {"one", "two", "three"}, {"one", "two"}, "kvtrace", "kvtrace.txt"},
        {"kvtrace.txt", 1, {"one"}, {}, "kvtrace", "kvtrace.txt"},
        {"trace", 2, {"one"}, {"one"}, "trace", "trace"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.log) + " keeping " + std::to_string(c.maxLogFiles));
        ZynTest::TempDir::Remove(m_dir.Path());
        ASSERT_EQ(::mkdir(m_dir.Path().c_str(), 0700), 0);
        const std::string stem = c.stem;
        MakeMarkerZips(m_dir.Path(), stem, c.before);

        YLog log;
        log.Open(MakeParam(c.log, c.maxLogFiles));
        // The line that crosses 1 MiB starts the rotation.
        const unsigned int end = WriteUntilRotated(log, m_dir / c.log);
        WaitForRotator(log);

        std::map<std::string, Entries> archives = ZipArchives(m_dir.Path());
        const Entries& newest = archives[stem + "1.zip"];
        ASSERT_EQ(newest.size(), 1u);
        ASSERT_EQ(newest.begin()->first, c.entry);
        ExpectRun(LineNumbers(newest.begin()->second), 0, end);
        EXPECT_EQ(FileLoggerTest::ModeOf(m_dir / (stem + "1.zip")), 0600u);
        for (std::size_t k = 0; k < c.after.size(); ++k)
        {
            EXPECT_EQ(archives[stem + std::to_string(k + 2) + ".zip"],
                      (Entries{{"marker", c.after[k]}}));
        }
        EXPECT_EQ(archives.size(), c.maxLogFiles);
        for (const std::string& text : LogTexts(m_dir / c.log))
            EXPECT_TRUE(FileLoggerTest::IsLoggersOwn(text)) << text;
        // Nothing is left half way.
        EXPECT_EQ(DirectoryNames(m_dir.Path()).size(), c.maxLogFiles + 1);
        log.ReleaseThreadSpecificContext();
    }
}

TEST_F(YLogRotation, ConcurrentWritersKeepEveryLineWholeAndInOrder)
{
    const unsigned int kThreads = 8;
    const unsigned long long kTotal = 5ULL * 1048576;
    const std::string filler(90, 'y');
    YLog log;
    log.Open(MakeParam("kvtrace.txt", 3));
    std::vector<unsigned int> counts(kThreads, 0);
    // The writers go on past their 5 MiB until the log has been rotated twice:
    // on a slow machine the rotator may still be zipping the first archive
    // when they are through, and no later line would start the second.
    const std::string second = m_dir / "kvtrace2.zip";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> enough{false};
    {
        std::vector<std::unique_ptr<Zyn::Thread::YThread>> threads;
        for (unsigned int t = 0; t < kThreads; ++t)
        {
            threads.push_back(
                std::make_unique<Zyn::Thread::YThread>("Log writer " + std::to_string(t), [&, t]() {
                    unsigned long long written = 0;
                    while (written < kTotal / kThreads || !enough.load())
                    {
                        ContextOf(log) << "T" << t << " L" << counts[t]++ << " " << filler.c_str()
                                       << Zyn::EndLine;
                        written += 128;
                        if (counts[t] % 1024 == 0 &&
                            (Exists(second) || std::chrono::steady_clock::now() > giveUp))
                            enough = true;
                    }
                }));
        }
        for (auto& thread : threads)
            thread->Start();
        for (auto& thread : threads)
            thread->Join();
    }
    WaitForRotator(log);
    log.Close();

    // Oldest first: the archives, then the live file.
    std::string kept;
    std::map<std::string, Entries> archives = ZipArchives(m_dir.Path());
    EXPECT_GE(archives.size(), 2u);
    EXPECT_LE(archives.size(), 3u);
    for (int k = 3; k >= 1; --k)
    {
        const std::string archive = "kvtrace" + std::to_string(k) + ".zip";
        if (archives.count(archive) == 0)
            continue;
        EXPECT_EQ(ZynTest::RunProgram({"unzip", "-tqq", m_dir / archive}).exitStatus, 0) << archive;
        const Entries& entries = archives[archive];
        ASSERT_EQ(entries.size(), 1u) << archive;
        ASSERT_EQ(entries.begin()->first, "kvtrace.txt");
        kept += entries.begin()->second;
    }
    EXPECT_FALSE(Exists(m_dir / "kvtrace1.txt"));
    EXPECT_FALSE(Exists(m_dir / "kvtrace1.txttmp"));
    kept += ZynTest::ReadFile(m_dir / "kvtrace.txt");

    // Every kept line is whole, and each thread's kept lines are the last
    // ones it wrote, each once, in order.
    std::vector<std::vector<unsigned int>> seen(kThreads);
    for (const FileLoggerTest::StampedLine& line : FileLoggerTest::ParseLog(kept))
    {
        if (FileLoggerTest::IsLoggersOwn(line.text))
            continue;
        std::string::size_type at = 0;
        unsigned int t = 0;
        unsigned int n = 0;
        ASSERT_TRUE(ReadItem(line.text, at, 'T', t) && t < kThreads &&
                    ReadItem(line.text, at, 'L', n) && IsFiller(line.text, at, 90, 'y'))
            << line.text;
        seen[t].push_back(n);
    }
    for (unsigned int t = 0; t < kThreads; ++t)
    {
        SCOPED_TRACE("thread " + std::to_string(t));
        ASSERT_FALSE(seen[t].empty());
        ExpectRun(seen[t], counts[t] - static_cast<unsigned int>(seen[t].size()), counts[t]);
    }
    log.ReleaseThreadSpecificContext();
}

// A second process follows the live log by its name while this one writes and
// rotates it, as a reader of the log directory does: it reads the file it has
// open to its end, and once the name leads to a new file, takes what is left
// of the old one and goes on with the new one from its start. Every line
// reaches it whole, once and in order, across every rotation (the logger's
// own messages aside).
TEST_F(YLogRotation, ASecondProcessFollowsTheLiveLogAcrossRotations)
{
    const unsigned int kLines = 36864; // 4.5 MiB of 128-byte lines
    YLog log;
    log.Open(MakeParam("kvtrace.txt", 8));
    const std::string ready = m_dir / "reader-ready";
    std::string report;
    std::thread reader([&]() {
        report =
            ZynTest::RunPython("import os, re, sys, time\n"
                               "path, ready, total = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
                               "fd = os.open(path, os.O_RDONLY)\n"
                               "open(ready, 'w').close()\n"
                               "pattern = re.compile(rb' L(\\d+) x{100}$')\n"
                               "rest, expect, files, errors = b'', 0, 1, []\n"
                               "def drain():\n"
                               "    global rest, expect\n"
                               "    while True:\n"
                               "        data = os.read(fd, 1 << 16)\n"
                               "        if not data:\n"
                               "            return\n"
                               "        lines = (rest + data).split(b'\\n')\n"
                               "        rest = lines.pop()\n"
                               "        for line in lines:\n"
                               "            if b' Zyn::Log::YLog: ' in line:\n"
                               "                continue\n"
                               "            m = pattern.search(line)\n"
                               "            if not m or int(m.group(1)) != expect:\n"
                               "                errors.append(line[:60])\n"
                               "            if m:\n"
                               "                expect = int(m.group(1)) + 1\n"
                               "deadline = time.time() + 120\n"
                               "while expect < total and time.time() < deadline:\n"
                               "    drain()\n"
                               "    try:\n"
                               "        renamed = os.stat(path).st_ino != os.fstat(fd).st_ino\n"
                               "    except FileNotFoundError:\n"
                               "        renamed = False\n"
                               "    if not renamed:\n"
                               "        time.sleep(0.0005)\n"
                               "        continue\n"
                               "    drain()\n"
                               "    if rest:\n"
                               "        errors.append(b'cut: ' + rest[:60])\n"
                               "        rest = b''\n"
                               "    os.close(fd)\n"
                               "    fd = os.open(path, os.O_RDONLY)\n"
                               "    files += 1\n"
                               "print(expect, files, errors[:3], end='')\n",
                               "", {m_dir / "kvtrace.txt", ready, std::to_string(kLines)});
    });
    for (int i = 0; i < 6000 && !Exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(Exists(ready));
    // In blocks with short pauses, so that a reader slowed down by a loaded
    // machine still sees each file under the live name before it moves on.
    unsigned int next = 0;
    while (next < kLines)
    {
        next = WriteNumbered(log, next, 128ull * 128);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(next, kLines);
    reader.join();
    WaitForRotator(log);

    unsigned int read = 0;
    unsigned int files = 0;
    std::string errors;
    std::istringstream words(report);
    words >> read >> files;
    std::getline(words, errors);
    EXPECT_EQ(read, kLines) << report;
    EXPECT_EQ(errors, " []") << report;
    // Four rotations at least: 4.5 MiB through files of 1 MiB.
    EXPECT_GE(files, 5u) << report;
    EXPECT_GE(ZipArchives(m_dir.Path()).size(), 4u);
    log.ReleaseThreadSpecificContext();
}

// Run as an ordinary user by ReadOnlyDirectoryDefersRotation (root passes
// every permission check): the directory named by ZYN_LOG_CHILD_DIR is its own.
TEST_F(YLogRotation, ReadOnlyDirectoryChild)
{
    const char* dirText = std::getenv("ZYN_LOG_CHILD_DIR");
    if (dirText == nullptr)
        GTEST_SKIP() << "run by ReadOnlyDirectoryDefersRotation";
    const std::string dir = dirText;
    const std::string live = dir + "/kvtrace.txt";

    // Standard error goes to a file, to count the reports.
    const std::string errPath = dir + "/../stderr.txt";
    FileLoggerTest::StreamToFile errors(STDERR_FILENO, errPath);

    YLog log;
    YLog::Param param{Zyn::File::YPath(YString(live))};
    param.maxSize = 1048576;
    param.maxLogFiles = 3;
    log.Open(param);

    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    const unsigned int stuck = WriteNumbered(log, 0, 3 * 1048576);
    EXPECT_FALSE(log.IsRotating());
    EXPECT_FALSE(Exists(dir + "/kvtrace1.txttmp"));
    ExpectRun(LineNumbers(ZynTest::ReadFile(live)), 0, stuck);

    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    unsigned int next = stuck;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Exists(dir + "/kvtrace1.zip") && std::chrono::steady_clock::now() < deadline)
    {
        next = WriteNumbered(log, next, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    WaitForRotator(log);
    log.Close();

    errors.Restore();

    ASSERT_TRUE(Exists(dir + "/kvtrace1.zip"));
    const Entries archived = ZipArchives(dir)["kvtrace1.zip"];
    ASSERT_EQ(archived.size(), 1u);
    const std::string kept = archived.begin()->second + ZynTest::ReadFile(live);
    ExpectRun(LineNumbers(kept), 0, next);
    // The failure is also in the log, once.
    std::size_t logged = 0;
    for (const std::string& text : ZynTest::Lines(kept))
        logged += text.find("Zyn::Log::YLog: Log rotation failed: ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(logged, 1u);
    std::string reports;
    for (const std::string& line : ZynTest::Lines(ZynTest::ReadFile(errPath)))
        if (line.find("Rotating the log") != std::string::npos)
            reports += line + "\n";
    EXPECT_EQ(ZynTest::Lines(reports).size(), 1u) << reports;
    log.ReleaseThreadSpecificContext();
}

TEST_F(YLogRotation, ReadOnlyDirectoryDefersRotation)
{
    if (std::getenv("ZYN_LOG_CHILD_DIR") != nullptr)
        GTEST_SKIP() << "in the child";
    // The child's directory and the file beside it for its standard error.
    ASSERT_EQ(::chown(m_dir.Path().c_str(), 65534, 65534), 0);
    const std::string dir = m_dir / "logs";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);

    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    ::setenv("ZYN_LOG_CHILD_DIR", dir.c_str(), 1);
    const ZynTest::ProgramResult result =
        ZynTest::RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                             "--gtest_filter=YLogRotation.ReadOnlyDirectoryChild"});
    ::unsetenv("ZYN_LOG_CHILD_DIR");
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}
} // namespace
