// The command service: what it starts and stops, the cleanup pass and the
// dumps. The listener with its admission, the dispatcher and the redaction
// of log texts have files of their own.

#include "Corvane/Core/YServiceCommandManager.h"

#include <utility>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "Corvane/Core/ServiceDetail.h"
#include "Corvane/Core/Unix/YAgentTool.h"
#include "Corvane/Core/YAuthConnectionSession.h"
#include "Corvane/Core/YJobManager.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Encryption/YEncryptionManager.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"

using Zyn::IO::YCommand;
using Zyn::IO::YSession;
using Zyn::Thread::YMutex;
using namespace ServiceDetail;

namespace ServiceDetail
{
Zyn::YString Prefix()
{
    return Zyn::Log::GetLogPrefix<Zyn::YString>("YServiceCommandManager");
}

Zyn::Exception::YError MakeError(const char* file, unsigned int code, unsigned int line,
                                 const char* function, const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kCritical, code, line,
                                      file, function, text);
}
} // namespace ServiceDetail

namespace
{
const char kFile[] = "Corvane/Core/YServiceCommandManager";

std::atomic<unsigned long long> s_cleanupIntervalNs(
    static_cast<unsigned long long>(YServiceCommandManager::CLEANUP_INTERVAL_SECONDS) *
    1000000000ULL);

YMutex& ShutdownHookMutex()
{
    static YMutex mutex;
    return mutex;
}

boost::function<void()>& ShutdownHook()
{
    static boost::function<void()> hook;
    return hook;
}

// The test hook's maker of the class factory (guarded by the shutdown hook's
// mutex); empty for the agent's own.
boost::function<YClassFactory*()>& ClassFactoryMaker()
{
    static boost::function<YClassFactory*()> maker;
    return maker;
}

YClassFactory* MakeClassFactory()
{
    boost::function<YClassFactory*()> maker;
    {
        const YMutex::YLock lock = ShutdownHookMutex().Lock();
        maker = ClassFactoryMaker();
    }
    return maker ? maker() : new YClassFactory();
}

Zyn::Exception::YError Fail(unsigned int code, unsigned int line, const char* function,
                            const Zyn::YString& text)
{
    return ServiceDetail::MakeError(kFile, code, line, function, text);
}

Zyn::Time::YDuration Minutes(unsigned long long minutes)
{
    return Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, minutes * 60ULL);
}

// What job creation asks of the agent's sessions.
class SessionSupport : public IJobCreationSession
{
public:
    bool IsAuthenticated(YSession& session) const override
    {
        return dynamic_cast<YAuthConnectionSession*>(&session) != nullptr;
    }
    Zyn::YString DecryptString(YSession& session,
                               const Zyn::JSON::YObject& encrypted) const override
    {
        return Cast(session).DecryptString(encrypted);
    }
    unsigned int GetClientPid(YSession& session) const override
    {
        return Cast(session).GetClientPid();
    }

private:
    static YAuthConnectionSession& Cast(YSession& session)
    {
        YAuthConnectionSession* auth = dynamic_cast<YAuthConnectionSession*>(&session);
        if (!auth)
            throw Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "SessionSupport",
                       "The session is not an authenticated session");
        return *auth;
    }
};

} // namespace

