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
// Made when the first logger is installed (after that logger, and so after the
// thread layer it needs), so it goes before that layer at exit.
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

    // Retires every logger kept so far, then keeps logger (when not null)
    // until the process exits. Called under g_installing.
    void Replace(std::unique_ptr<YLogBase> logger)
    {
        for (; m_retired < m_loggers.size(); ++m_retired)
        {
            try
            {
                m_loggers[m_retired]->Retire();
            }
            catch (...)
            {
            }
        }
        if (logger)
            m_loggers.push_back(std::move(logger));
    }

private:
    std::vector<std::unique_ptr<YLogBase>> m_loggers;
    // The loggers before this index are retired.
    std::size_t m_retired = 0;
};
} // namespace

YLogBase* GetGlobalLogger()
{
    return g_logger.load(std::memory_order_acquire);
}

void InstallGlobalLogger(std::unique_ptr<YLogBase> logger)
{
    std::lock_guard<std::mutex> lock(g_installing);
    YLogBase* const installed = logger.get();
    // The new logger is in place before the old ones retire, so what they
    // log meanwhile is written.
    g_logger.store(installed, std::memory_order_release);
    static YLoggerKeeper* s_keeper = nullptr;
    if (installed != nullptr && s_keeper == nullptr)
    {
        static YLoggerKeeper s_made;
        s_keeper = &s_made;
    }
    if (s_keeper != nullptr)
        s_keeper->Replace(std::move(logger));
}

void InitializeGlobalLogger()
{
    InstallGlobalLogger(std::make_unique<YLog>());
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
