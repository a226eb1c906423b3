#pragma once

#include <atomic>
#include <list>
#include <memory>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/Core/IAuthSessionHost.h"
#include "Corvane/Core/YDeferredReply.h"
#include "Corvane/Core/YReconnectManager.h"
#include "Corvane/Encryption/Encryption.h"
#include "Zyn/Container/YSequenceContainer.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTimer.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"

class YAgentTool;
class YAuthConnectionSession;
class YClassFactory;
class YJobManager;
class YObjectLockManager;

namespace Corvane
{
namespace Encryption
{
class YEncryptionManager;
} // namespace Encryption
} // namespace Corvane

// The agent's command service: the I/O threads, the listener on
// [configuration] port (TLS on the encryption manager's context, or plain
// TCP for the cipher NONE), an authenticated session per accepted
// connection, the reconnect manager in front of the request dispatcher, the
// jobs with their object locks, and the "Session and Job Cleanup" pass.
// Constructing it starts all of it; destroying it stops all of it.
//
// Shutdown: new connections and commands are refused with 515 from the first
// step on; the listener and the timers stop; the jobs are cancelled (a
// command running for one ends, answered 515), waited for and destroyed;
// every listed session is released (its request tasks cancelled and waited
// for) and the reconnect manager's queued requests are dropped before the
// job manager, the locks and the encryption manager go, so that no task
// outlives what it calls.
//
// Threads: accepts complete on the two "I/O Service" threads; requests run on
// the global task manager; the cleanup pass runs there once a minute. Locks:
// restarts take the restart lock, then the listener lock, which serialises
// listener changes (a listener is closed after it is taken out, without the
// lock: its accept completion may be waiting for the lock) and the re-arming
// of the accept (only on the listener whose accept completed); the dump lock
// the dumps; the session list has its own.
class YServiceCommandManager : public IAuthSessionHost
{
public:
    // The pass's interval (one minute) and the accept back-off's bounds.
    static constexpr unsigned int CLEANUP_INTERVAL_SECONDS = 60;
    static constexpr unsigned int ACCEPT_RETRY_MIN_MS = 10;
    static constexpr unsigned int ACCEPT_RETRY_MAX_MS = 1000;
    static constexpr unsigned int ACCEPT_ERROR_LOG_SECONDS = 60;

    // Admission: what a peer that has not proved itself may hold. Sessions
    // that have not verified within UNVERIFIED_SESSION_SECONDS are closed
    // (the check runs every ADMISSION_CHECK_SECONDS); unverified sessions
    // and unfinished handshakes are capped in total and per peer address,
    // with caps derived from the descriptor limit, below which room is kept
    // for the verified sessions, files and databases.
    static constexpr unsigned int UNVERIFIED_SESSION_SECONDS = 60;
    static constexpr unsigned int ADMISSION_CHECK_SECONDS = 5;
    static constexpr unsigned int DESCRIPTOR_RESERVE = 256;
    struct AdmissionLimits
    {
        unsigned int handshakes = 0;
        unsigned int handshakesPerAddress = 0;
        unsigned int unverified = 0;
        unsigned int unverifiedPerAddress = 0;
    };
    // The caps for a descriptor limit.
    static AdmissionLimits LimitsForDescriptors(unsigned long long descriptors);
    const AdmissionLimits& GetAdmissionLimits() const { return m_admission; }

    // Starts everything; raises what a step raises (the port taken, a
    // certificate directory that cannot be used) after releasing what was
    // built.
    YServiceCommandManager();
    ~YServiceCommandManager();

    YServiceCommandManager(const YServiceCommandManager&) = delete;
    YServiceCommandManager& operator=(const YServiceCommandManager&) = delete;

    virtual YJobManager* GetJobManager();
    // [debug] simulateBmrEnvironment, read at each call.
    virtual bool IsInDisasterRecoveryMode();

    // The short code for the appliance of an error code: 21 → 4, 114 → 3,
    // 457 → 2, 467 → 5, 514 → 6, 515 → 7, 522 → 8, anything else 1.
    static unsigned int MapQOVError(unsigned int code);

    // Drops closed sessions that nothing else holds, listens again when no
    // listener is open, purges idle reconnect records and destroys timed-out
    // jobs. Never raises.
    void SessionAndJobCleanup();

    void LogDump(int logType);
    Zyn::YString LogDumpString() const;

    // Listener (see the class comment). StartListener raises the transport's
    // error and leaves no listener behind.
    void StartListener();
    void StopListener();
    // Sets the cipher and listens again; when that fails, the previous cipher
    // is set back and listening tried once more, and the first error is
    // raised (the cleanup pass keeps trying while no listener is open).
    void RestartListener(Corvane::Encryption::Cipher cipher) override;
    void AcceptHandler(boost::shared_ptr<Zyn::IO::YIo> listener,
                       boost::shared_ptr<Zyn::IO::YIo> connection,
                       const Zyn::Exception::YError& error);

    // The dispatcher, the reconnect manager's application handler. Returns
    // the reply, or an empty pointer when a later stage took the reply.
    Zyn::IO::YCommand::Ptr RequestHandler(Zyn::IO::YSession* session,
                                          const Zyn::IO::YCommand::Ptr& request);

