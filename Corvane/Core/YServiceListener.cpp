// The command service's listener and its admission: listening on the
// configured port (TLS or plain), the accept loop with its back-off, and the
// caps on what peers that have not proved themselves may hold (unfinished
// handshakes, unverified sessions and their deadline), derived from the
// descriptor limit.

#include "Corvane/Core/YServiceCommandManager.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "Corvane/Core/ServiceDetail.h"
#include "Corvane/Core/YAuthConnectionSession.h"
#include "Corvane/Encryption/YEncryptionManager.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/Numbers.h"
#include "zovIzizod/Core/YFatalError.h"

using Zyn::IO::YIo;
using Zyn::IO::YSession;
using Zyn::Thread::YMutex;
using namespace ServiceDetail;

namespace
{
const char kFile[] = "Corvane/Core/YServiceListener";
// Used when the configuration names no port. A configured 0 is a real value and lets the system
// choose.
const unsigned short kDefaultPort = 5120;

// The admission's test values (0: the defaults).
std::atomic<unsigned long long> s_unverifiedDeadlineNs(0);
// The test values are kept as plain nanosecond counts, so that 0 can stand for "not set".
std::atomic<unsigned long long> s_admissionIntervalNs(0);
std::atomic<unsigned long long> s_descriptorLimitForTesting(0);

Zyn::Exception::YError Fail(unsigned int code, unsigned int line, const char* function,
                            const Zyn::YString& text)
{
    return MakeError(kFile, code, line, function, text);
}

// Asked for at each start of the listener instead of being stored, so a restart listens on the
// port configured at that time.
unsigned short ConfiguredPort()
{
    return Zyn::Profile::OpenSystem()->Get<unsigned short>("configuration", "port", kDefaultPort);
}

// A closed session counts as not unverified even if it never proved itself. Once closed it
// therefore stops counting against the caps, although it may still be in the session list.
bool IsUnverified(const boost::shared_ptr<YAuthConnectionSession>& session)
{
    return session->IsConnected() && !session->IsVerified();
}

// Ends the session with a time-out error whatever the reason; the reason is carried in the text.
// The session stays in m_sessions until a later pass finds it closed and held by nothing else.
void CloseUnverified(const boost::shared_ptr<YAuthConnectionSession>& session, const char* why)
{
    ZYN_LOG(kCritical, Prefix(),
            "Closing unauthenticated session " << session->GetSessionId().c_str() << " from "
                                               << session->GetPeerHost().c_str() << ": " << why);
    session->FatalError(Fail(Zyn::ZYNERR_IO_TIMEOUT, __LINE__, "CloseUnverified", why));
}
} // namespace

namespace ServiceDetail
{
// The test value when one is set, otherwise 60 seconds.
Zyn::Time::YDuration UnverifiedDeadline()
{
    const unsigned long long ns = s_unverifiedDeadlineNs.load();
    return ns != 0 ? Zyn::Time::YDuration(ns)
                   : Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND,
                                          YServiceCommandManager::UNVERIFIED_SESSION_SECONDS);
}

// The test value when one is set, otherwise 5 seconds.
Zyn::Time::YDuration AdmissionInterval()
{
    const unsigned long long ns = s_admissionIntervalNs.load();
    return ns != 0 ? Zyn::Time::YDuration(ns)
                   : Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND,
                                          YServiceCommandManager::ADMISSION_CHECK_SECONDS);
}

// The test value goes first, then the process's soft limit, which is the one the system enforces.
unsigned long long DescriptorLimit()
{
    if (s_descriptorLimitForTesting.load() != 0)
        return s_descriptorLimitForTesting.load();
    struct rlimit limit;
    // The caps need a finite number, so a failed query and an unlimited process both count as
    // 65536. That is far above the point where the caps stop growing.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 65536;
    return static_cast<unsigned long long>(limit.rlim_cur);
}
} // namespace ServiceDetail

