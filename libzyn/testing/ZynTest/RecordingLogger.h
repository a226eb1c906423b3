#pragma once

// A global logger for tests that keeps every line written to it.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/String/YString.h"

namespace ZynTest
{
// Keeps every flushed line. Thread-safe.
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

    std::vector<Zyn::YString> Lines() const
    {
        Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        return m_lines;
    }

    // The lines that hold text.
    std::vector<Zyn::YString> LinesContaining(const std::string& text) const
    {
        std::vector<Zyn::YString> found;
        for (const Zyn::YString& line : Lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    std::vector<Zyn::YString> m_lines;
};

// Installs a RecordingLogger as the global logger with the given log types
// enabled for its lifetime; afterwards disables those that it enabled and
// removes the logger. Use on the test's main thread only.
class ScopedRecordingLogger
{
public:
    explicit ScopedRecordingLogger(std::initializer_list<unsigned int> types)
    {
        auto owned = std::make_unique<RecordingLogger>();
        m_logger = owned.get();
        Zyn::Log::InstallGlobalLogger(std::move(owned));
        Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
        for (unsigned int type : types)
        {
            if (registrar.IsMessageEnabled(type))
                continue;
            registrar.EnableMessage(type);
            m_types.push_back(type);
        }
    }
    ScopedRecordingLogger(const ScopedRecordingLogger&) = delete;
    ScopedRecordingLogger& operator=(const ScopedRecordingLogger&) = delete;
    ~ScopedRecordingLogger()
    {
        for (unsigned int type : m_types)
            Zyn::Log::GetGlobalRegistrar().DisableMessage(type);
        m_logger->ReleaseThreadSpecificContext();
        Zyn::Log::InstallGlobalLogger(nullptr);
    }

    RecordingLogger& operator*() const { return *m_logger; }
    RecordingLogger* operator->() const { return m_logger; }

private:
    std::vector<unsigned int> m_types;
    RecordingLogger* m_logger;
};
} // namespace ZynTest
