#pragma once

#include <memory>

#include "Zyn/Log/YLogBase.h"

namespace Zyn
{
namespace Log
{
// The global logger, or null when there is none. While it is null no message
// is built anywhere. Set and cleared only while no other framework thread runs.
YLogBase* GetGlobalLogger();

// Installs logger as the global logger (taking ownership), then destroys the
// logger it replaced and the one DeinitializeGlobalLogger detached, if any.
// Call while no other framework thread runs.
void InstallGlobalLogger(std::unique_ptr<YLogBase> logger);

// Installs a new, unopened file logger (YLog) the same way.
void InitializeGlobalLogger();

// Sets the global logger to null without destroying it: the detached logger
// stays alive (its file open unless closed before) until the next logger is
// installed or the process exits.
void DeinitializeGlobalLogger();

// True when a global logger exists and the log type is enabled: the test that
// comes before any message is built.
bool IsLogEnabled(unsigned int logType);
} // namespace Log
} // namespace Zyn