// Worked example for 1024 descriptors: 768 remain above the reserve and a quarter of that is 192,
// so 192 handshakes (24 per address) and 192 unverified sessions (48 per address). For 256
// descriptors half is used, 128, which gives 32 of each, with 4 and 8 per address. The two
// formulas meet at 512, where both give 256, so the caps do not jump there.
YServiceCommandManager::AdmissionLimits
YServiceCommandManager::LimitsForDescriptors(unsigned long long descriptors)
{
    // Half of what is left above the reserve goes to peers that have not
    // proved themselves, split between handshakes and unverified sessions;
    // the other half stays for verified sessions.
    const unsigned long long room = descriptors > 2ULL * DESCRIPTOR_RESERVE
                                        ? descriptors - DESCRIPTOR_RESERVE
                                        : descriptors / 2;
    // The floor of 8 keeps a small limit usable: 40 descriptors would give 5 and get 8.
    const unsigned long long quarter = std::max<unsigned long long>(room / 4, 8);
    AdmissionLimits limits;
    // The ceiling of 1024 is reached at 4352 descriptors, and it also makes the narrowing cast
    // harmless.
    limits.handshakes = static_cast<unsigned int>(std::min<unsigned long long>(quarter, 1024));
    // An eighth of the total per address, 128 at the ceiling, and at least 4 so that one host can
    // open a few connections at once.
    limits.handshakesPerAddress = std::max(4U, limits.handshakes / 8);
    limits.unverified = static_cast<unsigned int>(std::min<unsigned long long>(quarter, 1024));
    // A quarter of the total, 256 at the ceiling: a host may hold a larger share of unverified
    // sessions than of handshakes.
    limits.unverifiedPerAddress = std::max(4U, limits.unverified / 4);
    return limits;
}

void YServiceCommandManager::SetAdmissionTimesForTesting(const Zyn::Time::YDuration& deadline,
                                                         const Zyn::Time::YDuration& interval)
{
    s_unverifiedDeadlineNs.store(deadline.AsNanoseconds());
    s_admissionIntervalNs.store(interval.AsNanoseconds());
}

void YServiceCommandManager::SetDescriptorLimitForTesting(unsigned long long descriptors)
{
    s_descriptorLimitForTesting.store(descriptors);
}

// Expects session to be in the list already, since it is counted along with the others. It is
// itself exempt from closing: older sessions make room for it.
void YServiceCommandManager::AdmitUnverified(const SessionPtr& session)
{
    if (!IsUnverified(session))
        return;
    const Zyn::YString host = session->GetPeerHost();
    std::vector<SessionPtr> unverified;
    // Sessions are only collected during the walk and closed afterwards, so that closing does not
    // run inside the list's iteration. The copied pointers keep them alive until then.
    m_sessions.ForEach([&unverified](const SessionPtr& s) {
        if (IsUnverified(s))
            unverified.push_back(s);
    });
    // The list keeps the order of arrival: oldest first.
    unsigned int sameHost = 0;
    for (const SessionPtr& s : unverified)
        if (s->GetPeerHost() == host)
            ++sameHost;
    // First pass, for the new session's address. With a cap of 48, the 49th session from one host
    // closes that host's oldest, and 48 remain.
    for (auto it = unverified.begin();
         it != unverified.end() && sameHost > m_admission.unverifiedPerAddress;)
    {
        if ((*it)->GetPeerHost() == host && *it != session)
        {
            CloseUnverified(*it, "too many unauthenticated sessions from its address");
            // Counted down by hand, because the closed session stays in m_sessions. Erasing it
            // from the local vector keeps the size right for the second pass.
            --sameHost;
            it = unverified.erase(it);
        }
        else
            ++it;
    }
    // Second pass, over all addresses, with what the first one left. With a cap of 192 and 193
    // sessions, the oldest is closed whatever its address.
    for (auto it = unverified.begin();
         it != unverified.end() && unverified.size() > m_admission.unverified;)
    {
        if (*it != session)
        {
            CloseUnverified(*it, "too many unauthenticated sessions");
            it = unverified.erase(it);
        }
        else
            ++it;
    }
}

// Collects the late sessions, closes them, then drops closed ones from the list.
void YServiceCommandManager::AdmissionCheck()
{
    if (m_shuttingDown.load())
        return;
    const Zyn::Time::YPrecise now = Zyn::Time::YPrecise::Now();
    std::vector<SessionPtr> late;
    m_sessions.ForEach([&](const SessionPtr& s) {
        // Age counts from the session's allocation, so traffic without verification does not
        // extend it. With the default times, a session is closed at the first check that finds it
        // 60 seconds old, normally before 65.
        if (IsUnverified(s) && now - s->GetAllocatedAt() >= m_unverifiedDeadline)
            late.push_back(s);
    });
    for (const SessionPtr& s : late)
        CloseUnverified(s, "not authenticated in time");
    // A use count of 1 means that only the list holds the session. Those closed just above are
    // still held by the vector of late sessions, so they are dropped by a later pass, not by this
    // one.
    m_sessions.RemoveIf(
        [](const SessionPtr& s) { return !s->IsConnected() && s.use_count() == 1; });
}

unsigned short YServiceCommandManager::GetListeningPort() const
{
    const YMutex::YLock lock = m_listenerLock.Lock();
    // The stored port is not cleared when the listener stops, so the listener pointer decides
    // whether it still counts.
    return m_listener ? m_listeningPort : 0;
}

