/*
 * Runs the agent tool's commands on Linux: long ones on one worker of its own, quick ones on the
 * caller's thread. A long command is queued with its deferred reply and one task is submitted per
 * entry; the task takes the oldest entry, fills an ordinary reply as a direct call would and
 * completes the deferred one. The queue mutex guards the queue and the closing flag, the upgrade
 * mutex the installer directory and its started flag. The destructor closes the queue first, then
 * stops the worker, then deletes a directory no installer was started from.
 */
#include "Corvane/Core/Unix/YAgentTool.h"

#include <cerrno>

#include <boost/bind/bind.hpp>

#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"

namespace
{
const char kInstallerName[] = "qovagent-installer";
constexpr unsigned int kLogCritical = 510;
// Tasks of one serialized id run one at a time, in queue order.
constexpr unsigned long long kCommandSerial = 1;

std::mutex s_timeoutMutex;
Zyn::Time::YDuration s_systemInfoTimeout(Zyn::Time::PRECISION_SECOND, 60);

// At most one thread, so long commands cannot overlap, and a minimum of zero, so an idle tool need
// not keep one.
Zyn::Thread::YTaskManager::Param WorkerParam()
{
    Zyn::Thread::YTaskManager::Param param;
    param.threadTimeout = Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 60);
    param.limitThreadAllocation = true;
    param.strictThreadMaximum = true;
    param.minThreadCount = 0;
    param.maxThreadCount = 1;
    return param;
}

const char kBanner[] = "############################\n";
const char kSeparator[] = "---        ---        ---        ---\n\n";
} // namespace

YAgentTool::YAgentTool(const YJobManager& jobManager)
    : YAgentToolBase(jobManager)
    , m_worker(new Zyn::Thread::YTaskManager("Agent tool", WorkerParam()))
    , m_closing(false)
    , m_upgradeDirectory(Zyn::YString())
    , m_installerStarted(false)
{
}

YAgentTool::~YAgentTool()
{
    std::deque<QueuedCommand> dropped;
    {
        // Flag and queue change under one lock: a later call sees the flag and refuses, and a task
        // still waiting finds the queue empty and returns.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_closing = true;
        dropped.swap(m_queue);
    }
    // Each dropped deferred reply answers 68.
    dropped.clear();
    // The worker's tasks hold a plain pointer to this tool, so the worker is stopped before the
    // members go.
    try
    {
        m_worker->CancelAll();
        m_worker->Deinitialize();
    }
    catch (const Zyn::Exception::YError&)
    {
        // Logged where it was raised; the worker ends with the manager.
    }
    Zyn::Thread::YMutex::YLock lock = GetUpgradeMutex().Lock();
    // A started installer may still be running from the directory, so only an unused one is
    // removed; a YError here must not leave the destructor.
    if (!m_upgradeDirectory.IsEmpty() && !m_installerStarted)
    {
        try
        {
            Zyn::File::DeleteDirectory(m_upgradeDirectory, true);
        }
        catch (const Zyn::Exception::YError&)
        {
        }
    }
}

bool YAgentTool::IsLongCommand(const Zyn::YString& method)
{
    return method == "agent_tool_upgrade" || method == "agent_tool_upgrade_start" ||
           method == "agent_tool_upgrade_data" || method == "agent_tool_upgrade_end" ||
           method == "agent_tool_system_info";
}

Zyn::IO::YCommand::Ptr YAgentTool::ServiceCommand(const Zyn::IO::YCommand::Ptr& request)
{
    Zyn::IO::YCommand::Ptr reply = Zyn::IO::YCommand::CreateReply(request, true);
    ServiceCommand(request, reply);
    return reply;
}

Zyn::IO::YCommand::Ptr YAgentTool::ServiceCommand(const Zyn::IO::YCommand::Ptr& request,
                                                  const YDeferredReply::Ptr& deferred)
{
    if (!deferred || !IsLongCommand(request->GetMethod()))
        return ServiceCommand(request);

    // Held until Submit returns, so that queue order and task order agree and the worker cannot
    // take the entry before its submission is settled.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Refused work answers 68 as its reply is dropped.
    if (m_closing)
        return Zyn::IO::YCommand::Ptr();
    m_queue.emplace_back(request, deferred);
    try
    {
        Zyn::Thread::YTask::Param param;
        param.serializedId = kCommandSerial;
        param.taskManager = m_worker.get();
        m_worker->Submit("Agent tool command", boost::bind(&YAgentTool::RunQueued, this), param);
    }
    catch (const Zyn::Exception::YError&)
    {
        // The lock is still held, so the last entry is the one just added; removing it keeps one
        // task per entry.
        m_queue.pop_back();
    }
    return Zyn::IO::YCommand::Ptr();
}

void YAgentTool::RunQueued()
{
    QueuedCommand command;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_queue.empty())
            return;
        // Moved out under the lock and run without it, so new commands can be queued while a long
        // one runs.
        command = std::move(m_queue.front());
        m_queue.pop_front();
    }
    const YDeferredReply::Ptr& deferred = command.second;
    try
    {
        Zyn::IO::YCommand::Ptr reply = ServiceCommand(command.first);
        deferred->Complete(reply);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Reached when the reply cannot even be made, for example for a request without a command
        // id; a YError of the command itself is already in the reply.
        deferred->CompleteWithError(error);
    }
}

// The base answers its own errors in the reply, so the catch here serves the system report, which
// runs outside the base's dispatch.
void YAgentTool::ServiceCommand(const CommandPtr& request, CommandPtr& reply)
{
    try
    {
        if (request->GetMethod() == "agent_tool_system_info")
            SystemInfoCommand(request, reply);
        else
            YAgentToolBase::ServiceCommand(request, reply);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Failed to process request: " << error.GetDescription());
        reply->SetError(error);
    }
}

