#pragma once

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

#include "ZynTest/Durations.h"
#include "ZynTest/RecordingLogger.h"

namespace TaskTest
{

using ZynTest::Ms;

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
    while (!predicate())
    {
        if (MsSince(start) > timeoutMs)
            return predicate();
        SleepMs(2);
    }
    return true;
}

// Records every flushed line and the log types a test enabled.
class RecordingLogger : public ZynTest::RecordingLogger
{
public:
    void Enable(std::initializer_list<unsigned int> types)
    {
        for (unsigned int type : types)
        {
            Zyn::Log::GetGlobalRegistrar().EnableMessage(type);
            m_enabled.push_back(type);
        }
    }
    const std::vector<unsigned int>& Enabled() const { return m_enabled; }

    bool HasLineContaining(const std::string& text) const { return !LinesContaining(text).empty(); }

private:
    std::vector<unsigned int> m_enabled;
};

// Brings the task layer up before each test and down after it.
class TaskLayerTest : public ::testing::Test
{
protected:
    void SetUp() override { Zyn::Thread::InitializeTaskLayer(MasterParam()); }
    void TearDown() override { Zyn::Thread::DeinitializeTaskLayer(); }

    virtual Zyn::Thread::YTaskManager::Param MasterParam()
    {
        return Zyn::Thread::GetMasterTaskManagerParam();
    }
};

// The task layer with a recording logger installed before it comes up and
// removed after it went down, so that no framework thread writes meanwhile.
class LoggedTaskLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::unique_ptr<RecordingLogger> logger(new RecordingLogger());
        m_logger = logger.get();
        Zyn::Log::InstallGlobalLogger(std::move(logger));
        Zyn::Thread::InitializeTaskLayer();
    }
    void TearDown() override
    {
        Zyn::Thread::DeinitializeTaskLayer();
        for (unsigned int type : m_logger->Enabled())
            Zyn::Log::GetGlobalRegistrar().DisableMessage(type);
        Zyn::Log::InstallGlobalLogger(std::unique_ptr<Zyn::Log::YLogBase>());
    }
    RecordingLogger& Logger() { return *m_logger; }

private:
    RecordingLogger* m_logger = nullptr;
};

} // namespace TaskTest