bool YServiceCommandManager::IsListening() const
{
    const YMutex::YLock lock = m_listenerLock.Lock();
    return static_cast<bool>(m_listener);
}

// Holds the listener lock from the shutdown check until the first accept is armed, so other
// threads see either no listener or a finished one. It replaces m_listener without closing what
// was there, so an earlier listener must have been taken out by StopListener first.
void YServiceCommandManager::StartListener()
{
    const YMutex::YLock lock = m_listenerLock.Lock();
    // A restart that a command began before the shutdown opens nothing once
    // the listener has been stopped for good.
    if (m_shuttingDown.load())
        return;
    // An empty context stands for the cipher NONE and leads to the plain TCP transport below.
    const boost::shared_ptr<Zyn::IO::YSslContext> context = m_encryptionManager->CreateContext();
    boost::shared_ptr<Zyn::IO::YTcpIo> transport;
    if (context)
    {
        const boost::shared_ptr<Zyn::IO::YSslIo> tls =
            m_ioService.MakeInternalIo<Zyn::IO::YSslIo>(context);
        // Set before listening, so that the caps hold from the first connection on. The plain
        // transport has no handshakes to cap; there only the session caps apply.
        tls->SetHandshakeLimit(m_admission.handshakes);
        tls->SetHandshakeAddressLimit(m_admission.handshakesPerAddress);
        transport = tls;
    }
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
        // Asked of the bound socket, not of the configuration, because with port=0 only the socket
        // knows which port the system chose.
        m_listeningPort = transport->GetAcceptor().local_endpoint().port();
        // The callback holds a plain pointer to the service, so the listener has to be closed
        // before the service is destroyed.
        listener->AcceptAsync(boost::bind(&YServiceCommandManager::AcceptBootstrap, this,
                                          boost::placeholders::_1, boost::placeholders::_2,
                                          boost::placeholders::_3));
    }
    catch (...)
    {
        // No half-open listener stays behind: the cleanup pass sees that none
        // is open and tries again.
        m_listener.reset();
        // A failure to close is swallowed here so that the throw below still raises the original
        // error, the one the caller needs.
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
        // Drops the listener that was waiting out an accept pause; when the timer fires,
        // AcceptRetry finds nothing to re-arm.
        m_retryListener.reset();
    }
    // Stopping with no listener open does nothing, so RestartListener can call this after a failed
    // start as well.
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
    // Read under the restart lock, so that it is not a value another restart has set but not yet
    // managed to listen with.
    const Corvane::Encryption::Cipher previous = m_encryptionManager->GetCipher();
    // The cipher is set before the start, which builds its context from it. The old listener is
    // closed in between, because the new one normally binds the same port.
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
        // A second failure is only logged: it leaves no listener open, which is the state the
        // cleanup pass looks for.
        try
        {
            StartListener();
        }
        catch (const Zyn::Exception::YError& again)
        {
            ZYN_LOG(kCritical, Prefix(),
                    "Could not listen again (" << again << "); the cleanup pass keeps trying");
        }
        // Raises the first error, not the second, once the inner handler has ended. It is raised
        // even when the previous cipher is listening again, because the change asked for did not
        // happen.
        throw;
    }
}

// Static, with the manager as a plain argument, so that it can be bound as the accept callback; it
// adds the count of running completions around AcceptHandler.
void YServiceCommandManager::AcceptBootstrap(YServiceCommandManager* manager,
                                             boost::shared_ptr<YIo> listener,
                                             boost::shared_ptr<YIo> connection,
                                             const Zyn::Exception::YError& error)
{
    ++manager->m_acceptsRunning;
    // The destructor lowers the count on every way out, including the exception AcceptHandler
    // throws during a shutdown.
    struct Done
    {
        std::atomic<unsigned int>& running;
        ~Done() { --running; }
    } done{manager->m_acceptsRunning};
    manager->AcceptHandler(std::move(listener), std::move(connection), error);
}

