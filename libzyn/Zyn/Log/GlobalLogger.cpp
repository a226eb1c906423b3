#include "Zyn/Log/GlobalLogger.h"

#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YRegistrar.h"

namespace Zyn
{
namespace Log
{
namespace
{
// Sole owner of the global logger; a logger it still holds is destroyed at exit.
std::unique_ptr<YLogBase> g_logger;

// The logger DeinitializeGlobalLogger detached: kept until the next logger is
// installed (no framework thread runs then) or the process exits. Made on
// first use, so it goes before the thread layer it needs.
std::unique_ptr<YLogBase>& DetachedLogger()
{
    static std::unique_ptr<YLogBase> s_detached;
    return s_detached;
}
} // namespace

YLogBase* GetGlobalLogger()
{
    return g_logger.get();
}

void InstallGlobalLogger(std::unique_ptr<YLogBase> logger)
{
    // The new logger is in place before the old ones go, so a message written
    // while they are destroyed finds a logger.
    std::unique_ptr<YLogBase> previous = std::move(g_logger);
    g_logger = std::move(logger);
    previous.reset();
    DetachedLogger().reset();
}

void InitializeGlobalLogger()
{
    InstallGlobalLogger(std::make_unique<YLog>());
}

void DeinitializeGlobalLogger()
{
    // Not destroyed here: a thread that still holds it keeps working.
    if (g_logger)
    {
        std::unique_ptr<YLogBase>& detached = DetachedLogger();
        std::unique_ptr<YLogBase> older = std::move(detached);
        detached = std::move(g_logger);
    }
}

bool IsLogEnabled(unsigned int logType)
{
    return g_logger != nullptr && GetGlobalRegistrar().IsMessageEnabled(logType);
}
} // namespace Log
} // namespace Zyn
