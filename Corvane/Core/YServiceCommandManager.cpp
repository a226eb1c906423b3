#include "Corvane/Core/YServiceCommandManager.h"

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "Corvane/Core/Unix/YAgentTool.h"
#include "Corvane/Core/YAuthConnectionSession.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Core/YJobManager.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Encryption/CipherJson.h"
#include "Corvane/Encryption/YCertificateSet.h"
#include "Corvane/Encryption/YEncryptionManager.h"
#include "Corvane/Encryption/YTwoWayAuthCertificateLoader.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/SessionSupport.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/Numbers.h"
#include "zovIzizod/Core/YFatalError.h"

using Zyn::IO::YCommand;
using Zyn::IO::YIo;
using Zyn::IO::YSession;
using Zyn::Thread::YMutex;

namespace
{
const char kFile[] = "Corvane/Core/YServiceCommandManager";
const unsigned int kCritical = 510;
const unsigned int kCommandManager = 0x2000009;
const unsigned int kConfigDirectoryId = 6;
const unsigned int BKPERR_JOB_CANCELLED = 514;
const unsigned int BKPERR_AGENT_SHUTTING_DOWN = 515;
const unsigned int BKPERR_INVALID_COMMAND = 182;
const unsigned short kDefaultPort = 5120;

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

Zyn::YString Prefix()
{
    return Zyn::Log::GetLogPrefix<Zyn::YString>("YServiceCommandManager");
}

Zyn::Exception::YError Fail(unsigned int code, unsigned int line, const char* function,
                            const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kCritical, code, line,
                                      kFile, function, text);
}

Zyn::Time::YDuration Minutes(unsigned long long minutes)
{
    return Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, minutes * 60ULL);
}

bool IsSecretName(const Zyn::YString& name)
{
    Zyn::YString lower = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "_pk") == 0) ||
           lower.find("password") != Zyn::YString::npos;
}

boost::shared_ptr<Zyn::JSON::YValue> Redacted(const boost::shared_ptr<Zyn::JSON::YValue>& value);

Zyn::JSON::YObject RedactedObject(const Zyn::JSON::YObject& object)
{
    Zyn::JSON::YObject copy;
    for (const auto& member : object.GetMembers())
    {
        if (IsSecretName(member.first))
            copy.Put(member.first, Zyn::JSON::YValue::Create<Zyn::YString>("<redacted>"));
        else
            copy.Put(member.first, Redacted(member.second));
    }
    return copy;
}

boost::shared_ptr<Zyn::JSON::YValue> Redacted(const boost::shared_ptr<Zyn::JSON::YValue>& value)
{
    if (value->IsObject())
        return Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(RedactedObject(value->AsObject()));
    if (value->IsArray())
    {
        Zyn::JSON::YArray elements;
        for (const auto& element : value->AsArray())
            elements.push_back(Redacted(element));
        return Zyn::JSON::YValue::Create<Zyn::JSON::YArray>(std::move(elements));
    }
    return value;
}

// The reply's closing steps for a reply given later: its short code and its
// log line.
void FinishLaterReply(const YCommand::Ptr&, const YCommand::Ptr& reply)
{
    const unsigned int code = reply->GetError().GetCcode();
    if (code != 0)
        reply->SetReplyResult<unsigned int>("error_code_firmware",
                                            YServiceCommandManager::MapQOVError(code));
    ZYN_LOG(kCommandManager, Prefix(),
            "Service command manager returning reply: "
                << YServiceCommandManager::RedactedText(*reply).c_str());
}

// Between a stage that may take a deferred reply and the completion: the
// completion runs only once the stage has returned without a reply (it took
// the deferred reply); one completed before that is held until then, and
// one made when the stage answered itself (the deferred reply dropped) is
// discarded.
class LaterReplyGate
{
public:
    explicit LaterReplyGate(YDeferredReply::Completion completion)
        : m_completion(std::move(completion))
    {
    }

