#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Corvane/Core/YAgentToolBase.h"
#include "Corvane/Core/YDeferredReply.h"
#include "Zyn/File/YPath.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{
class YTaskManager;
}
} // namespace Zyn

// The agent tool of this platform: answers the system report, keeps the
// installer in a private directory of its own and starts it as a single
// executable in silent upgrade mode.
//
// The upgrade commands and the system report wait on a mutex or on child
// programs, so with a deferred reply they run in arrival order on the tool's
// own one-worker task manager, never on a worker of the process-wide pool;
// every other command is answered at once. Destroying the tool answers what
// is still queued with 68 and waits for the running command (a child it
// waits for is killed).
class YAgentTool : public YAgentToolBase
{
public:
    explicit YAgentTool(const YJobManager& jobManager);
    ~YAgentTool();

    // The reply to request, made and filled here (the session sends it); a
    // long command runs on the calling thread. Raises only what making the
    // reply raises (59 for a request without method or command id).
    Zyn::IO::YCommand::Ptr ServiceCommand(const Zyn::IO::YCommand::Ptr& request);
    // As above for the quick commands (an unused deferred reply, once
    // dropped, completes with 68: the caller sends the returned reply
    // instead). The long ones (IsLongCommand) are queued for the tool's
    // worker, which calls deferred->Complete once with the filled reply; the
    // call then returns an empty pointer. Once the tool is being destroyed a
    // long command is not queued: its reply answers 68 as it is dropped.
    Zyn::IO::YCommand::Ptr ServiceCommand(const Zyn::IO::YCommand::Ptr& request,
                                          const YDeferredReply::Ptr& deferred);
    // Fills reply; a YError never leaves it.
    void ServiceCommand(const CommandPtr& request, CommandPtr& reply);

    // The four upgrade commands and the system report.
    static bool IsLongCommand(const Zyn::YString& method);

    // The machine's report from system programs, as result "response".
    void SystemInfoCommand(const CommandPtr& request, CommandPtr& reply);

    void InstallUpgrade(const Zyn::File::YPath& installer) override;
    // "qovagent-installer" in the tool's private upgrade directory, made on
    // first use.
    Zyn::File::YPath GetInstallerPath() const override;
    // Makes the installer 0700 and starts it by its path with "-silent=Yes",
    // "-install=Yes" and "-upgrade=Yes" in a session of its own; it is
    // reaped when it ends and never killed by us.
    void InstallUpgradeLinux(const Zyn::File::YPath& installer);

    // How long each program of the system report may run: 60 seconds. The
    // hook changes it for tests; zero restores it.
    static Zyn::Time::YDuration GetSystemInfoTimeout();
    static void SetSystemInfoTimeoutForTesting(const Zyn::Time::YDuration& timeout);

    // The private upgrade directory, empty until the first upload.
    Zyn::File::YPath GetUpgradeDirectory() const;

private:
    typedef std::pair<Zyn::IO::YCommand::Ptr, YDeferredReply::Ptr> QueuedCommand;

    // Runs the oldest queued command on the worker.
    void RunQueued();
    // A program's output for the report; a program that cannot be run, fails
    // or overruns adds nothing.
    Zyn::YString ReportOutput(const Zyn::YString& program,
                              const std::vector<Zyn::YString>& arguments) const;

    std::unique_ptr<Zyn::Thread::YTaskManager> m_worker;
    std::mutex m_queueMutex;
    std::deque<QueuedCommand> m_queue;
    bool m_closing;
    // Under the upgrade mutex.
    mutable Zyn::File::YPath m_upgradeDirectory;
    bool m_installerStarted;
};
