/*
 * Tests logging from the ZYN_LOG macro through the global logger down to the per-thread contexts.
 * RecordingLogger keeps its output in memory: a thread's first message makes a context through the
 * factory handed to YLogBase, text gathers there, and a flush passes it to FlushInternal, which
 * stores it as one entry under the logger's mutex. The global logger and the registrar's enable
 * mask are process-wide, so tests that change them set both up first and reset them before they
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YThread.h"

using Zyn::YString;

namespace LogCoreTest
{
// Records each flushed context as one entry.
class RecordingLogger : public Zyn::Log::YLogBase
{
public:
    // The factory captures this while the base is still being built, and m_contextsMade is
    // initialised only after the base constructor returns. It must therefore run later, when a
    // thread first asks for a context.
    explicit RecordingLogger(std::atomic<int>* destroyed = nullptr)
        : YLogBase([this]() {
            ++m_contextsMade;
            return new Zyn::Log::YLogCtx(this);
        })
        , m_destroyed(destroyed)
    {
    }
    // The counter lies outside the logger so that it can be read after the logger is gone; null
    // means nobody counts.
    ~RecordingLogger() override
    {
        if (m_destroyed != nullptr)
            ++*m_destroyed;
    }

    // The text is copied before Reset empties the context. Without Reset, the next entry of the
    // same thread would begin with this one's text again.
    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        m_lines.push_back(YString(ctx));
        ctx.Reset();
    }

    // Returns a copy, so the caller can walk it without the lock while other threads still append.
    std::vector<YString> Lines()
    {
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        return m_lines;
    }

    // Only counts, so a retired logger still records what late threads send to it.
    void Retire() override { ++m_retired; }

    // Lets a polling loop watch progress without copying every line.
    size_t Count()
    {
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        return m_lines.size();
    }

    // Atomic because the factory runs on whichever thread is logging, outside GetMutex().
    std::atomic<int> m_contextsMade{0};
    std::atomic<int> m_retired{0};

private:
    std::atomic<int>* m_destroyed;
    std::vector<YString> m_lines;
};

class Worker
{
public:
    // Makes the class polymorphic, so a prefix built through a Worker reference names
    // DerivedWorker.
    virtual ~Worker() = default;
};
class DerivedWorker : public Worker
{
};
struct PlainRecord
{
    int m_value = 0;
};
struct NamedRecord
{
    YString m_name;
};

std::string ThreadPart()
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x",
                  static_cast<unsigned int>(Zyn::Thread::GetThreadId()));
    return text;
}

// Category 0, number 2. The registrar must know this id as TEST: an unknown name would enable
// CRITICAL instead, and messages of this type would be dropped.
const unsigned int s_testType = 2; // TEST

class LoggerCoreTest : public testing::Test
{
protected:
    void SetUp() override
    {
        auto logger = std::make_unique<RecordingLogger>();
        // The raw pointer is taken before ownership moves away. It stays usable because an
        // installed logger is not destroyed when it is replaced.
        m_logger = logger.get();
        Zyn::Log::InstallGlobalLogger(std::move(logger));
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({YString("TEST")});
    }
    void TearDown() override
    {
        // An empty list leaves just CRITICAL enabled.
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});
        // Leaves no global logger behind; ReplacedAndDetachedLoggersStayUsable expects none when
        // it starts.
        Zyn::Log::InstallGlobalLogger(nullptr);
    }

    RecordingLogger* m_logger = nullptr;
};
} // namespace LogCoreTest

namespace Zyn
{
namespace Log
{
template <>
YString GetLogPostfix<LogCoreTest::NamedRecord>(const LogCoreTest::NamedRecord& record)
{
    return YString(" ") + record.m_name;
}
} // namespace Log
} // namespace Zyn

namespace LogCoreTest
{
TEST_F(LoggerCoreTest, EachThreadWritesItsOwnIdAndTheClassPrefix)
{
    const int threadCount = 4;
    // Sized up front so that each thread writes its own element without a lock; the elements are
    // read after the joins.
    std::vector<std::string> expected(threadCount);
    std::vector<std::unique_ptr<Zyn::Thread::YThread>> threads;
    DerivedWorker worker;
    for (int i = 0; i < threadCount; ++i)
    {
        threads.push_back(std::make_unique<Zyn::Thread::YThread>(
            YString("Log test ") + std::to_string(i), [&expected, &worker, i]() {
                const Worker& base = worker;
                for (int line = 0; line < 3; ++line)
                    ZYN_LOG(s_testType, Zyn::Log::GetLogPrefix(base),
                            "thread " << i << " line " << line);
                // Must run inside the thread, since ThreadPart describes its caller.
                expected[i] = ThreadPart();
            }));
    }
    for (auto& thread : threads)
        thread->Start();
    for (auto& thread : threads)
        thread->Join();

    std::vector<YString> lines = m_logger->Lines();
    ASSERT_EQ(size_t(threadCount * 3), lines.size());
    // The set merges equal ids, so a size of 4 proves that the threads' ids differ.
    std::set<std::string> ids(expected.begin(), expected.end());
    EXPECT_EQ(size_t(threadCount), ids.size());
    for (int i = 0; i < threadCount; ++i)
    {
        for (int line = 0; line < 3; ++line)
        {
            const std::string text = expected[i] + " LogCoreTest::DerivedWorker: thread " +
                                     std::to_string(i) + " line " + std::to_string(line) + "\n";
            // Searched for rather than compared by position, because the threads' lines may
            // interleave in any order.
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), YString(text))) << text;
        }
    }
    // Twelve lines but four contexts: each thread reuses the one made for its first line.
    EXPECT_EQ(threadCount, m_logger->m_contextsMade.load());
}

TEST_F(LoggerCoreTest, DisabledTypeBuildsNothing)
{
    int built = 0;
    auto prefix = [&built]() {
        ++built;
        return YString("P: ");
    };
    auto value = [&built]() { return ++built; };
    // 0x2000001 is number 1 of category 2 and 22 is number 22 of category 0. Neither is TEST or
    // CRITICAL, so both are disabled.
    ZYN_LOG(0x2000001, prefix(), "value " << value());
    ZYN_LOG(22, prefix(), "value " << value());
    EXPECT_EQ(0, built);
    EXPECT_EQ(0, m_logger->m_contextsMade.load());
    EXPECT_TRUE(m_logger->Lines().empty());

    // The prefix is evaluated first and raises built to 1; value() then returns 2, hence "P: value
    // 2".
    ZYN_LOG(s_testType, prefix(), "value " << value());
    EXPECT_EQ(2, built);
    ASSERT_EQ(1u, m_logger->Lines().size());
    EXPECT_EQ(YString("P: value 2\n"), m_logger->Lines()[0]);

    // Without a global logger nothing is built either.
    Zyn::Log::InstallGlobalLogger(nullptr);
    ZYN_LOG(s_testType, prefix(), "value " << value());
    EXPECT_EQ(2, built);
}

TEST_F(LoggerCoreTest, ValueThatRaisesDropsItsStatementWholeAndNeverThrows)
{
    // CRITICAL carries the errors' own lines, which are counted below.
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({YString("TEST"), YString("CRITICAL")});
    const YString prefix("P: ");
    // An elapsed time beyond 32 bits raises YError 111, which logs itself.
    EXPECT_NO_THROW(ZYN_LOG(s_testType, prefix, "before " << Zyn::ElapsedTime << -1LL << " after"));
    // 5000000000 exceeds the 32-bit maximum of 4294967295, so this fails like the negative value
    // above.
    EXPECT_NO_THROW(
        ZYN_LOG(s_testType, prefix, "again " << Zyn::ElapsedTime << 5000000000ULL << " after"));
    ZYN_LOG(s_testType, prefix, "next " << 5);

    const std::vector<YString> lines = m_logger->Lines();
    // One line for each of the two errors and one for the statement that succeeds.
    ASSERT_EQ(3u, lines.size());
    // The errors' own lines are whole lines under their log type.
    const std::string critical = ThreadPart() + " Critical: ";
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(0u, lines[i].find(critical)) << lines[i];
        // "before" was already streamed when the value failed, so it has to be discarded before
        // the error is logged on the same thread.
        EXPECT_EQ(std::string::npos, lines[i].find("before")) << lines[i];
        EXPECT_EQ('\n', lines[i].back());
    }
    // Nothing of the dropped statements, and no modifier left over: 5 is a
    // plain number.
    EXPECT_EQ(YString("P: next 5\n"), lines[2]);

    // A statement that fails before its first value leaves nothing either.
    auto throwing = []() -> YString { throw std::runtime_error("no prefix"); };
    EXPECT_NO_THROW(ZYN_LOG(s_testType, throwing(), "x"));
    ZYN_LOG(s_testType, prefix, "last");
    EXPECT_EQ(YString("P: last\n"), m_logger->Lines().back());
    // Only "last" is added to the three lines: a std::runtime_error, unlike YError, does not log
    // itself.
    EXPECT_EQ(4u, m_logger->Lines().size());
}

TEST_F(LoggerCoreTest, UnendedTextGoesOutWithTheNextEndedMessage)
{
    Zyn::Log::YLogCtx& ctx = *m_logger->GetThreadSpecificContext();
    EXPECT_EQ(&ctx, m_logger->GetThreadSpecificContext());
    ctx << "a";
    EXPECT_TRUE(m_logger->Lines().empty());
    ctx << "b" << Zyn::EndLine;
    // The newline inside the text ends nothing; only EndLine or Flush sends the entry out. EndLine
    // appends a newline first, while Flush adds none, as "e" shows.
    ctx << "c\nd" << Zyn::EndLine;
    ctx << "e" << Zyn::Flush;
    EXPECT_EQ((std::vector<YString>{"ab\n", "c\nd\n", "e"}), m_logger->Lines());
}

TEST_F(LoggerCoreTest, PrefixesNameTheThreadAndTheClass)
{
    const std::string thread = ThreadPart();
    ASSERT_EQ(10u, thread.size());
    EXPECT_EQ(YString(thread + " Module: "), Zyn::Log::GetLogPrefix(YString("Module")));
    EXPECT_EQ(YString(thread + " Module: "), Zyn::Log::GetLogPrefix("Module"));
    EXPECT_EQ(YString(thread + " Critical: "), Zyn::Log::GetLogTypePrefix(510));
    EXPECT_EQ(YString(thread + " Zyn_exc: "), Zyn::Log::GetLogTypePrefix(15));

    DerivedWorker derived;
    const Worker& base = derived;
    EXPECT_EQ(YString(thread + " LogCoreTest::DerivedWorker: "), Zyn::Log::GetLogPrefix(base));
    // Repeated on purpose: a second call for the same class must give the same text as the first.
    EXPECT_EQ(YString(thread + " LogCoreTest::DerivedWorker: "), Zyn::Log::GetLogPrefix(base));
    EXPECT_EQ(YString(thread + " LogCoreTest::PlainRecord: "),
              Zyn::Log::GetLogPrefix(PlainRecord()));
    NamedRecord named;
    named.m_name = "queue";
    EXPECT_EQ(YString(thread + " LogCoreTest::NamedRecord queue: "), Zyn::Log::GetLogPrefix(named));
}

TEST_F(LoggerCoreTest, ThreadsGetTheirOwnContexts)
{
    Zyn::Log::YLogCtx* mine = m_logger->GetThreadSpecificContext();
    Zyn::Log::YLogCtx* theirs = nullptr;
    Zyn::Log::YLogCtx* theirsAgain = nullptr;
    Zyn::Thread::YThread thread("Context test", [&]() {
        // Written by the other thread and read here after Join, so the plain pointers need no
        // lock.
        theirs = m_logger->GetThreadSpecificContext();
        theirsAgain = m_logger->GetThreadSpecificContext();
    });
    thread.Start();
    thread.Join();
    EXPECT_NE(nullptr, theirs);
    EXPECT_EQ(theirs, theirsAgain);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(m_logger, mine->GetOwner());
}

// Loggers installed globally live until the process exits, so what they
// count must too.
std::atomic<int> g_destroyed{0};

// Follows two loggers through replacement, detachment and late use. Since a thread may still hold
// an old pointer, replacing a logger retires it but does not destroy it.
TEST(GlobalLogger, ReplacedAndDetachedLoggersStayUsable)
{
    EXPECT_EQ(nullptr, Zyn::Log::GetGlobalLogger());
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({YString("TEST")});
    auto first = std::make_unique<RecordingLogger>(&g_destroyed);
    RecordingLogger* firstRaw = first.get();
    Zyn::Log::InstallGlobalLogger(std::move(first));
    // A thread that read the pointer before the logger was replaced.
    Zyn::Log::YLogBase* const held = Zyn::Log::GetGlobalLogger();
    auto second = std::make_unique<RecordingLogger>(&g_destroyed);
    RecordingLogger* secondRaw = second.get();
    Zyn::Log::InstallGlobalLogger(std::move(second));
    EXPECT_EQ(secondRaw, Zyn::Log::GetGlobalLogger());
    EXPECT_EQ(1, firstRaw->m_retired.load());

    // Detaching retires nothing; the next install retires the detached one.
    Zyn::Log::DeinitializeGlobalLogger();
    EXPECT_EQ(nullptr, Zyn::Log::GetGlobalLogger());
    EXPECT_EQ(0, secondRaw->m_retired.load());
    // Type 2 is still enabled in the registrar; the answer is false because no global logger is
    // installed.
    EXPECT_FALSE(Zyn::Log::IsLogEnabled(2));
    ZYN_LOG(s_testType, YString("P: "), "dropped");
    // Goes to the logger it is given, not the global one, so the first logger records it although
    // it is already retired.
    ZYN_LOG_TO(held, s_testType, YString("P: "), "late");
    EXPECT_EQ(std::vector<YString>{YString("P: late\n")}, firstRaw->Lines());
    EXPECT_TRUE(secondRaw->Lines().empty());

    Zyn::Log::InstallGlobalLogger(std::make_unique<RecordingLogger>(&g_destroyed));
    EXPECT_EQ(1, secondRaw->m_retired.load());
    Zyn::Log::InstallGlobalLogger(nullptr);
    // Still 1: later installs do not retire a logger again.
    EXPECT_EQ(1, firstRaw->m_retired.load());
    EXPECT_EQ(0, g_destroyed.load());
    // The "late" message made a context for this thread in the first logger; it is given up here.
    firstRaw->ReleaseThreadSpecificContext();
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});
}

// With every thread-specific key of the process in use, a new logger cannot
// make its store: the message is lost and the error raised for it is logged
// through a private context of that logger, without waiting for the store
// being made; once a key is free again, the logger works.
TEST(GlobalLogger, AStoreThatCannotBeMadeLogsItsErrorAndDoesNotWait)
{
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({YString("TEST")});
    auto made = std::make_unique<RecordingLogger>();
    RecordingLogger* const logger = made.get();
    Zyn::Log::InstallGlobalLogger(std::move(made));
    std::vector<pthread_key_t> keys;
    pthread_key_t key;
    // Takes keys until creation fails, which means the process has none left.
    while (::pthread_key_create(&key, nullptr) == 0)
        keys.push_back(key);
    ASSERT_FALSE(keys.empty());
    // Run on a thread of its own so that a wait fails the test instead of
    // hanging it.
    std::atomic<bool> done{false};
    std::thread attempt([&]() {
        ZYN_LOG(s_testType, YString("P: "), "lost");
        done = true;
    });
    // Waits at most about ten seconds, 2000 rounds of 5 ms, and ends early once the statement
    // returns.
    for (int i = 0; i < 2000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The keys go back before anything is judged, so the logger can make its store below.
    for (const pthread_key_t each : keys)
        ::pthread_key_delete(each);
    if (!done)
    {
        ADD_FAILURE() << "logging waits for the store it is making";
        // Joining the stuck thread would hang and destroying it unjoined would call
        // std::terminate, so the process ends here without running destructors.
        std::_Exit(1);
    }
    attempt.join();
    const std::vector<YString> lines = logger->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(std::string(lines[0]).find("Failed to allocate TLS data"), std::string::npos)
        << lines[0];
    // The error's private context does not come from the factory, so nothing was counted.
    EXPECT_EQ(logger->m_contextsMade.load(), 0);

    ZYN_LOG(s_testType, YString("P: "), "kept");
    EXPECT_EQ(logger->Lines().back(), YString("P: kept\n"));
    logger->ReleaseThreadSpecificContext();
    Zyn::Log::InstallGlobalLogger(nullptr);
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});
}

// Threads log without pause while the main thread keeps replacing the global
// logger: every line reaches exactly one logger, whole, and nothing is used
// after it is freed (run under TSan and ASan).
TEST(GlobalLogger, ThreadsLogWhileLoggersAreReplaced)
{
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({YString("TEST")});
    std::vector<RecordingLogger*> loggers;
    auto install = [&loggers]() {
        auto logger = std::make_unique<RecordingLogger>();
        loggers.push_back(logger.get());
        Zyn::Log::InstallGlobalLogger(std::move(logger));
    };
    // A logger must be in place before the threads start, or their first lines would be dropped
    // yet still counted in written.
    install();

    const int threadCount = 4;
    const int installs = 60;
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<int> written(threadCount, 0);
    std::vector<std::unique_ptr<Zyn::Thread::YThread>> threads;
    for (int i = 0; i < threadCount; ++i)
    {
        threads.push_back(std::make_unique<Zyn::Thread::YThread>(
            YString("Logging ") + std::to_string(i), [&, i]() {
                ++running;
                int line = 0;
                while (!stop.load())
                {
                    ZYN_LOG(s_testType, YString("T: "), i << " " << line);
                    ++line;
                }
                // Numbering starts at 0, so after the loop line equals the number of statements
                // issued.
                written[i] = line;
            }));
    }
    for (auto& thread : threads)
        thread->Start();
    // Replacing starts once every thread is logging; otherwise many installs could pass without
    // any competition.
    while (running.load() < threadCount)
        Zyn::Thread::Yield();
    for (int n = 0; n < installs; ++n)
    {
        // Let some lines reach the current logger before it is replaced.
        const size_t target = loggers.back()->Count() + threadCount;
        while (loggers.back()->Count() < target)
            Zyn::Thread::Yield();
        install();
    }
    stop = true;
    for (auto& thread : threads)
        thread->Join();
    Zyn::Log::InstallGlobalLogger(nullptr);
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});

    // Each thread's lines, in the order it wrote them, across all loggers.
    std::vector<std::vector<int>> seen(threadCount);
    for (RecordingLogger* logger : loggers)
    {
        for (const YString& text : logger->Lines())
        {
            int thread = -1;
            int line = -1;
            char end = 0;
            // The %c picks up the character after the number: "T: 2 17\n" yields 2, 17 and the
            // newline. A line cut off after its number yields just two items and fails.
            ASSERT_EQ(3, std::sscanf(text.c_str(), "T: %d %d%c", &thread, &line, &end)) << text;
            ASSERT_EQ('\n', end) << text;
            ASSERT_TRUE(thread >= 0 && thread < threadCount) << text;
            seen[thread].push_back(line);
        }
    }
    for (int i = 0; i < threadCount; ++i)
    {
        // Sorted so that the check concerns completeness alone. With equal sizes and value n at
        // position n, no line is missing or doubled.
        std::sort(seen[i].begin(), seen[i].end());
        ASSERT_EQ(size_t(written[i]), seen[i].size()) << "thread " << i;
        for (int line = 0; line < written[i]; ++line)
            ASSERT_EQ(line, seen[i][line]) << "thread " << i;
    }
    // The first install plus 60 replacements makes 61.
    EXPECT_EQ(size_t(installs + 1), loggers.size());
}

TEST(YLogCtx, ContextWithoutOwnerKeepsItsText)
{
    Zyn::Log::YLogCtx ctx(nullptr);
    // With no owner there is nobody to flush to, so EndLine just adds the newline and the text
    // stays in the context.
    ctx << "kept" << Zyn::EndLine;
    EXPECT_EQ(YString("kept\n"), YString(ctx));
}
} // namespace LogCoreTest