Zyn::Time::YDuration YAgentTool::GetSystemInfoTimeout()
{
    std::lock_guard<std::mutex> lock(s_timeoutMutex);
    return s_systemInfoTimeout;
}

void YAgentTool::SetSystemInfoTimeoutForTesting(const Zyn::Time::YDuration& timeout)
{
    std::lock_guard<std::mutex> lock(s_timeoutMutex);
    s_systemInfoTimeout = timeout.AsNanoseconds() == 0
                              ? Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 60)
                              : timeout;
}

Zyn::YString YAgentTool::ReportOutput(const Zyn::YString& program,
                                      const std::vector<Zyn::YString>& arguments) const
{
    try
    {
        return GetCommandOutput(program, arguments, GetSystemInfoTimeout());
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Only a failure to make pipes or processes, or a cancellation, ends
        // the report; a program that is missing, cannot be executed, fails or
        // overruns adds nothing.
        if (error.GetCcode() == Zyn::ZYNERR_OPERATOR_CANCEL ||
            error.GetCcode() == Zyn::ZYNERR_OUT_OF_MEMORY)
            throw;
        // These four codes mean that descriptors, processes or memory ran out, so the programs
        // that follow would likely fail too; ENOENT for a missing program falls through to the
        // empty text.
        if (error.GetType() == Zyn::Exception::EXCEPTION_TYPE_ERRNO)
        {
            const unsigned int code = error.GetOriginalCcode();
            if (code == EMFILE || code == ENFILE || code == EAGAIN || code == ENOMEM)
                throw;
        }
        return Zyn::YString();
    }
}

// Each program has its own time limit, so at 60 seconds each the nine programs can take about nine
// minutes. A program that adds nothing leaves its heading in place.
void YAgentTool::SystemInfoCommand(const CommandPtr& /*request*/, CommandPtr& reply)
{
    const Zyn::YString sh("sh");
    Zyn::YStream report;
    report << "Agent Tool System Info Response\n\n";
    report << kBanner << "#### System Information ####\n" << kBanner;
    report << ReportOutput("uname", {"-n"}) << "\n";
    report << ReportOutput(sh, {"-c", "date"}) << "\n\n";

    report << kBanner << "####    dmesg output    ####\n" << kBanner;
    // The pipe needs a shell.
    report << ReportOutput(sh, {"-c", "dmesg | tail -n 50"}) << "\n\n";

    report << kBanner << "#### system log output  ####\n" << kBanner;
    if (Zyn::File::DoesFileExist(Zyn::File::YPath(Zyn::YString("/var/log/messages"))))
        report << ReportOutput("tail", {"-n", "50", "/var/log/messages"}) << "\n\n";
    else if (Zyn::File::DoesFileExist(Zyn::File::YPath(Zyn::YString("/var/log/syslog"))))
        report << ReportOutput("tail", {"-n", "50", "/var/log/syslog"}) << "\n\n";
    else
        report << "No major log files found\n\n";

    report << kBanner << "#### current processes  ####\n" << kBanner;
    // Batch mode with one pass; otherwise top would redraw until the time limit.
    report << ReportOutput("top", {"-n", "1", "-b"}) << "\n\n";
    report << kSeparator;
    report << ReportOutput("ps", {"fax"}) << "\n\n";

    report << kBanner << "##  mounted file systems  ##\n" << kBanner;
    report << ReportOutput(sh, {"-c", "mount"}) << "\n\n";
    report << kSeparator;
    report << ReportOutput(sh, {"-c", "df"}) << "\n\n";
    report << kSeparator;
    report << ReportOutput("df", {"-h"}) << "\n\n";

    reply->SetReplyResult<Zyn::YString>("response", Zyn::YString(report));
}

Zyn::File::YPath YAgentTool::GetUpgradeDirectory() const
{
    Zyn::Thread::YMutex::YLock lock = GetUpgradeMutex().Lock();
    return m_upgradeDirectory;
}

Zyn::File::YPath YAgentTool::GetInstallerPath() const
{
    Zyn::Thread::YMutex::YLock lock = GetUpgradeMutex().Lock();
    // Made once and kept for later uploads; if making it raises, the member stays empty and the
    // next call tries again.
    if (m_upgradeDirectory.IsEmpty())
        m_upgradeDirectory = MakePrivateUpgradeDirectory();
    return m_upgradeDirectory.Append(Zyn::YString(kInstallerName));
}

void YAgentTool::InstallUpgrade(const Zyn::File::YPath& installer)
{
    InstallUpgradeLinux(installer);
}

void YAgentTool::InstallUpgradeLinux(const Zyn::File::YPath& installer)
{
    Zyn::Thread::YMutex::YLock lock = GetUpgradeMutex().Lock();
    // The file needs the owner's execute bit before it can be started.
    Zyn::File::SetModeFlags(installer, 0700);
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "Installer downloaded. Executing...");
    Zyn::Environment::YProcess::Param param(
        installer, {"-silent=Yes", "-install=Yes", "-upgrade=Yes"}, true, false, false);
    param.SetOutput(Zyn::Environment::YProcess::OutputNull, Zyn::File::YPath(Zyn::YString()));
    param.m_newSession = true;
    // Released at once: left running, and reaped when it ends.
    Zyn::Environment::YProcess process(param);
    // Set after the start: if that raises, the destructor still deletes the directory.
    m_installerStarted = true;
}