    void Complete(const YCommand::Ptr& request, const YCommand::Ptr& reply)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_state == ANSWERED)
                return;
            if (m_state == UNDECIDED)
            {
                m_request = request;
                m_reply = reply;
                return;
            }
        }
        m_completion(request, reply);
    }

    // taken: the stage returned no reply. Returns true when the stage's own
    // reply is to be sent.
    bool Decide(bool taken)
    {
        YCommand::Ptr request;
        YCommand::Ptr reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = taken ? TAKEN : ANSWERED;
            request.swap(m_request);
            reply.swap(m_reply);
        }
        if (taken && reply)
            m_completion(request, reply);
        return !taken;
    }

private:
    enum State
    {
        UNDECIDED,
        TAKEN,
        ANSWERED
    };
    const YDeferredReply::Completion m_completion;
    std::mutex m_mutex;
    State m_state = UNDECIDED;
    YCommand::Ptr m_request;
    YCommand::Ptr m_reply;
};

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

unsigned short ConfiguredPort()
{
    return Zyn::Profile::OpenSystem()->Get<unsigned short>("configuration", "port", kDefaultPort);
}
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
        m_cleanupTimer.Start();
    }
    catch (...)
    {
        m_shuttingDown = true;
        StopListener();
        m_acceptRetryTimer.Stop(true);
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
    m_cleanupTimer.Stop(true);
    ZYN_LOG(kCritical, Prefix(), "YServiceCommandManager shutting down.");
    // A command working for a job (a Begin, say) ends when its job is
    // cancelled: the jobs are cancelled, waited for and destroyed before the
    // sessions wait for their commands.
    m_jobManager->Shutdown();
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
        {
            const YMutex::YLock restart = m_restartLock.Lock();
            if (!IsListening())
            {
                ZYN_LOG(kCritical, Prefix(), "No listener is open; listening again");
                StartListener();
            }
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

unsigned short YServiceCommandManager::GetListeningPort() const
{
    const YMutex::YLock lock = m_listenerLock.Lock();
    return m_listener ? m_listeningPort : 0;
}

bool YServiceCommandManager::IsListening() const
{
    const YMutex::YLock lock = m_listenerLock.Lock();
    return static_cast<bool>(m_listener);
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

// Listener.

void YServiceCommandManager::StartListener()
{
    const YMutex::YLock lock = m_listenerLock.Lock();
    // A restart that a command began before the shutdown opens nothing once
    // the listener has been stopped for good.
    if (m_shuttingDown.load())
        return;
    const boost::shared_ptr<Zyn::IO::YSslContext> context = m_encryptionManager->CreateContext();
    boost::shared_ptr<Zyn::IO::YTcpIo> transport;
    if (context)
        transport = m_ioService.MakeInternalIo<Zyn::IO::YSslIo>(context);
    else
        transport = m_ioService.MakeInternalIo<Zyn::IO::YTcpIo>();
    const boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(&m_ioService, transport);
    m_listener = listener;
    m_listeningPort = 0;
    const Zyn::YString address =
        "0.0.0.0:" + Zyn::Util::NumberToString<unsigned short>(ConfiguredPort());
    if (context)
        ZYN_LOG(kCritical, Prefix(),
                "Listening on " << address.c_str() << " ("
                                << m_encryptionManager->GetCipherList().c_str() << ")");
    else
        ZYN_LOG(kCritical, Prefix(), "Listening on " << address.c_str() << " (unencrypted)");
    try
    {
        listener->Listen(address);
        m_listeningPort = transport->GetAcceptor().local_endpoint().port();
        listener->AcceptAsync(boost::bind(&YServiceCommandManager::AcceptBootstrap, this,
                                          boost::placeholders::_1, boost::placeholders::_2,
                                          boost::placeholders::_3));
    }
    catch (...)
    {
        // No half-open listener stays behind: the cleanup pass sees that none
        // is open and tries again.
        m_listener.reset();
        try
        {
            listener->Close(true);
        }
        catch (const Zyn::Exception::YError&)
        {
        }
        throw;
    }
}

void YServiceCommandManager::StopListener()
{
    boost::shared_ptr<YIo> listener;
    {
        // Taken out under the lock, closed without it: closing waits for a
        // running accept completion, which may itself wait for the lock to
        // re-arm (and then finds the listener gone).
        const YMutex::YLock lock = m_listenerLock.Lock();
        listener.swap(m_listener);
        m_retryListener.reset();
    }
    if (!listener)
        return;
    listener->Close(true);
    listener->JoinOnClose();
}

void YServiceCommandManager::RestartListener(Corvane::Encryption::Cipher cipher)
{
    ZYN_LOG(kCritical, Prefix(),
            "Restarting session listener with "
                << Zyn::Util::ToString<Corvane::Encryption::Cipher>(cipher).c_str());
    // One restart at a time: the listener is closed outside the listener
    // lock.
    const YMutex::YLock restart = m_restartLock.Lock();
    const Corvane::Encryption::Cipher previous = m_encryptionManager->GetCipher();
    m_encryptionManager->SetCipher(cipher);
    StopListener();
    try
    {
        StartListener();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kCritical, Prefix(),
                "Could not listen with "
                    << Zyn::Util::ToString<Corvane::Encryption::Cipher>(cipher).c_str() << " ("
                    << error << "); back to "
                    << Zyn::Util::ToString<Corvane::Encryption::Cipher>(previous).c_str());
        m_encryptionManager->SetCipher(previous);
        try
        {
            StartListener();
        }
        catch (const Zyn::Exception::YError& again)
        {
            ZYN_LOG(kCritical, Prefix(),
                    "Could not listen again (" << again << "); the cleanup pass keeps trying");
        }
        throw;
    }
}

void YServiceCommandManager::AcceptBootstrap(YServiceCommandManager* manager,
                                             boost::shared_ptr<YIo> listener,
                                             boost::shared_ptr<YIo> connection,
                                             const Zyn::Exception::YError& error)
{
    ++manager->m_acceptsRunning;
    struct Done
    {
        std::atomic<unsigned int>& running;
        ~Done() { --running; }
    } done{manager->m_acceptsRunning};
    manager->AcceptHandler(std::move(listener), std::move(connection), error);
}

void YServiceCommandManager::AcceptHandler(boost::shared_ptr<YIo> listener,
                                           boost::shared_ptr<YIo> connection,
                                           const Zyn::Exception::YError& error)
{
    if (m_shuttingDown.load())
    {
        const Backup::YFatalError refusal(
            kCritical, BKPERR_AGENT_SHUTTING_DOWN, Zyn::Exception::EXCEPTION_TYPE_CCODE,
            "Refusing to allocate session for new connection due to agent shutting down", __LINE__,
            kFile, "AcceptHandler");
        ZYN_LOG(kCritical, Prefix(), refusal.GetSummary());
        throw refusal;
    }
    if (error.GetCcode() != 0)
    {
        // A time-out (103, once a minute when idle) re-arms at once. The
        // system out of descriptors or memory (EMFILE: the connection stays
        // in the backlog) re-arms after a pause that grows to a second; a
        // connection that failed alone (its handshake, a reset) leaves the
        // next one to be taken at once. Both are logged once a minute with
        // their count.
        const bool timeout = error.GetCcode() == Zyn::ZYNERR_IO_TIMEOUT;
        const unsigned int cause = error.GetOriginalCcode();
        const bool exhausted =
            error.GetType() == Zyn::Exception::EXCEPTION_TYPE_SYSTEM_ERROR &&
            (cause == EMFILE || cause == ENFILE || cause == ENOBUFS || cause == ENOMEM);
        bool log = true;
        unsigned long long count = 0;
        {
            const YMutex::YLock lock = m_listenerLock.Lock();
            if (!timeout)
            {
                ++m_acceptErrors;
                count = m_acceptErrors;
                const Zyn::Time::YPrecise now = Zyn::Time::YPrecise::Now();
                log = !m_acceptErrorLogged.IsSet() ||
                      now - m_acceptErrorLogged >= Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND,
                                                                        ACCEPT_ERROR_LOG_SECONDS);
                if (log)
                {
                    m_acceptErrorLogged = now;
                    m_acceptErrors = 0;
                }
                if (exhausted)
                    m_acceptPauseMs = m_acceptPauseMs == 0
                                          ? ACCEPT_RETRY_MIN_MS
                                          : std::min(m_acceptPauseMs * 2, ACCEPT_RETRY_MAX_MS);
                if (exhausted && m_listener == listener)
                {
                    m_retryListener = listener;
                    m_acceptRetryTimer.Trigger(
                        Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, m_acceptPauseMs),
                        true);
                }
            }
        }
        if (log && timeout)
            ZYN_LOG(kCritical, Prefix(),
                    "Failed to accept connection " << error.GetDescription().c_str());
        else if (log)
            ZYN_LOG(kCritical, Prefix(),
                    "Failed to accept connection " << error.GetDescription().c_str() << " ("
                                                   << count << " times since last logged)");
        if (!exhausted)
            RearmAccept(listener);
        return;
    }
    {
        const YMutex::YLock lock = m_listenerLock.Lock();
        m_acceptPauseMs = 0;
    }
    try
    {
        const std::set<Zyn::YString> trusted = YAuthConnectionSession::ParseTrustedQovList(
            Zyn::Profile::OpenSystem()->Get<Zyn::YString>("configuration", "trustedQovList",
                                                          "ALL"));
        YReconnectManager* reconnect = m_reconnectManager.get();
        const SessionPtr session = boost::make_shared<YAuthConnectionSession>(
            this,
            boost::bind(&YReconnectManager::RequestHandler, reconnect, boost::placeholders::_1,
                        boost::placeholders::_2),
            trusted);
        session->SetCancelHandler([reconnect](YSession* s, const Zyn::YString& commandId) {
            reconnect->CancelQueued(s, commandId);
        });
        // Requests reach the session's filter and the reconnect manager in
        // the order they came (the authentication steps are short); the
        // commands themselves run as tasks of the reconnect manager.
        session->SetInlineRequests(true);
        session->Allocate(connection);
        m_sessions.PushBack(session);
        ZYN_LOG(kCritical, Prefix(),
                "Accepted connection from " << connection->GetRemoteAddress().c_str()
                                            << " session id is "
                                            << session->GetSessionId().c_str());
        connection->SetSocketOptions();
    }
    catch (const Zyn::Exception::YError& failure)
    {
        ZYN_LOG(kCritical, Prefix(),
                "Failed to allocate connection: " << failure.GetDescription().c_str());
    }
    RearmAccept(listener);
}

