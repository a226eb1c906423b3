#include "Zyn/Log/GlobalLogger.h"

#include "Zyn/Log/YRegistrar.h"

namespace Zyn
{
namespace Log
{
namespace
{
// Sole owner of the global logger; a logger it still holds is destroyed at exit.
std::unique_ptr<YLogBase> g_logger;
} // namespace

YLogBase* GetGlobalLogger()
{
    return g_logger.get();
}

void InstallGlobalLogger(std::unique_ptr<YLogBase> logger)
{
    // The new logger is in place before the old one goes, so a message written
    // while the old one is destroyed finds a logger.
    std::unique_ptr<YLogBase> previous = std::move(g_logger);
    g_logger = std::move(logger);
    previous.reset();
}

void DeinitializeGlobalLogger()
{
    // Detached, never destroyed: a thread that still holds it keeps working.
    (void)g_logger.release();
}

bool IsLogEnabled(unsigned int logType)
{
    return g_logger != nullptr && GetGlobalRegistrar().IsMessageEnabled(logType);
}
} // namespace Log
} // namespace Zyn