YServiceCommandManager::YServiceCommandManager()
    : m_shuttingDown(false)
    , m_classFactory(MakeClassFactory())
    , m_reconnectManager(
          new YReconnectManager(boost::bind(&YServiceCommandManager::RequestHandler, this,
                                            boost::placeholders::_1, boost::placeholders::_2)))
    , m_cleanupTimer("Session and Job Cleanup",
                     boost::bind(&YServiceCommandManager::SessionAndJobCleanup, this),
                     Zyn::Time::YDuration(s_cleanupIntervalNs.load()), true, nullptr)
    , m_lockManager(new YObjectLockManager())
    , m_jobManager(new YJobManager())
    , m_agentTool(new YAgentTool(*m_jobManager))
    , m_encryptionManager(new Corvane::Encryption::YEncryptionManager(
          Zyn::File::GetPathMap(kConfigDirectoryId), Corvane::Encryption::ECDHE_AES128, true))
    , m_listeningPort(0)
    , m_acceptsRunning(0)
    , m_acceptPauseMs(0)
    , m_acceptErrors(0)
    , m_acceptRetryTimer("Accept Retry", boost::bind(&YServiceCommandManager::AcceptRetry, this),
                         Zyn::Time::YDuration::Zero(), true, nullptr)
    , m_admission(LimitsForDescriptors(DescriptorLimit()))
    , m_unverifiedDeadline(UnverifiedDeadline())
    , m_admissionTimer("Session Admission",
                       boost::bind(&YServiceCommandManager::AdmissionCheck, this),
                       AdmissionInterval(), true, nullptr)
{
    m_jobManager->SetSessionSupport(boost::make_shared<SessionSupport>());
    // The commands that only read a value run on the I/O thread that read
    // them (when their session id has nothing running): no task hop for a
    // ping.
    m_reconnectManager->SetInlineFilter([](const YCommand& request) {
        const Zyn::YString method = request.GetMethod();
        return method == "agent_ping" || method == "agent_version";
    });
    // Each of the two threads runs the connections given to it alone: a
    // frame read, answered and written wakes no other thread.
    m_ioService.Initialize(2, true);
    try
    {
        StartListener();
        m_acceptRetryTimer.Start();
        m_admissionTimer.Start();
        m_cleanupTimer.Start();
    }
    catch (...)
    {
        m_shuttingDown = true;
        StopListener();
        m_acceptRetryTimer.Stop(true);
        m_admissionTimer.Stop(true);
        throw;
    }
}

YServiceCommandManager::~YServiceCommandManager()
{
    m_shuttingDown.exchange(true);
    {
        boost::function<void()> hook;
        {
            const YMutex::YLock lock = ShutdownHookMutex().Lock();
            hook = ShutdownHook();
        }
        if (hook)
            hook();
    }
    try
    {
        StopListener();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kCritical, Prefix(), "Stopping the listener failed: " << error);
    }
    while (m_acceptsRunning.load() != 0)
        Zyn::Thread::Sleep(Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 1));
    m_acceptRetryTimer.Stop(true);
    m_admissionTimer.Stop(true);
    m_cleanupTimer.Stop(true);
    ZYN_LOG(kCritical, Prefix(), "YServiceCommandManager shutting down.");
    // A command working for a job (a Begin, say) ends when its job is
    // cancelled: the jobs are cancelled, waited for and destroyed before the
    // sessions wait for their commands.
    m_jobManager->Shutdown();
    // A long command (a download, say) stops at its next check instead of
    // running to its end unanswered, and ends before the tool it runs in
    // goes.
    m_reconnectManager->CancelCommands();
    // No request task, queued request or later reply may outlive what it
    // calls: the sessions go first, then what their commands use.
    ReleaseSessions();
    // A command that runs on an I/O thread (a ping) ends before what it
    // calls goes: the threads stop here, after the sessions, and later
    // replies find the transports closed.
    m_ioService.Deinitialize();
    // Answers what the tool still has queued (68) and waits for its running
    // command, while the reconnect manager can still store those replies.
    m_agentTool.reset();
    m_reconnectManager.reset();
    m_jobManager.reset();
    m_lockManager.reset();
    m_encryptionManager.reset();
}

void YServiceCommandManager::ReleaseSessions()
{
    std::vector<SessionPtr> sessions;
    m_sessions.ForEach([&sessions](const SessionPtr& session) { sessions.push_back(session); });
    for (const SessionPtr& session : sessions)
    {
        try
        {
            session->Release();
        }
        catch (const Zyn::Exception::YError&)
        {
            // Never bound: nothing to stop.
        }
    }
}

YJobManager* YServiceCommandManager::GetJobManager()
{
    return m_jobManager.get();
}