void YServiceCommandManager::RearmAccept(const boost::shared_ptr<YIo>& listener)
{
    const YMutex::YLock lock = m_listenerLock.Lock();
    if (m_shuttingDown.load() || !listener || m_listener != listener)
        return;
    try
    {
        listener->AcceptAsync(boost::bind(&YServiceCommandManager::AcceptBootstrap, this,
                                          boost::placeholders::_1, boost::placeholders::_2,
                                          boost::placeholders::_3));
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kCritical, Prefix(),
                "Failed to accept connection " << error.GetDescription().c_str());
    }
}

void YServiceCommandManager::AcceptRetry()
{
    boost::shared_ptr<YIo> listener;
    {
        const YMutex::YLock lock = m_listenerLock.Lock();
        listener.swap(m_retryListener);
    }
    if (listener)
        RearmAccept(listener);
}

// Dispatcher.

Zyn::YString YServiceCommandManager::RedactedText(const Zyn::JSON::YObject& command)
{
    return Zyn::JSON::YValue::StringifyString(RedactedObject(command).AsString(false));
}

YCommand::Ptr YServiceCommandManager::HandleAgentToolCommand(const YCommand::Ptr& request,
                                                             const YDeferredReply::Ptr& deferred)
{
    // An empty reply: the tool took the deferred reply and completes it on
    // its own worker.
    return m_agentTool->ServiceCommand(request, deferred);
}