    Corvane::Encryption::YEncryptionManager& GetEncryptionManager() override;

    // The log text of a request or reply: its JSON with members named
    // "..._pk" or containing "password" replaced by "<redacted>", as one
    // quoted JSON string (control characters escaped).
    static Zyn::YString RedactedText(const Zyn::JSON::YObject& command);

    // State for tests and dumps.
    unsigned int GetSessionCount() const;
    bool IsListening() const;
    // The port the open listener listens on (0 when none is open): the
    // system's choice for [configuration] port=0.
    unsigned short GetListeningPort() const;
    YReconnectManager& GetReconnectManager() { return *m_reconnectManager; }

    // Test hook: the verify deadline of unverified sessions and the
    // interval of the admission check, for services made from now on (zero:
    // the defaults).
    static void SetAdmissionTimesForTesting(const Zyn::Time::YDuration& deadline,
                                            const Zyn::Time::YDuration& interval);
    // Test hook: the descriptor limit the admission caps of services made
    // from now on derive from (0: the process's own).
    static void SetDescriptorLimitForTesting(unsigned long long descriptors);
    // Test hooks: the interval of cleanup timers made from now on (returns
    // the one before), and a function the destructor calls right after its
    // first step.
    static Zyn::Time::YDuration SetCleanupIntervalForTesting(const Zyn::Time::YDuration& interval);
    static void SetShutdownHookForTesting(boost::function<void()> hook);
    // Test hook: what makes the class factory of services made from now on
    // (empty: the agent's own); returns the one before. The service owns
    // what it returns.
    static boost::function<YClassFactory*()>
    SetClassFactoryForTesting(boost::function<YClassFactory*()> make);

private:
    typedef boost::shared_ptr<YAuthConnectionSession> SessionPtr;

    // The agent tool's entry: answers an "agent_tool_" request, or returns an
    // empty reply when it took deferred to complete later.
    Zyn::IO::YCommand::Ptr HandleAgentToolCommand(const Zyn::IO::YCommand::Ptr& request,
                                                  const YDeferredReply::Ptr& deferred);
    void Dispatch(const Zyn::YString& method, const Zyn::YString& word, Zyn::IO::YSession* session,
                  const Zyn::IO::YCommand::Ptr& request, Zyn::IO::YCommand::Ptr& reply);
    // Stores error (or 515 for a job cancelled by the shutdown) and its
    // short code in reply.
    void SetReplyError(const Zyn::IO::YCommand::Ptr& reply, const Zyn::Exception::YError& error,
                       const Zyn::YString& method);
    // Arms the next accept on listener when it is still the open one; lock
    // not held.
    void RearmAccept(const boost::shared_ptr<Zyn::IO::YIo>& listener);
    void AcceptRetry();
    static void AcceptBootstrap(YServiceCommandManager* manager,
                                boost::shared_ptr<Zyn::IO::YIo> listener,
                                boost::shared_ptr<Zyn::IO::YIo> connection,
                                const Zyn::Exception::YError& error);
    void ReleaseSessions();
    // Caps the unverified sessions after session was added (oldest first,
    // per address, then in total).
    void AdmitUnverified(const SessionPtr& session);
    // Closes unverified sessions past their deadline and drops closed ones
    // nothing else holds; the admission timer's body.
    void AdmissionCheck();

    std::atomic<bool> m_shuttingDown;
    mutable Zyn::Thread::YMutex m_listenerLock;
    mutable Zyn::Thread::YMutex m_dumpLock;
    // Held across a restart (and the cleanup pass's new start), before the
    // listener lock.
    Zyn::Thread::YMutex m_restartLock;
    std::unique_ptr<YClassFactory> m_classFactory;
    Zyn::IO::YService m_ioService;
    boost::shared_ptr<Zyn::IO::YIo> m_listener;
    Zyn::Container::YSequenceContainer<SessionPtr, std::list<SessionPtr>> m_sessions;
    std::unique_ptr<YReconnectManager> m_reconnectManager;
    Zyn::Thread::YTimer m_cleanupTimer;
    std::unique_ptr<YObjectLockManager> m_lockManager;
    std::unique_ptr<YJobManager> m_jobManager;
    // The appliance's toolbox ("agent_tool_*"); it keeps a reference to the
    // job manager, so it is made after it and goes before it.
    std::unique_ptr<YAgentTool> m_agentTool;
    std::unique_ptr<Corvane::Encryption::YEncryptionManager> m_encryptionManager;

    unsigned short m_listeningPort;
    // Accept completions in progress; the destructor waits for none.
    std::atomic<unsigned int> m_acceptsRunning;
    // Accept errors: the listener to re-arm after the pause, the pause, and
    // the count and time of the last logged one (listener lock).
    boost::shared_ptr<Zyn::IO::YIo> m_retryListener;
    unsigned int m_acceptPauseMs;
    unsigned long long m_acceptErrors;
    Zyn::Time::YPrecise m_acceptErrorLogged;
    Zyn::Thread::YTimer m_acceptRetryTimer;
    AdmissionLimits m_admission;
    Zyn::Time::YDuration m_unverifiedDeadline;
    Zyn::Thread::YTimer m_admissionTimer;
};
