#pragma once

#include <memory>

#include "Zyn/Log/YLogBase.h"

namespace Zyn
{
namespace Log
{
// The global logger, or null when there is none. While it is null no message
// is built anywhere. Any thread may read it at any time, also while another
// installs a logger: a logger once installed stays alive until the process
// exits.
YLogBase* GetGlobalLogger();

// Installs logger (null for none) as the global logger, taking ownership,
// then retires every logger installed before it (YLogBase::Retire: a file
// logger closes its file), the one it replaces and one detached before alike.
// A retired logger stays usable and is destroyed only at process exit, with
// every other logger installed, since a thread may still be writing through
// it. Safe to call from any thread; installs are meant to be rare (each keeps
// its logger object and its thread-local slot until exit).
void InstallGlobalLogger(std::unique_ptr<YLogBase> logger);

// Installs an unopened file logger (YLog) the same way. The first call makes
// it; later calls install that same object again, renewed (YLog::Renew), so
// that starting and stopping the framework any number of times holds one
// logger and one thread-local slot.
void InitializeGlobalLogger();

// Sets the global logger to null without retiring it: the detached logger
// keeps its file open (unless closed before) until the next logger is
// installed, and lives until the process exits.
void DeinitializeGlobalLogger();

// True when a global logger exists and the log type is enabled: the test that
// comes before any message is built.
bool IsLogEnabled(unsigned int logType);
} // namespace Log
} // namespace Zyn
