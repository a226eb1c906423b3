#ifndef ZYN_THREAD_TESTS_TASKTESTSUPPORT_H
#define ZYN_THREAD_TESTS_TASKTESTSUPPORT_H

// Shared by the task-layer tests: a fixture that brings the task layer up and
// down, a logger that records its lines, and polling helpers.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"

namespace TaskTest {

inline Zyn::Time::YDuration Ms(unsigned long long ms)
{
    return Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, ms);
}

inline unsigned long long MsSince(const Zyn::Time::YPrecise& start)
{
    return (Zyn::Time::YPrecise::Now() - start).AsMilliseconds(false);
}

inline void SleepMs(unsigned long long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls until the predicate holds or the time is up; returns the last result.
inline bool WaitFor(const boost::function<bool()>& predicate, unsigned long long timeoutMs = 10000)
{
    const Zyn::Time::YPrecise start = Zyn::Time::YPrecise::Now();
    while (!predicate()) {
        if (MsSince(start) > timeoutMs)
            return predicate();
        SleepMs(2);
    }
    return true;
}

// Records every flushed line.
class RecordingLogger : public Zyn::Log::YLogBase
{
public:
    RecordingLogger()
        : YLogBase([this]() { return new Zyn::Log::YLogCtx(this); })
    {
    }

    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        m_lines.push_back(Zyn::YString(ctx));
        ctx.Reset();
    }

    std::vector<Zyn::YString> Lines()
    {
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        return m_lines;
    }

    bool HasLineContaining(const std::string& text)
    {
        for (const Zyn::YString& line : Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::vector<Zyn::YString> m_lines;
};

// Brings the task layer up before each test and down after it.
class TaskLayerTest : public ::testing::Test
{
protected:
    void SetUp() override { Zyn::Thread::InitializeTaskLayer(MasterParam()); }
    void TearDown() override { Zyn::Thread::DeinitializeTaskLayer(); }

    virtual Zyn::Thread::YTaskManager::Param MasterParam() { return Zyn::Thread::GetMasterTaskManagerParam(); }
};

// Installs a recording logger with the given log types enabled for its life.
class ScopedRecordingLogger
{
public:
    explicit ScopedRecordingLogger(std::initializer_list<unsigned int> types)
    {
        std::unique_ptr<RecordingLogger> logger(new RecordingLogger());
        m_logger = logger.get();
        Zyn::Log::InstallGlobalLogger(std::move(logger));
        for (unsigned int type : types)
            Zyn::Log::GetGlobalRegistrar().EnableMessage(type);
        m_types = types;
    }
    ~ScopedRecordingLogger()
    {
        for (unsigned int type : m_types)
            Zyn::Log::GetGlobalRegistrar().DisableMessage(type);
        Zyn::Log::DeinitializeGlobalLogger();
    }
    ScopedRecordingLogger(const ScopedRecordingLogger&) = delete;
    ScopedRecordingLogger& operator=(const ScopedRecordingLogger&) = delete;

    RecordingLogger& Get() { return *m_logger; }

private:
    RecordingLogger* m_logger;
    std::vector<unsigned int> m_types;
};

} // namespace TaskTest

#endif