// Handles one finished accept: refused during a shutdown, an error, or a new connection. Outside a
// shutdown, each path leads to the next accept, at once or after a pause, provided the listener is
// still the open one; without that the service would stop taking connections.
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
        // Leaves through AcceptBootstrap to whoever ran the completion; no session is made and no
        // accept is re-armed.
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
        // The type is checked along with the number, because the values compared are errno values
        // and mean something only for a system error.
        const bool exhausted =
            error.GetType() == Zyn::Exception::EXCEPTION_TYPE_SYSTEM_ERROR &&
            (cause == EMFILE || cause == ENFILE || cause == ENOBUFS || cause == ENOMEM);
        bool log = true;
        unsigned long long count = 0;
        {
            // One lock covers the counters, the pause and the retry listener, so that completions
            // and StopListener see them change together.
            const YMutex::YLock lock = m_listenerLock.Lock();
            if (!timeout)
            {
                ++m_acceptErrors;
                count = m_acceptErrors;
                const Zyn::Time::YPrecise now = Zyn::Time::YPrecise::Now();
                // Example: errors at 0, 10, 20 and 65 seconds. The first is logged with a count of
                // 1, the next two are only counted, and the last is logged with a count of 3,
                // itself included. A time-out skips this block and is logged each time.
                log = !m_acceptErrorLogged.IsSet() ||
                      now - m_acceptErrorLogged >= Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND,
                                                                        ACCEPT_ERROR_LOG_SECONDS);
                if (log)
                {
                    m_acceptErrorLogged = now;
                    m_acceptErrors = 0;
                }
                // Consecutive exhaustions wait 10, 20, 40, 80, 160, 320, 640 and then 1000 ms,
                // where doubling would give 1280. Time-outs and single failed connections leave
                // the pause as it is.
                if (exhausted)
                    m_acceptPauseMs = m_acceptPauseMs == 0
                                          ? ACCEPT_RETRY_MIN_MS
                                          : std::min(m_acceptPauseMs * 2, ACCEPT_RETRY_MAX_MS);
                // A listener that was stopped or replaced meanwhile must not be brought back by
                // the timer. Check and store share the lock, so StopListener cannot come between
                // them.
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
        // Done after the locked block has ended, because RearmAccept takes the listener lock
        // itself. An exhausted system is left to the retry timer; re-arming now would fail again
        // at once.
        if (!exhausted)
            RearmAccept(listener);
        return;
    }
    {
        // An accepted connection shows that resources are back, so the next exhaustion starts
        // again at 10 ms.
        const YMutex::YLock lock = m_listenerLock.Lock();
        m_acceptPauseMs = 0;
    }
    try
    {
        // Read for each connection, so a changed setting applies to new sessions while existing
        // ones keep the list they were made with.
        const std::set<Zyn::YString> trusted = YAuthConnectionSession::ParseTrustedQovList(
            Zyn::Profile::OpenSystem()->Get<Zyn::YString>("configuration", "trustedQovList",
                                                          "ALL"));
        // The session's handlers hold this plain pointer, so they must not run once the reconnect
        // manager is gone.
        YReconnectManager* reconnect = m_reconnectManager.get();
        const SessionPtr session = boost::make_shared<YAuthConnectionSession>(
            this,
            boost::bind(&YReconnectManager::RequestHandler, reconnect, boost::placeholders::_1,
                        boost::placeholders::_2),
            trusted);
        // Commands wait in the reconnect manager, not in the session, so a cancel has to be passed
        // on to it.
        session->SetCancelHandler([reconnect](YSession* s, const Zyn::YString& commandId) {
            reconnect->CancelQueued(s, commandId);
        });
        // Requests reach the session's filter and the reconnect manager in
        // the order they came (the authentication steps are short); the
        // commands themselves run as tasks of the reconnect manager.
        session->SetInlineRequests(true);
        // The handlers and the inline mode are set before the session gets its connection, so that
        // the first request already finds them.
        session->Allocate(connection);
        // Appended before the admission check, which counts the new session and relies on the list
        // being in order of arrival.
        m_sessions.PushBack(session);
        AdmitUnverified(session);
        ZYN_LOG(kCritical, Prefix(),
                "Accepted connection from " << connection->GetRemoteAddress().c_str()
                                            << " session id is "
                                            << session->GetSessionId().c_str());
        connection->SetSocketOptions();
    }
    catch (const Zyn::Exception::YError& failure)
    {
        // One connection that fails here is logged and given up; the accept loop goes on below.
        ZYN_LOG(kCritical, Prefix(),
                "Failed to allocate connection: " << failure.GetDescription().c_str());
    }
    RearmAccept(listener);
}

// Checks and arms under one lock, so that StopListener cannot take the listener out between the
// two.
void YServiceCommandManager::RearmAccept(const boost::shared_ptr<YIo>& listener)
{
    const YMutex::YLock lock = m_listenerLock.Lock();
    // The completion of a listener that a restart has replaced ends here; StartListener has armed
    // the new one itself.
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

// Takes the waiting listener out under the lock and re-arms it after releasing it, because
// RearmAccept locks again. That call also checks once more that the listener is still the open
// one.
void YServiceCommandManager::AcceptRetry()
{
    boost::shared_ptr<YIo> listener;
    {
        const YMutex::YLock lock = m_listenerLock.Lock();
        listener.swap(m_retryListener);
    }
    // Empty when StopListener ran during the pause.
    if (listener)
        RearmAccept(listener);
}