Corvane::Encryption::YEncryptionManager& YServiceCommandManager::GetEncryptionManager()
{
    return *m_encryptionManager;
}

bool YServiceCommandManager::IsInDisasterRecoveryMode()
{
    if (!Zyn::Profile::OpenSystem()->Get<bool>("debug", "simulateBmrEnvironment", false))
        return false;
    ZYN_LOG(kCritical, Prefix(), "Disaster Recovery Mode Simulation option set");
    return true;
}

unsigned int YServiceCommandManager::MapQOVError(unsigned int code)
{
    switch (code)
    {
    case 21:
        return 4;
    case 114:
        return 3;
    case 457:
        return 2;
    case 467:
        return 5;
    case 514:
        return 6;
    case 515:
        return 7;
    case 522:
        return 8;
    default:
        return 1;
    }
}

void YServiceCommandManager::SessionAndJobCleanup()
{
    if (m_shuttingDown.load())
        return;
    try
    {
        m_sessions.RemoveIf([](const SessionPtr& session) {
            return !session->IsConnected() && session.use_count() == 1;
        });
        // A port still taken must not stop the purge and the time-outs
        // below: the next pass tries again.
        try
        {
            const YMutex::YLock restart = m_restartLock.Lock();
            if (!IsListening())
            {
                ZYN_LOG(kCritical, Prefix(), "No listener is open; listening again");
                StartListener();
            }
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kCritical, Prefix(), "Listening again failed: " << error);
        }
        const Zyn::Time::YDuration timeout = Zyn::Profile::OpenSystem()->Get<Zyn::Time::YDuration>(
            "configuration", "reconnectTimeout", Minutes(100));
        const Zyn::Time::YPrecise now = Zyn::Time::YPrecise::Now();
        const unsigned long long span = timeout.AsNanoseconds();
        const Zyn::Time::YPrecise cutoff(now.GetTicks() > span ? now.GetTicks() - span : 0);
        m_reconnectManager->PurgeReconnectInfoOlderThan(cutoff);
        m_jobManager->DestroyTimedOutJobs(*m_classFactory, *m_lockManager);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kCritical, Prefix(), "SessionAndJobCleanup failed with error: " << error);
    }
}

void YServiceCommandManager::LogDump(int logType)
{
    const YMutex::YLock lock = m_dumpLock.Lock();
    ZYN_LOG(static_cast<unsigned int>(logType), Prefix(),
            m_jobManager->LogDumpShortString().c_str());
    ZYN_LOG(static_cast<unsigned int>(logType), Prefix(), m_lockManager->LogDumpString().c_str());
}

Zyn::YString YServiceCommandManager::LogDumpString() const
{
    const YMutex::YLock lock = m_dumpLock.Lock();
    Zyn::YString text = "Currently locked objects:\n";
    text += m_lockManager->LogDumpString();
    text += "Currently running jobs:\n";
    text += m_jobManager->LogDumpString();
    return text;
}

unsigned int YServiceCommandManager::GetSessionCount() const
{
    return m_sessions.GetSize();
}

Zyn::Time::YDuration
YServiceCommandManager::SetCleanupIntervalForTesting(const Zyn::Time::YDuration& interval)
{
    return Zyn::Time::YDuration(s_cleanupIntervalNs.exchange(interval.AsNanoseconds()));
}

void YServiceCommandManager::SetShutdownHookForTesting(boost::function<void()> hook)
{
    const YMutex::YLock lock = ShutdownHookMutex().Lock();
    ShutdownHook() = std::move(hook);
}

boost::function<YClassFactory*()>
YServiceCommandManager::SetClassFactoryForTesting(boost::function<YClassFactory*()> make)
{
    const YMutex::YLock lock = ShutdownHookMutex().Lock();
    boost::function<YClassFactory*()> before = std::move(ClassFactoryMaker());
    ClassFactoryMaker() = std::move(make);
    return before;
}
