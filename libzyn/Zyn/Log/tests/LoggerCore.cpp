#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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
    explicit RecordingLogger(std::atomic<int>* destroyed = nullptr)
        : YLogBase([this]() {
            ++m_contextsMade;
            return new Zyn::Log::YLogCtx(this);
        })
        , m_destroyed(destroyed)
    {
    }
    ~RecordingLogger() override
    {
        if (m_destroyed != nullptr)
            ++*m_destroyed;
    }

    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        m_lines.push_back(YString(ctx));
        ctx.Reset();
    }

    std::vector<YString> Lines()
    {
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        return m_lines;
    }

    std::atomic<int> m_contextsMade{0};

private:
    std::atomic<int>* m_destroyed;
    std::vector<YString> m_lines;
};

class Worker
{
public:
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

const unsigned int s_testType = 2; // TEST

class LoggerCoreTest : public testing::Test
{
protected:
    void SetUp() override
    {
        auto logger = std::make_unique<RecordingLogger>();
        m_logger = logger.get();
        Zyn::Log::InstallGlobalLogger(std::move(logger));
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({YString("TEST")});
    }
    void TearDown() override
    {
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});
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
                expected[i] = ThreadPart();
            }));
    }
    for (auto& thread : threads)
        thread->Start();
    for (auto& thread : threads)
        thread->Join();

    std::vector<YString> lines = m_logger->Lines();
    ASSERT_EQ(size_t(threadCount * 3), lines.size());
    std::set<std::string> ids(expected.begin(), expected.end());
    EXPECT_EQ(size_t(threadCount), ids.size());
    for (int i = 0; i < threadCount; ++i)
    {
        for (int line = 0; line < 3; ++line)
        {
            const std::string text = expected[i] + " LogCoreTest::DerivedWorker: thread " +
                                     std::to_string(i) + " line " + std::to_string(line) + "\n";
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), YString(text))) << text;
        }
    }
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
    ZYN_LOG(0x2000001, prefix(), "value " << value());
    ZYN_LOG(22, prefix(), "value " << value());
    EXPECT_EQ(0, built);
    EXPECT_EQ(0, m_logger->m_contextsMade.load());
    EXPECT_TRUE(m_logger->Lines().empty());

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
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({YString("TEST"), YString("CRITICAL")});
    const YString prefix("P: ");
    // An elapsed time beyond 32 bits raises YError 111, which logs itself.
    EXPECT_NO_THROW(ZYN_LOG(s_testType, prefix, "before " << Zyn::ElapsedTime << -1LL << " after"));
    EXPECT_NO_THROW(
        ZYN_LOG(s_testType, prefix, "again " << Zyn::ElapsedTime << 5000000000ULL << " after"));
    ZYN_LOG(s_testType, prefix, "next " << 5);

    const std::vector<YString> lines = m_logger->Lines();
    ASSERT_EQ(3u, lines.size());
    // The errors' own lines are whole lines under their log type.
    const std::string critical = ThreadPart() + " Critical: ";
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(0u, lines[i].find(critical)) << lines[i];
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
    EXPECT_EQ(4u, m_logger->Lines().size());
}

TEST_F(LoggerCoreTest, UnendedTextGoesOutWithTheNextEndedMessage)
{
    Zyn::Log::YLogCtx& ctx = *m_logger->GetThreadSpecificContext();
    EXPECT_EQ(&ctx, m_logger->GetThreadSpecificContext());
    ctx << "a";
    EXPECT_TRUE(m_logger->Lines().empty());
    ctx << "b" << Zyn::EndLine;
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

TEST(GlobalLogger, InstallReplacesAndDeinitializeDetaches)
{
    std::atomic<int> destroyed{0};
    EXPECT_EQ(nullptr, Zyn::Log::GetGlobalLogger());
    auto first = std::make_unique<RecordingLogger>(&destroyed);
    Zyn::Log::InstallGlobalLogger(std::move(first));
    auto second = std::make_unique<RecordingLogger>(&destroyed);
    RecordingLogger* secondRaw = second.get();
    Zyn::Log::InstallGlobalLogger(std::move(second));
    EXPECT_EQ(1, destroyed.load());
    EXPECT_EQ(secondRaw, Zyn::Log::GetGlobalLogger());

    Zyn::Log::DeinitializeGlobalLogger();
    EXPECT_EQ(nullptr, Zyn::Log::GetGlobalLogger());
    EXPECT_EQ(1, destroyed.load());
    EXPECT_FALSE(Zyn::Log::IsLogEnabled(510));
    // The detached logger lives until the next one is installed.
    auto third = std::make_unique<RecordingLogger>(&destroyed);
    Zyn::Log::InstallGlobalLogger(std::move(third));
    EXPECT_EQ(2, destroyed.load());
    Zyn::Log::InstallGlobalLogger(nullptr);
    EXPECT_EQ(3, destroyed.load());
}

TEST(YLogCtx, ContextWithoutOwnerKeepsItsText)
{
    Zyn::Log::YLogCtx ctx(nullptr);
    ctx << "kept" << Zyn::EndLine;
    EXPECT_EQ(YString("kept\n"), YString(ctx));
}
} // namespace LogCoreTest
