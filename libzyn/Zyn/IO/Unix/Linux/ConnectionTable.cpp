/*
 * Runs the connection table tool as a child process and logs what it printed, if a system profile
 * setting asks for it. The setting is read on each call, the child gets a limited wait, and its
 * output is logged only after that.
 */
#include "Zyn/IO/Unix/Linux/ConnectionTable.h"

#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"

namespace Zyn
{
namespace IO
{
namespace Detail
{

namespace
{
constexpr unsigned int kLogCritical = 510;
// The connection table tool, by absolute path: the agent runs as root.
constexpr const char* kTableTool = "/usr/bin/ss";
constexpr unsigned long long kToolSeconds = 120;
} // namespace

void LogConnectionTableIfEnabled() noexcept
{
    // An exception leaving a noexcept function would end the process, so errors from the profile,
    // the tool and the wait are caught and logged.
    try
    {
        if (!Profile::OpenSystem()->Get<bool>("debug", "socketCloseNetstat", false))
            return;
        Environment::YProcess tool(
            Environment::YProcess::Param(File::YPath(YString(kTableTool)), {"-tanp"}, true, true,
                                         true)
                .SetOutput(Environment::YProcess::OutputPipe, File::YPath(YString())));
        tool.Wait(Time::YDuration(Time::PRECISION_SECOND, kToolSeconds));
        ZYN_LOG_TYPE(kLogCritical, "netstat is: " << YString::VectorSection(
                                       '\n', tool.GetOutput(Environment::YProcess::StdOut)));
    }
    catch (const std::exception& e)
    {
        ZYN_LOG_TYPE(kLogCritical, "Connection table diagnostic failed: " << e.what());
    }
}

} // namespace Detail
} // namespace IO
} // namespace Zyn
