/*
 * Drives real YLog loggers on files in the fixture's temporary directory and compares what reaches
 * the file, the console, the observers and the error paths with exact expectations. Text goes in
 * through the stream that ContextOf gives for a logger, or through ZYN_LOG for the process-wide
 * one, and LogTexts or ParseLog turns the file back into lines. Tests of the process-wide logger
 * share its state and the registrar's: they initialize the logger, set the enabled message types,
 * open the file, and at the end clear the types and install a null logger so that the next test
 * does not inherit them. The full-disk test does its work in a child process, because it mounts a
 * file system and replaces standard error.
 */
#include "Zyn/Log/YLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FileLoggerSupport.h"
#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Thread/ThreadId.h"
#include "ZynTest/Bytes.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using FileLoggerTest::ContextOf;
using FileLoggerTest::LogTexts;
using Zyn::YString;
using Zyn::File::YPath;
using Zyn::Log::YLog;

namespace
{
class YLogTest : public FileLoggerTest::FileLoggerFixture
{
};

// The prefix GetLogPrefix gives the file logger on the calling thread.
std::string LoggerPrefix()
{
    // "0x", eight digits and the terminator take 11 bytes, so 16 are enough as long as the id is
    // cut to 32 bits.
    char text[16];
    // The mask keeps the low 32 bits of the thread id: 0x7f0012345678 gives "0x12345678". The id
    // is that of the calling thread, so the prefix only matches messages logged from the same
    // thread.
    std::snprintf(text, sizeof(text), "0x%08x",
                  static_cast<unsigned int>(Zyn::Thread::GetThreadId() & 0xFFFFFFFFu));
    return std::string(text) + " Zyn::Log::YLog: ";
}

std::string Trimmed(const std::string& text)
{
    const std::string::size_type first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but blanks has to return here, because substr with npos as its start throws
    // std::out_of_range. Otherwise " ab\n" has first 1 and last 2, which gives a length of 2.
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

TEST_F(YLogTest, LinesAreSplitTrimmedQuotedAndStamped)
{
    struct Case
    {
        const char* name;
        std::function<void(Zyn::YStream&)> compose;
        std::vector<std::string> lines;
    };
    // Each case pairs what is streamed with the lines expected in the file, stamps removed. A tab
    // becomes four spaces, both "\r\n" and a lone "\r" end a line, blank lines vanish, and YString
    // and YPath values are quoted while literals and numbers are not.
    const std::vector<Case> cases = {
        {"tab", [](Zyn::YStream& s) { s << "a\tb" << Zyn::EndLine; }, {"a    b"}},
        {"crlf", [](Zyn::YStream& s) { s << "x\r\ny" << Zyn::EndLine; }, {"x", "y"}},
        {"lone cr", [](Zyn::YStream& s) { s << "p\rq" << Zyn::EndLine; }, {"p", "q"}},
        {"blank only", [](Zyn::YStream& s) { s << "  \n \t \n"
                                               << Zyn::EndLine; }, {}},
        {"trimmed",
         [](Zyn::YStream& s) { s << "\t lead and trail  " << Zyn::EndLine; },
         {"lead and trail"}},
        {"string quoted",
         [](Zyn::YStream& s) { s << "name " << YString("v") << Zyn::EndLine; },
         {"name 'v'"}},
        {"path quoted",
         [](Zyn::YStream& s) { s << "at " << YPath(YString("/a/b")) << Zyn::EndLine; },
         {"at '/a/b'"}},
        {"literals and numbers",
         [](Zyn::YStream& s) { s << "n=" << 5 << " of " << 7ULL << Zyn::EndLine; },
         {"n=5 of 7"}},
        {"two lines in one flush",
         [](Zyn::YStream& s) { s << "a\nb" << Zyn::EndLine; },
         {"a", "b"}},
        {"flush without line end",
         [](Zyn::YStream& s) { s << "flushed" << Zyn::Flush; },
         {"flushed"}},
        {"unended text joins the next message",
         [](Zyn::YStream& s) {
             // No line end follows, so "a" must stay pending in this thread's context until the
             // next statement completes the line.
             s << "a";
             s << "b" << Zyn::EndLine;
         },
         {"ab"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir / (std::string(c.name) + ".txt");
        // A new logger and a new file for each case keep text left pending by one case from
        // leaking into the next.
        YLog log;
        log.Open(MakeParam(std::string(c.name) + ".txt"));
        c.compose(ContextOf(log));
        // The file is read while the logger is still open, so EndLine and Flush must already have
        // brought the text to the file.
        EXPECT_EQ(LogTexts(path), c.lines);
        EXPECT_EQ(FileLoggerTest::ModeOf(path), 0600u);
        log.ReleaseThreadSpecificContext();
    }
}

// Two loggers on one file (two processes sharing a log, as two setup runs
// do) each write at the end: no line overwrites another's. With the process
// id stamped, every line says whose it is.
TEST_F(YLogTest, TwoWritersOfOneFileKeepEveryLineAndCanStampTheirProcess)
{
    const std::string path = m_dir / "shared.txt";
    YLog::Param param = MakeParam("shared.txt");
    param.stampProcessId = true;
    YLog first;
    first.Open(param);
    YLog second;
    second.Open(param);
    ContextOf(first) << "first one" << Zyn::EndLine;
    ContextOf(second) << "second one, a longer line than the first" << Zyn::EndLine;
    // This line shows that writes go to the current end of the file. A logger that trusted its own
    // last position would put "first two" straight after "first one", over the start of the second
    // logger's line.
    ContextOf(first) << "first two" << Zyn::EndLine;
    // Both loggers live in this one process, so the same id is expected on all three lines.
    const std::string pid = "[pid " + std::to_string(::getpid()) + "] ";
    EXPECT_EQ(LogTexts(path),
              (std::vector<std::string>{pid + "first one",
                                        pid + "second one, a longer line than the first",
                                        pid + "first two"}));
    first.ReleaseThreadSpecificContext();
    second.ReleaseThreadSpecificContext();
}

TEST_F(YLogTest, StampsAreLocalOrUniversalTime)
{
    // A zone far from UTC, so the two forms differ; Python reads the stamps
    // back in the same zone.
    const char* oldZone = std::getenv("TZ");
    // The value is copied because the setenv below may invalidate the text that getenv returned.
    // Afterwards oldZone is only compared with null, to tell an unset TZ from an empty one.
    const std::string savedZone = oldZone != nullptr ? oldZone : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // Stamps carry whole seconds, so the bounds are whole seconds too and are compared
    // inclusively.
    const long long before = static_cast<long long>(std::time(nullptr));
    for (const bool local : {true, false})
    {
        YLog log;
        YLog::Param param = MakeParam(local ? "local.txt" : "utc.txt");
        param.localTime = local;
        log.Open(param);
        ContextOf(log) << "stamped" << Zyn::EndLine;
        log.ReleaseThreadSpecificContext();
    }
    const long long after = static_cast<long long>(std::time(nullptr));
    const std::string stamps =
        FileLoggerTest::ParseLog(ZynTest::ReadFile(m_dir / "local.txt")).at(0).stamp + "\n" +
        FileLoggerTest::ParseLog(ZynTest::ReadFile(m_dir / "utc.txt")).at(0).stamp + "\n";
    // Python inherits TZ from this process, so it has to run before the old zone is restored
    // below. The first stamp is taken as local time and the second is marked as UTC; both come
    // back as seconds since the epoch.
    const std::string seconds =
        ZynTest::RunPython("import sys, datetime\n"
                           "local, utc = sys.stdin.read().split('\\n')[:2]\n"
                           "f = '%m/%d/%Y %H:%M:%S'\n"
                           "print(int(datetime.datetime.strptime(local, f).timestamp()))\n"
                           "print(int(datetime.datetime.strptime(utc, f).replace("
                           "tzinfo=datetime.timezone.utc).timestamp()))\n",
                           stamps);
    if (oldZone != nullptr)
        ::setenv("TZ", savedZone.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    const std::vector<std::string> values = ZynTest::Lines(seconds);
    ASSERT_EQ(values.size(), 2u);
    for (const std::string& value : values)
    {
        // New York is four or five hours from UTC, so a stamp written in the wrong form misses the
        // bounds by at least 14400 seconds.
        EXPECT_GE(std::stoll(value), before) << stamps;
        EXPECT_LE(std::stoll(value), after) << stamps;
    }
}

TEST_F(YLogTest, GlobalOpenWritesTheHeaderThenAppliesDebugOutput)
{
    // The blank before DB and the empty items at the end of the list must be tolerated: the checks
    // below expect both TEST and DB to be enabled.
    WriteConfiguration("debugOutput=TEST, DB,,\nconsoleOutput=no\n");
    Zyn::Log::InitializeGlobalLogger();
    YLog* log = Zyn::Log::GetGlobalFileLogger();
    ASSERT_NE(log, nullptr);
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    // PROCESS is enabled beforehand only to show later that the configured list replaces the old
    // one instead of adding to it.
    registrar.SetEnabledMessages({YString("PROCESS")});

    const std::string path = m_dir / "kvtrace.txt";
    Zyn::Log::Open(YPath(YString(path)), YLog::Param());
    ASSERT_TRUE(log->IsOpen());

    // The configured types replace the ones enabled before, after the header.
    EXPECT_TRUE(registrar.IsMessageEnabled(2));   // TEST
    EXPECT_TRUE(registrar.IsMessageEnabled(34));  // DB
    EXPECT_TRUE(registrar.IsMessageEnabled(510)); // CRITICAL, always
    EXPECT_FALSE(registrar.IsMessageEnabled(33)); // PROCESS
    ZYN_LOG(2, Zyn::Log::GetLogPrefix(*log), "after the header");

    const std::string machineId = Trimmed(ZynTest::ReadFile("/etc/machine-id"));
    const std::string release = Trimmed(ZynTest::RunProgram({"uname", "-r"}).output);
    // Only the first two numbers of the kernel release count: "6.8.0-45-generic" gives "6.8". The
    // int conversion also drops leading zeros.
    const std::string version =
        ZynTest::RunPython("import sys, re\n"
                           "m = re.match(r'(\\d+)\\.(\\d+)', sys.argv[1])\n"
                           "print('%d.%d' % (int(m.group(1)), int(m.group(2))), end='')\n",
                           std::string(), {release});
    // /etc/machine-id holds 32 hexadecimal digits without dashes. uuid.UUID accepts that form and
    // prints it with dashes, and upper() matches the case used in the header.
    const std::string uuid =
        ZynTest::RunPython("import sys, uuid\nprint(str(uuid.UUID(sys.argv[1])).upper(), end='')\n",
                           std::string(), {machineId});
    const std::string prefix = LoggerPrefix();
    const std::vector<std::string> expected = {
        prefix + "<!---Log opened: '" + path + "'",
        prefix + "Command line '" + std::string(Zyn::Environment::GetCommandline()) + "'",
        prefix + "OS Type mac",
        prefix + "OS Version " + version,
        prefix + "Host Name '" + Trimmed(ZynTest::RunProgram({"hostname"}).output) + "'",
        prefix + "Host UID '" + uuid + "'",
        prefix + "Machine User '" + Trimmed(ZynTest::RunProgram({"id", "-un"}).output) + "'",
        prefix + "after the header",
    };
    // The whole file is compared, so the order of the header lines counts and any additional line
    // fails the test.
    EXPECT_EQ(LogTexts(path), expected);

    // Opening again changes nothing, not even the settings.
    YLog::Param other = MakeParam("other.txt");
    other.consoleEcho = true;
    log->Open(other);
    ZYN_LOG(2, Zyn::Log::GetLogPrefix(*log), "still here");
    // One more line in the old file, and no other.txt, show that the second Open neither switched
    // files nor created the new one.
    EXPECT_EQ(LogTexts(path).size(), expected.size() + 1);
    EXPECT_EQ(::access((m_dir / "other.txt").c_str(), F_OK), -1);

    // The registrar and the global logger outlive this test, so the types are cleared and the
    // logger is removed for the tests that follow.
    registrar.SetEnabledMessages({});
    log->ReleaseThreadSpecificContext();
    Zyn::Log::InstallGlobalLogger(nullptr);
}

// A value of the log settings that cannot be read gives the default and one
// CRITICAL line that names the key; the log opens all the same.
TEST_F(YLogTest, BadOutputSettingFallsBackWithOneLine)
{
    WriteConfiguration("debugOutput=NO_SUCH_TYPE_AT_ALL\nconsoleOutput=maybe\n");
    Zyn::Log::InitializeGlobalLogger();
    YLog* log = Zyn::Log::GetGlobalFileLogger();
    ASSERT_NE(log, nullptr);
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    registrar.SetEnabledMessages({YString("PROCESS")});
    const std::string path = m_dir / "kvtrace.txt";
    Zyn::Log::Open(YPath(YString(path)), YLog::Param());
    EXPECT_TRUE(log->IsOpen());
    EXPECT_TRUE(registrar.IsMessageEnabled(510));
    // Even a list with no known name replaces the earlier one, so PROCESS goes off.
    EXPECT_FALSE(registrar.IsMessageEnabled(33));
    // The text is cut from "Invalid value of " onwards, which drops the thread id and the prefix
    // in front of it. The comparison then also fails if a second setting is reported.
    std::vector<std::string> named;
    for (const std::string& line : LogTexts(path))
        if (line.find("Invalid value of ") != std::string::npos)
            named.push_back(line.substr(line.find("Invalid value of ")));
    // An unknown type name in debugOutput is no error: it enables CRITICAL.
    EXPECT_EQ(named,
              (std::vector<std::string>{
                  "Invalid value of consoleOutput in [configuration]; the default is used"}));
    registrar.SetEnabledMessages({});
    log->ReleaseThreadSpecificContext();
    Zyn::Log::InstallGlobalLogger(nullptr);
}

TEST_F(YLogTest, HeaderFollowsCriticalAsEnabledBeforeTheConfiguration)
{
    WriteConfiguration("debugOutput=TEST\n");
    Zyn::Log::InitializeGlobalLogger();
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    // Type 510 is CRITICAL. It is switched off before Open, so the header is suppressed although
    // the configuration read during the same call turns the type on again.
    registrar.DisableMessage(510);
    const std::string path = m_dir / "quiet.txt";
    Zyn::Log::Open(YPath(YString(path)), YLog::Param());
    // The header was decided before the configuration enabled CRITICAL again.
    EXPECT_TRUE(LogTexts(path).empty());
    EXPECT_TRUE(registrar.IsMessageEnabled(510));
    EXPECT_TRUE(registrar.IsMessageEnabled(2));
    registrar.SetEnabledMessages({});
    Zyn::Log::GetGlobalLogger()->ReleaseThreadSpecificContext();
    Zyn::Log::InstallGlobalLogger(nullptr);
}

TEST_F(YLogTest, OpenWithoutFileLoggerRaisesNotInitialized)
{
    // Any logger an earlier test may have left is removed, so that Open finds none. The check at
    // the end makes sure that the failed call did not create the file either.
    Zyn::Log::InstallGlobalLogger(nullptr);
    const ZynTest::CaughtError caught = ZynTest::CatchYError(
        [&] { Zyn::Log::Open(YPath(YString(m_dir / "x.txt")), YLog::Param()); });
    EXPECT_EQ(caught.code, Zyn::ZYNERR_NOT_INITIALIZED);
    EXPECT_EQ(::access((m_dir / "x.txt").c_str(), F_OK), -1);
}

TEST_F(YLogTest, SettingsComeFromTheSystemProfileWithBounds)
{
    struct Case
    {
        const char* lines;
        unsigned long long maxSize;
        unsigned int maxLogFiles;
    };
    // The defaults are 104857600 bytes (100 MiB) and 3 files. Values that are too small are raised
    // to the minimum, so 1000 becomes 1048576 and 0 files becomes 1, and hexadecimal is accepted:
    // 0x200000 is 2097152. One unreadable value discards both settings, which is why "lots" with 5
    // files gives 3 and not 5.
    const Case cases[] = {
        {"", 104857600ULL, 3},
        {"logMaxSize=5242880\nlogMaxLogFiles=7\n", 5242880ULL, 7},
        {"logMaxSize=0x200000\n", 2097152ULL, 3},
        {"logMaxSize=1000\nlogMaxLogFiles=0\n", 1048576ULL, 1},
        {"logMaxSize=lots\nlogMaxLogFiles=5\n", 104857600ULL, 3},
        {"logMaxSize=2097152\nlogMaxLogFiles=many\n", 104857600ULL, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.lines);
        WriteConfiguration(c.lines);
        // The Param has to be constructed after WriteConfiguration and anew in each round, because
        // its constructor picks up the settings.
        const YLog::Param param;
        EXPECT_EQ(param.maxSize, c.maxSize);
        EXPECT_EQ(param.maxLogFiles, c.maxLogFiles);
        EXPECT_TRUE(param.localTime);
        EXPECT_FALSE(param.consoleEcho);
        EXPECT_FALSE(param.writeHeader);
        EXPECT_FALSE(param.truncateOnOpen);
    }
}

TEST_F(YLogTest, CurrentLogContentsReturnsByteRanges)
{
    const std::string path = m_dir / "ranges.txt";
    // These 12 bytes are written before the logger opens the file, so the ranges below have known
    // contents with no stamp in them.
    ZynTest::WriteFile(path, "0123456789a\n");
    YLog log;
    log.Open(MakeParam("ranges.txt"));
    struct Case
    {
        unsigned long long offset;
        unsigned long long length;
        std::string bytes;
    };
    // A length of 0 means up to the end, and a range that runs past the end is cut: offset 10 with
    // length 5 gives only bytes 10 and 11, "a\n". An offset at the end (12) or beyond it (40)
    // gives no bytes and no error.
    const Case cases[] = {
        {0, 0, "0123456789a\n"}, {0, 4, "0123"}, {4, 3, "456"}, {10, 5, "a\n"},
        {11, 0, "\n"},           {12, 0, ""},    {12, 1, ""},   {40, 0, ""},
    };
    for (const Case& c : cases)
    {
        const Zyn::Memory::YHeap<unsigned char> bytes = log.CurrentLogContents(c.offset, c.length);
        EXPECT_EQ(ZynTest::ToStdString(bytes), c.bytes) << c.offset << "+" << c.length;
    }
    // Lines go on at the end, where the reads left the position.
    ContextOf(log) << "next" << Zyn::EndLine;
    const std::string content = ZynTest::ReadFile(path);
    const Zyn::Memory::YHeap<unsigned char> all = log.CurrentLogContents(0, 0);
    EXPECT_EQ(ZynTest::ToStdString(all), content);
    // More than 12 bytes means that something was added after the original text. Parsing then
    // starts at byte 12, since the first line carries no stamp.
    ASSERT_GT(content.size(), 12u);
    EXPECT_EQ(content.substr(0, 12), "0123456789a\n");
    const std::vector<FileLoggerTest::StampedLine> added =
        FileLoggerTest::ParseLog(content.substr(12));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].text, "next");

    log.Close();
    EXPECT_FALSE(log.IsOpen());
    // A closed logger has no current file, so the call raises an error instead of returning an
    // empty range.
    EXPECT_EQ(ZynTest::CatchYError([&] { log.CurrentLogContents(0, 0); }).code,
              Zyn::ZYNERR_INVALID_PARAM);
    log.ReleaseThreadSpecificContext();
}

TEST_F(YLogTest, ClosedLoggerStillFeedsHookSignalAndConsole)
{
    const std::string path = m_dir / "closed.txt";
    YLog log;
    YLog::Param param = MakeParam("closed.txt");
    param.consoleEcho = true;
    std::vector<std::string> hooked;
    std::vector<std::string> signalled;
    log.SetLineHook([&](const YString& line) { hooked.push_back(line); });
    const auto connection =
        log.LineWritten.Connect([&](const YString& line) { signalled.push_back(line); });

    // Standard output goes to a file for the time of the test.
    const std::string echoPath = m_dir / "stdout.txt";
    FileLoggerTest::StreamToFile echo(STDOUT_FILENO, echoPath);

    // The console is redirected before the first line is logged, so the echo file receives both
    // lines.
    log.Open(param);
    ContextOf(log) << "open" << Zyn::EndLine;
    log.Close();
    ContextOf(log) << "closed" << Zyn::EndLine;

    // Standard output is put back before the checks, so that the test framework's own messages
    // reach the real console and not the file being compared.
    echo.Restore();

    EXPECT_EQ(hooked, (std::vector<std::string>{"open", "closed"}));
    EXPECT_EQ(signalled, (std::vector<std::string>{"open", "closed"}));
    // Closing stops only the file: "closed" is missing here but present in the three other
    // outputs.
    EXPECT_EQ(LogTexts(path), std::vector<std::string>{"open"});
    EXPECT_EQ(LogTexts(echoPath), (std::vector<std::string>{"open", "closed"}));
    log.ReleaseThreadSpecificContext();
}

TEST_F(YLogTest, MessagesOfTheLoggersOwnWorkAreNotWrittenInside)
{
    Zyn::Log::InitializeGlobalLogger();
    YLog* log = Zyn::Log::GetGlobalFileLogger();
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({YString("TEST")});
    log->Open(MakeParam("nested.txt"));
    // A line logged from the hook while lines are written is discarded.
    log->SetLineHook([&](const YString& line) {
        // The hook logs for "outer" alone. The plain "next" afterwards then shows that the
        // discarding ends with the line that caused it and does not silence the logger for good.
        if (line == "outer")
            ZYN_LOG(2, Zyn::Log::GetLogPrefix(*log), "from the hook");
    });
    // The empty prefix leaves the line as exactly "outer", which the comparison in the hook relies
    // on.
    ZYN_LOG(2, YString(), "outer");
    ZYN_LOG(2, YString(), "next");
    EXPECT_EQ(LogTexts(m_dir / "nested.txt"), (std::vector<std::string>{"outer", "next"}));
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});
    log->ReleaseThreadSpecificContext();
    Zyn::Log::InstallGlobalLogger(nullptr);
}

TEST_F(YLogTest, ObserversThatThrowCostNoLineAndRunOutsideTheLock)
{
    const std::string path = m_dir / "observed.txt";
    YLog log;
    log.Open(MakeParam("observed.txt"));
    // Observers that fail in every way there is, each line.
    int hooked = 0;
    int signalled = 0;
    // The counter picks the kind of failure in turn: call 0 throws a standard exception, call 1 a
    // YError, call 2 a plain int, and call 3 starts over. The 20 lines below therefore meet each
    // kind at least six times.
    log.SetLineHook([&](const YString&) {
        switch (hooked++ % 3)
        {
        case 0:
            throw std::runtime_error("hook");
        case 1:
            throw Zyn::Exception::YError(15, 7, Zyn::Exception::EXCEPTION_TYPE_CCODE, __LINE__,
                                         "test", "hook");
        default:
            throw 42;
        }
    });
    // The count goes up before the throw, so it records every call. A total of 20 shows that
    // neither the failing hook nor the slot's own exceptions stop the signal from being raised for
    // later lines.
    auto first = log.LineWritten.Connect([&](const YString&) {
        ++signalled;
        throw std::logic_error("slot");
    });
    auto second = log.LineWritten.Connect([&](const YString&) { throw 'x'; });
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
    {
        expected.push_back("line " + std::to_string(i));
        ContextOf(log) << "line " << i << Zyn::EndLine;
    }
    // The comparison is exact, so it also shows that the observers' failures leave no additional
    // lines in the file.
    EXPECT_EQ(LogTexts(path), expected);
    EXPECT_EQ(hooked, 20);
    EXPECT_EQ(signalled, 20);

    // An observer may wait for another thread that logs through the same
    // logger: the lock is not held while it runs.
    log.SetLineHook(YLog::LineHook());
    first.reset();
    second.reset();
    std::atomic<bool> otherLogged(false);
    std::atomic<bool> sawOther(false);
    std::thread other;
    const auto waiting = log.LineWritten.Connect([&](const YString& line) {
        // The line "other" also reaches this slot, on the second thread. Without this return it
        // would assign to the std::thread variable again while that still holds a running thread,
        // which calls std::terminate.
        if (line != "wait")
            return;
        other = std::thread([&] {
            ContextOf(log) << "other" << Zyn::EndLine;
            // The context belongs to the thread that wrote through it, so the second thread
            // releases its own before it ends.
            log.ReleaseThreadSpecificContext();
            otherLogged = true;
        });
        // The deadline turns a lock held during the slot into a failed check instead of a
        // deadlock: the second thread could not finish, and sawOther would stay false after five
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!otherLogged && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The result is stored while the slot is still running. A line that gets through only
        // after the slot returns does not count.
        sawOther = otherLogged.load();
    });
    ContextOf(log) << "wait" << Zyn::EndLine;
    // If the slot never ran, there is no thread to wait for, and join would throw.
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_TRUE(sawOther.load());
    // "wait" comes first because a line is already in the file when its observers run, and "other"
    // is logged from inside one of them.
    expected.push_back("wait");
    expected.push_back("other");
    EXPECT_EQ(LogTexts(path), expected);
    log.ReleaseThreadSpecificContext();
}

TEST_F(YLogTest, OnlyOurOwnPlainFileIsOpened)
{
    const std::string target = m_dir / "target.txt";
    ZynTest::WriteFile(target, "keep\n");
    ASSERT_EQ(::symlink(target.c_str(), (m_dir / "link.txt").c_str()), 0);
    // The second name gives target.txt a link count of two, so hard.txt is a regular file that is
    // also reachable elsewhere.
    ASSERT_EQ(::link(target.c_str(), (m_dir / "hard.txt").c_str()), 0);
    ZynTest::WriteFile(m_dir / "foreign.txt", "theirs\n");
    // Giving a file away to another user id needs root, so this test has to run with that
    // privilege.
    ASSERT_EQ(::chown((m_dir / "foreign.txt").c_str(), 65534, 65534), 0);
    // Nobody reads from the FIFO, so a blocking open for writing only would hang here instead of
    // failing.
    ASSERT_EQ(::mkfifo((m_dir / "fifo.txt").c_str(), 0600), 0);
    for (const char* name : {"link.txt", "hard.txt", "foreign.txt", "fifo.txt"})
    {
        SCOPED_TRACE(name);
        YLog log;
        EXPECT_TRUE(ZynTest::CatchYError([&] { log.Open(MakeParam(name)); }).raised);
        EXPECT_FALSE(log.IsOpen());
    }
    // Refusal has to come before any change: the files must be neither emptied nor appended to.
    // target.txt stands for both the symbolic and the hard link.
    EXPECT_EQ(ZynTest::ReadFile(target), "keep\n");
    EXPECT_EQ(ZynTest::ReadFile(m_dir / "foreign.txt"), "theirs\n");

    // A log kept from before is appended to and made private.
    ZynTest::WriteFile(m_dir / "old.txt", "");
    // The mode is set explicitly, whatever the umask left, so that the 0600 found later must come
    // from the logger.
    ASSERT_EQ(::chmod((m_dir / "old.txt").c_str(), 0644), 0);
    YLog log;
    YLog::Param param = MakeParam("old.txt");
    log.Open(param);
    ContextOf(log) << "first" << Zyn::EndLine;
    log.Close();
    log.Open(param);
    ContextOf(log) << "second" << Zyn::EndLine;
    EXPECT_EQ(LogTexts(m_dir / "old.txt"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(FileLoggerTest::ModeOf(m_dir / "old.txt"), 0600u);
    // Emptied on open when asked.
    log.Close();
    // The same file is opened again with only this setting changed, so the loss of "first" and
    // "second" is due to it alone.
    param.truncateOnOpen = true;
    log.Open(param);
    ContextOf(log) << "third" << Zyn::EndLine;
    EXPECT_EQ(LogTexts(m_dir / "old.txt"), std::vector<std::string>{"third"});
    log.ReleaseThreadSpecificContext();
}
TEST_F(YLogTest, FullDiskDropsWholeLinesAndGoesOnWhenSpaceReturns)
{
    const std::string mount = m_dir / "mnt";
    const std::string errors = m_dir / "stderr.txt";
    // The mount and the replaced standard error belong to the child. Its exit status tells which
    // setup step failed, 2 for the mount and 3 for the error file, and the log's contents come
    // back through send.
    const ZynTest::ChildResult result =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            if (!ZynTest::MountPrivateTmpfs(mount, "64k"))
                return 2;
            // Space that comes back later.
            ZynTest::WriteFile(mount + "/ballast", std::string(16384, 'b'));
            // The error file lies outside the small file system, so the report can still be
            // written when that is full.
            const int errFile =
                ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (errFile < 0 || ::dup2(errFile, STDERR_FILENO) < 0)
                return 3;
            YLog log;
            YLog::Param param{YPath(YString(mount + "/kvtrace.txt"))};
            // The limit of 1 MiB is far above the 64 KiB mount, so the log never grows enough to
            // rotate and only the full disk affects it.
            param.maxSize = 1048576;
            log.Open(param);
            // Far more than the file system holds.
            unsigned int next = FileLoggerTest::WriteNumbered(log, 0, 131072);
            // This is the number of the first line written after the ballast is gone, and so the
            // start of the second run expected below.
            const unsigned int refilled = next;
            ::unlink((mount + "/ballast").c_str());
            // Twenty lines of 128 bytes take 2560 bytes, which fit easily into the 16384 that the
            // ballast gave back.
            next = FileLoggerTest::WriteNumbered(log, next, 20 * 128);
            log.Close();
            send(ZynTest::ReadFile(mount + "/kvtrace.txt") + "\n" + std::to_string(refilled) + " " +
                 std::to_string(next));
            return 0;
        });
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // The numbers follow the last newline of the output, whatever newlines the log itself
    // contains. With a tail of "\n1024 1044", refilled is 1024, as stoul stops at the space, and
    // end is 1044.
    const std::string::size_type split = result.output.rfind('\n');
    ASSERT_NE(split, std::string::npos);
    const std::string content = result.output.substr(0, split);
    const unsigned int refilled = std::stoul(result.output.substr(split + 1));
    const unsigned int end = std::stoul(result.output.substr(result.output.find(' ', split) + 1));

    // Every line kept is whole: the lines written before the disk filled, none
    // while it was full, and every line after space came back.
    const std::vector<unsigned int> numbers = FileLoggerTest::LineNumbers(content);
    ASSERT_FALSE(numbers.empty());
    std::size_t first = 0;
    // Moves to the last number of the first unbroken run. For 0, 1, 2, 1024, 1025 it stops at
    // index 2, so the first run is checked as 0 up to but excluding 3, and the second has to start
    // at refilled.
    while (first + 1 < numbers.size() && numbers[first + 1] == numbers[first] + 1)
        ++first;
    ASSERT_LT(first + 1, numbers.size()) << "no line was dropped";
    FileLoggerTest::ExpectRun(
        std::vector<unsigned int>(numbers.begin(), numbers.begin() + first + 1), 0,
        numbers[first] + 1);
    FileLoggerTest::ExpectRun(std::vector<unsigned int>(numbers.begin() + first + 1, numbers.end()),
                              refilled, end);
    // Reported once.
    std::size_t reports = 0;
    for (const std::string& line : ZynTest::Lines(ZynTest::ReadFile(errors)))
        reports += line.find("Writing the log") != std::string::npos ? 1 : 0;
    // The mount has room for at most 384 of the first 1024 lines, so hundreds are dropped, yet the
    // failure is reported only once.
    EXPECT_EQ(reports, 1u);
}
} // namespace