YCommand::Ptr YServiceCommandManager::RequestHandler(YSession* session,
                                                     const YCommand::Ptr& request)
{
    const Zyn::YString method = request->Get<Zyn::YString>("method", 15);
    const Zyn::YString word = method.substr(0, method.find('_'));
    ZYN_LOG(kCommandManager, Prefix(),
            "Service command manager received a request: " << RedactedText(*request).c_str());
    YCommand::Ptr reply = YCommand::CreateReply(request, true);
    try
    {
        if (m_shuttingDown.load())
        {
            const Backup::YFatalError refusal(
                kCritical, BKPERR_AGENT_SHUTTING_DOWN, Zyn::Exception::EXCEPTION_TYPE_CCODE,
                "Command refused due to agent shutting down", __LINE__, kFile, "RequestHandler");
            ZYN_LOG(kCritical, Prefix(), refusal.GetSummary());
            throw refusal;
        }
        if (method.compare(0, 11, "agent_tool_") == 0)
        {
            const boost::shared_ptr<LaterReplyGate> gate = boost::make_shared<LaterReplyGate>(
                m_reconnectManager->MakeDeferredCompletion(session, request, &FinishLaterReply));
            YDeferredReply::Ptr deferred = YDeferredReply::Create(
                request, boost::bind(&LaterReplyGate::Complete, gate, boost::placeholders::_1,
                                     boost::placeholders::_2));
            reply = HandleAgentToolCommand(request, deferred);
            deferred.reset();
            if (!gate->Decide(!reply))
                return YCommand::Ptr();
        }
        else if ((word == "object" || word == "stream") && method != "object_id_get")
        {
            // A command that waits for a stream answers later, so that no
            // command worker waits for it.
            const boost::shared_ptr<LaterReplyGate> gate = boost::make_shared<LaterReplyGate>(
                m_reconnectManager->MakeDeferredCompletion(session, request, &FinishLaterReply));
            YDeferredReply::Ptr deferred = YDeferredReply::Create(
                request, boost::bind(&LaterReplyGate::Complete, gate, boost::placeholders::_1,
                                     boost::placeholders::_2));
            try
            {
                const Zyn::YString jobId = request->GetRequestParam<Zyn::YString>("job_id");
                m_jobManager->GetJob(jobId)->ServiceObjectCommand(word, session, deferred, reply);
            }
            catch (const Zyn::Exception::YError&)
            {
                deferred.reset();
                gate->Decide(false);
                throw;
            }
            deferred.reset();
            if (!gate->Decide(!reply))
                return YCommand::Ptr();
        }
        else
            Dispatch(method, word, session, request, reply);
    }
    catch (const Zyn::Exception::YError& error)
    {
        SetReplyError(reply, error, method);
    }
    ZYN_LOG(kCommandManager, Prefix(),
            "Service command manager returning reply: " << RedactedText(*reply).c_str());
    return reply;
}

