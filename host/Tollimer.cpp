// Tollimer, the agent's host program: registers the system's error codes and
// log types, sets the path ids the agent reads, loads the agent core "Corvane"
// and keeps one instance of it until SIGTERM or SIGINT asks it to stop.
//
// Each path id can be pointed elsewhere with "-<name>=<directory>" (module,
// root, resources, temp, config, log, database, user_home, core_dump, parts,
// user_base). Exit status 0 after a clean stop; after a failure the low byte of
// the error's code, or 255 when that byte is 0.

#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "ExitStatus.h"
#include "HostPaths.h"
#include "Ui/Gantrel/bkpmsg.h"
#include "YShutdownWaiter.h"
#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Memory/FreedBuffers.h"
#include "Zyn/Module/ModuleLoader.h"
#include "Zyn/Module/YInstance.h"
#include "Zyn/Module/YModule.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/ZynFoundation/YInitContext.h"

namespace
{
constexpr unsigned int kLogCritical = 510;
constexpr unsigned int kLogDirectoryId = 7;

Zyn::YString Prefix()
{
    return Zyn::Log::GetLogPrefix("Tollimer");
}

// Logs the failure (while a global logger exists) and writes it to standard
// error; returns the exit status it calls for.
int ReportFailure(const Zyn::Exception::YError& error)
{
    ZYN_LOG(kLogCritical, Prefix(), "Stopping after a failure: " << error.GetSummary());
    std::fprintf(stderr, "Tollimer: %s\n", error.GetSummary().c_str());
    return Tollimer::ExitStatusForCode(error.GetCcode());
}

// The soft descriptor limit raised to the hard one (to 65,536 when the hard
// one is unlimited), so that the connections the agent admits leave room for
// its files and databases. Returns the limits before and after.
std::pair<unsigned long long, unsigned long long> RaiseDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {0, 0};
    const rlim_t before = limit.rlim_cur;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 65536 : limit.rlim_max;
    if (before != RLIM_INFINITY && before < wanted)
    {
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = before;
    }
    return {static_cast<unsigned long long>(before),
            static_cast<unsigned long long>(limit.rlim_cur)};
}

// Everything between the framework's start and its end.
int RunAgent(const std::pair<unsigned long long, unsigned long long>& descriptors)
{
    // The global log, "kvtrace.txt" in the log directory, with the log types
    // that [configuration] debugOutput names.
    Zyn::Log::Open(Zyn::File::GetPathMap(kLogDirectoryId) + "kvtrace.txt", Zyn::Log::YLog::Param());
    // Signals are taken from here on, so a stop request that comes while the
    // agent starts is kept and honoured as soon as it runs.
    YShutdownWaiter shutdown;
    ZYN_LOG(kLogCritical, Prefix(),
            "Descriptor limit " << descriptors.first << ", now " << descriptors.second);
    const std::unique_ptr<Zyn::Module::YModule>& module = Zyn::Module::AllocateModule("Corvane");
    boost::shared_ptr<Zyn::Module::YInstance> instance =
        module->AllocateInstance(boost::shared_ptr<Zyn::Profile::YProfile>());
    ZYN_LOG(kLogCritical, Prefix(),
            "Agent instance " << instance->GetInstanceId()
                              << " started; waiting for the shutdown signal");
    shutdown.Wait();
    ZYN_LOG(kLogCritical, Prefix(), "Shutdown requested; releasing the agent instance");
    instance.reset();
    ZYN_LOG(kLogCritical, Prefix(), "Agent instance released");
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // First, while this is the only thread.
    bkp_msg_register();
    // A backup's pieces and frames reuse the heap's freed pages instead of
    // faulting in fresh ones for every MiB.
    Zyn::Memory::ReuseFreedBuffers();
    const std::pair<unsigned long long, unsigned long long> descriptors = RaiseDescriptorLimit();
    try
    {
        Zyn::Environment::SetCommandline(argc, argv);
        Tollimer::SetPathIds();
        const Zyn::Foundation::YInitContext context;
        try
        {
            return RunAgent(descriptors);
        }
        catch (const Zyn::Exception::YError& error)
        {
            // Reported here, while the framework and its log still exist.
            return ReportFailure(error);
        }
        catch (const std::exception& error)
        {
            return ReportFailure(Zyn::Exception::MakeYError(error, kLogCritical, __LINE__,
                                                            "host/Tollimer", "main", ""));
        }
    }
    catch (const Zyn::Exception::YError& error)
    {
        return ReportFailure(error);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "Tollimer: %s\n", error.what());
        return 255;
    }
}
