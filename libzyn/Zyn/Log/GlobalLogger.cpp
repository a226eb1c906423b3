#include "Zyn/Log/GlobalLogger.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YRegistrar.h"

namespace Zyn
{
namespace Log
{
namespace
{
// The logger every thread reads when it logs, without a lock.
std::atomic<YLogBase*> g_logger{nullptr};

// Serialises installing; the logging path never takes it.
std::mutex g_installing;

// Owns every logger ever installed. A replaced or detached logger may still be
// in use by a thread that read the pointer just before it changed, and nothing
// tells when that use ends, so none is destroyed before the process exits;
// installing a logger retires the ones before it instead (their files close).
// The file logger that InitializeGlobalLogger made is made again from the
// same object the next time: each logger holds a thread-specific key for its
// whole life, and a framework started and stopped over and over would
// otherwise use up the process's keys. Made when the first logger is
// installed (after that logger, and so after the thread layer it needs), so it
// goes before that layer at exit.
class YLoggerKeeper
{
public:
    YLoggerKeeper() = default;
    YLoggerKeeper(const YLoggerKeeper&) = delete;
    YLoggerKeeper& operator=(const YLoggerKeeper&) = delete;

    ~YLoggerKeeper()
    {
        // Nothing new reaches a logger once their destruction has begun.
        g_logger.store(nullptr, std::memory_order_release);
        while (!m_loggers.empty())
            m_loggers.pop_back();
    }

    // Retires every logger kept so far but installed (the one just
    // installed), then keeps logger (when not null) until the process exits.
    // Called under g_installing.
    void Replace(std::unique_ptr<YLogBase> logger, const YLogBase* installed)
    {
        for (Kept& kept : m_loggers)
        {
            if (kept.logger.get() == installed)
            {
                kept.retired = false;
                continue;
            }
            if (kept.retired)
                continue;
            kept.retired = true;
            try
            {
                kept.logger->Retire();
            }
            catch (...)
            {
            }
        }
        if (logger)
            m_loggers.push_back(Kept{std::move(logger), false});
    }

    // The file logger of the last InitializeGlobalLogger, or null.
    YLog* GetFileLogger() const { return m_fileLogger; }
    void SetFileLogger(YLog* logger) { m_fileLogger = logger; }

private:
    struct Kept
    {
        std::unique_ptr<YLogBase> logger;
        bool retired;
    };
    std::vector<Kept> m_loggers;
    YLog* m_fileLogger = nullptr;
};

// The keeper, made with the first logger installed (null before).
YLoggerKeeper* g_keeper = nullptr;

// Installs logger (kept already, or to be kept when owned is given). Called
// under g_installing.
void Install(YLogBase* logger, std::unique_ptr<YLogBase> owned)
{
    // The new logger is in place before the old ones retire, so what they
    // log meanwhile is written.
    g_logger.store(logger, std::memory_order_release);
    if (logger != nullptr && g_keeper == nullptr)
    {
        static YLoggerKeeper s_made;
        g_keeper = &s_made;
    }
    if (g_keeper != nullptr)
        g_keeper->Replace(std::move(owned), logger);
}
} // namespace

YLogBase* GetGlobalLogger()
{
    return g_logger.load(std::memory_order_acquire);
}

void InstallGlobalLogger(std::unique_ptr<YLogBase> logger)
{
    std::lock_guard<std::mutex> lock(g_installing);
    YLogBase* const installed = logger.get();
    Install(installed, std::move(logger));
}

void InitializeGlobalLogger()
{
    std::lock_guard<std::mutex> lock(g_installing);
    if (YLog* const reused = g_keeper != nullptr ? g_keeper->GetFileLogger() : nullptr)
    {
        // Closed and set back to a new logger's state before it is installed
        // again; a thread still writing through it meanwhile is served.
        reused->Renew();
        Install(reused, nullptr);
        return;
    }
    std::unique_ptr<YLog> made = std::make_unique<YLog>();
    YLog* const logger = made.get();
    Install(logger, std::move(made));
    g_keeper->SetFileLogger(logger);
}

void DeinitializeGlobalLogger()
{
    // Detached, not retired: a thread still writing through it keeps its file.
    std::lock_guard<std::mutex> lock(g_installing);
    g_logger.store(nullptr, std::memory_order_release);
}

bool IsLogEnabled(unsigned int logType)
{
    return GetGlobalLogger() != nullptr && GetGlobalRegistrar().IsMessageEnabled(logType);
}
} // namespace Log
} // namespace Zyn
