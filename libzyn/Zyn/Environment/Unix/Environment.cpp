#include "Zyn/Environment/Unix/Environment.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <climits>
#include <thread>

#include "Zyn/Environment/Unix/Linux/ProcessTable.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Thread/Thread.h"

namespace Zyn
{
namespace Environment
{

void TerminateProcess(unsigned int pid, const Time::YDuration& duration)
{
    // 0 and anything that is negative as a pid_t (-1 among them) would reach
    // a process group or every process.
    if (pid == 0 || pid > static_cast<unsigned int>(INT_MAX))
        File::Detail::RaiseCode(ZYNERR_INVALID_PARAM, 15,
                                File::Detail::ErrorSite{"libzyn/Zyn/Environment/Unix/Environment",
                                                        "TerminateProcess", __LINE__},
                                "Refusing to signal process id " + YString(std::to_string(pid)));
    const pid_t target = static_cast<pid_t>(pid);
    ::kill(target, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    const auto grace = std::chrono::nanoseconds(duration.AsNanoseconds());
    for (;;)
    {
        if (Detail::IsProcessGone(target))
            return;
        if (std::chrono::steady_clock::now() - start >= grace)
        {
            ::kill(target, SIGKILL);
            return;
        }
        // The grace time is a wait like any other: a thread told to stop
        // leaves it (the process has had its SIGTERM).
        Thread::TerminateCheck();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace Environment
} // namespace Zyn