void YServiceCommandManager::SetReplyError(const YCommand::Ptr& reply,
                                           const Zyn::Exception::YError& error,
                                           const Zyn::YString& method)
{
    ZYN_LOG(kCritical, Prefix(), "!!!!!!!!!!!!!!!! Throwing Error to QOV !!!!!!!!!!!!!!!!");
    ZYN_LOG(kCritical, Prefix(),
            "Failed to process request: " << Zyn::IO::SessionDetail::Printable(method).c_str()
                                          << " with error: " << error);
    if (m_shuttingDown.load() && error.GetCcode() == BKPERR_JOB_CANCELLED)
    {
        Zyn::YStream original;
        original << error;
        const Zyn::YString info =
            "Job was cancelled due to agent shutdown. Original error was " + Zyn::YString(original);
        reply->SetError(Backup::YFatalError(kCritical, BKPERR_AGENT_SHUTTING_DOWN,
                                            Zyn::Exception::EXCEPTION_TYPE_CCODE, info.c_str(), 0,
                                            nullptr, nullptr));
    }
    else
        reply->SetError(error);
    reply->SetReplyResult<unsigned int>("error_code_firmware",
                                        MapQOVError(reply->GetError().GetCcode()));
}

void YServiceCommandManager::Dispatch(const Zyn::YString& method, const Zyn::YString& word,
                                      YSession* session, const YCommand::Ptr& request,
                                      YCommand::Ptr& reply)
{
    using Corvane::Encryption::Cipher;
    if (method == "agent_ping")
    {
        const Zyn::JSON::YObject& params = request->Get<Zyn::JSON::YObject>("params", 15);
        const unsigned int challenge = params.Get<unsigned int>("challenge", 15);
        reply->SetReplyResult<unsigned int>("response", challenge + 1U);
        return;
    }
    if (method == "agent_version")
    {
        reply->SetReplyResult<int>("version_major", 6);
        reply->SetReplyResult<int>("version_minor", 6);
        reply->SetReplyResult<int>("version_update", 4);
        reply->SetReplyResult<int>("version_build", 300021);
        reply->SetReplyResult<bool>("debug", false);
        reply->SetReplyResult<const char*>("arch", "x86_64");
        reply->SetReplyResult<const char*>("operating_system", "mac");
        reply->SetReplyResult<bool>("disaster_recovery", false);
        reply->SetReplyResult<bool>("aes_ni", Zyn::Environment::CpuSupportsAesNi());
        const boost::shared_ptr<Corvane::Encryption::YCertificateSet> set =
            m_encryptionManager->GetCertSet();
        if (set->twoWay)
            reply->SetReplyResult<Zyn::YString>("cert_uuid",
                                                Corvane::Encryption::GetCertUuid(set->certificate));
        return;
    }
    if (method == "job_create")
    {
        m_jobManager->CreateJob(*m_classFactory, *m_lockManager, session, request, reply);
        return;
    }
    if (method == "job_list")
    {
        Zyn::JSON::YObject jobs;
        for (const auto& entry : m_jobManager->GetJobMap())
        {
            Zyn::JSON::YObject job;
            job.Set<Zyn::YString>("type", YJobBase::JobTypeToString(entry.second->GetType()));
            job.Set<unsigned long long>("last_received_time", entry.second->GetLastReceivedTime());
            jobs.Set<Zyn::JSON::YObject>(entry.second->GetJobId(), std::move(job));
        }
        reply->SetReplyResult<Zyn::JSON::YObject>("jobs", std::move(jobs));
        return;
    }
    if (method == "job_destroy")
    {
        const Zyn::YString jobId = request->GetRequestParam<Zyn::YString>("job_id");
        const Zyn::YString type = YJobBase::JobTypeToString(m_jobManager->GetJob(jobId)->GetType());
        m_jobManager->DestroyJob(jobId);
        reply->SetReplyResult<int>("jobs_destroyed", 1);
        Zyn::YString address;
        unsigned int pid = 0;
        try
        {
            address = session->GetIo()->GetRemoteAddress();
        }
        catch (const Zyn::Exception::YError&)
        {
        }
        if (YAuthConnectionSession* auth = dynamic_cast<YAuthConnectionSession*>(session))
            pid = auth->GetClientPid();
        ZYN_LOG(kCritical, Prefix(),
                "Processed job_destroy for jobId: "
                    << Zyn::IO::SessionDetail::Printable(jobId).c_str()
                    << " (client ip: " << address.c_str() << " client pid: " << pid << ")");
        if (type != "listing")
            ZYN_LOG(kCritical, Prefix(),
                    "---------------- " << type.c_str() << " job destroyed jobId: "
                                        << Zyn::IO::SessionDetail::Printable(jobId).c_str()
                                        << " ----------------");
        return;
    }
    if (method == "encryption_cipher_get")
    {
        reply->SetReplyResult<Cipher>("cipher", m_encryptionManager->GetCipher());
        reply->SetReplyResult<bool>("aes_ni", Zyn::Environment::CpuSupportsAesNi());
        return;
    }
    if (method == "encryption_cipher_set")
    {
        const Zyn::JSON::YObject& params = request->Get<Zyn::JSON::YObject>("params", 15);
        const Cipher cipher = params.Get<Cipher>("cipher", 15);
        const bool recovery = IsInDisasterRecoveryMode();
        bool restart = false;
        if (!recovery && m_encryptionManager->GetCipher() != cipher)
        {
            RestartListener(cipher);
            restart = true;
        }
        reply->SetReplyResult<bool>("socket_restart", restart);
        reply->SetReplyResult<bool>("disaster_recovery", recovery);
        return;
    }
    if (method == "encryption_pull" || method == "encryption_push")
    {
        if (IsInDisasterRecoveryMode())
            throw Fail(Zyn::ZYNERR_CYPHER_FAILURE, __LINE__, "RequestHandler",
                       "Currently in DR/BMR mode refusing cluster commands");
        // The private key never travels in clear: the listener and the
        // connection carrying the request must both be TLS (a plain
        // connection accepted before a cipher change stays plain).
        bool tls = m_encryptionManager->GetCipher() != Corvane::Encryption::NONE;
        if (tls)
        {
            YAuthConnectionSession* auth = dynamic_cast<YAuthConnectionSession*>(session);
            tls = auth && auth->IsSsl();
        }
        if (!tls)
            throw Fail(Zyn::ZYNERR_CYPHER_FAILURE, __LINE__, "RequestHandler",
                       "This session is not using SSL/TLS refusing command");
        if (Zyn::Profile::OpenSystem()->Get<bool>("configuration", "disableCertFetchPush", false))
            throw Fail(Zyn::ZYNERR_ILLEGAL_ADDRESS, __LINE__, "RequestHandler",
                       "disableCertFetchPush is enabled in configuration");
        if (method == "encryption_pull")
        {
            Corvane::Encryption::YTwoWayAuthCertificateLoader loader(
                Zyn::File::GetPathMap(kConfigDirectoryId));
            const boost::shared_ptr<Corvane::Encryption::YCertificateSet> set = loader.Load();
            reply->SetReplyResult<Zyn::YString>("agent_pk",
                                                Zyn::Util::FromData<Zyn::YString>(set->privateKey));
            reply->SetReplyResult<Zyn::YString>(
                "agent_cert", Zyn::Util::FromData<Zyn::YString>(set->certificate));
            reply->SetReplyResult<Zyn::YString>(
                "qov_cert", Zyn::Util::FromData<Zyn::YString>(set->trustedCertificate));
            return;
        }
        auto bytes = [](const Zyn::YString& text) {
            Corvane::Encryption::PemBuffer buffer(text.size());
            if (!text.empty())
                buffer.Copy(0, text.data(), text.size());
            return buffer;
        };
        const Zyn::YString certificate = request->GetRequestParam<Zyn::YString>("agent_cert");
        const Zyn::YString key = request->GetRequestParam<Zyn::YString>("agent_pk");
        const Zyn::YString trusted = request->GetRequestParam<Zyn::YString>("qov_cert");
        m_encryptionManager->SaveTwoWayAuthFiles(bytes(certificate), bytes(key), bytes(trusted));
        reply->SetReplyResult<const char*>("result",
                                           "successful push and load of encryption files");
        RestartListener(Corvane::Encryption::ECDHE_AES128);
        return;
    }
    const Zyn::YString jobId = request->GetRequestParam<Zyn::YString>("job_id");
    const boost::shared_ptr<YJobBase> job = m_jobManager->GetJob(jobId);
    job->ServiceCommand(word, session, request, reply);
}
