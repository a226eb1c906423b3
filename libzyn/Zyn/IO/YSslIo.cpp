/*
 * Carries a TCP transport's traffic through a TLS stream and lets a listener run many server
 * handshakes side by side while it goes on accepting. AcceptAsync raises m_wanted,
 * ContinueAccepting starts one TCP accept at a time, and AcceptAsyncBootstrap admits the new
 * connection under the caps and starts its handshake. ReportAccept takes a finished handshake off
 * the books and queues its result, which DeliverReady hands to a waiting accept. The listener's
 * bookkeeping belongs to its own strand and an accepted stream's work to that connection's strand,
 * so results hop back before they touch the lists.
 */
#include "Zyn/IO/YSslIo.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "Zyn/Crypto/TlsHelpers.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/YService.h"
#include "Zyn/Log/Log.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YSslIo";
} // namespace

// The values stand in the class; these definitions give the constants storage for uses that bind a
// reference to them.
const unsigned long long YSslIo::DEFAULT_HANDSHAKE_TIMEOUT_MS;
const unsigned int YSslIo::DEFAULT_HANDSHAKE_LIMIT;
const unsigned int YSslIo::DEFAULT_HANDSHAKE_ADDRESS_LIMIT;
const unsigned long long YSslIo::DEFAULT_FIRST_BYTE_TIMEOUT_MS;

// The stream is built from the member and not from the parameter, which has been moved from by
// then. This relies on m_sslContext being declared before m_sslStream. The context must not be
// null, as it is dereferenced here.
YSslIo::YSslIo(YService* service, boost::shared_ptr<YSslContext> context)
    : YTcpIo(service)
    , m_sslContext(std::move(context))
    , m_sslStream(boost::make_shared<Stream>(GetIoContext(), m_sslContext->GetAsioSslContext()))
    , m_wanted(0)
    , m_tcpAccepting(false)
    , m_handshakeTimeoutNs(
          Time::YDuration(Time::PRECISION_MILLISECOND, DEFAULT_HANDSHAKE_TIMEOUT_MS)
              .AsNanoseconds())
    , m_handshakeLimit(DEFAULT_HANDSHAKE_LIMIT)
    , m_handshakeCount(0)
    , m_handshakeAddressLimit(DEFAULT_HANDSHAKE_ADDRESS_LIMIT)
    , m_firstByteTimeoutNs(
          Time::YDuration(Time::PRECISION_MILLISECOND, DEFAULT_FIRST_BYTE_TIMEOUT_MS)
              .AsNanoseconds())
{
}

YSslIo::~YSslIo() = default;

bool YSslIo::IsSsl() const
{
    return true;
}

// Gives the TCP socket beneath the TLS stream, so connecting, accepting and socket options act on
// the same connection. Data sent directly on it would bypass the encryption.
YTcpIo::Socket& YSslIo::GetSocket()
{
    return m_sslStream->next_layer();
}

const YTcpIo::Socket& YSslIo::GetSocket() const
{
    return m_sslStream->next_layer();
}

boost::shared_ptr<YTcpIo> YSslIo::MakeAcceptedIo()
{
    // The new transport gets its own stream but shares the listener's context.
    return GetParent()->MakeInternalIo<YSslIo>(m_sslContext);
}

YIoBase::Heap YSslIo::GetPeerCertificate()
{
    if (m_sslStream->native_handle() == nullptr)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510,
                                    ZYNERR_IO_UNEXPECTED_ERROR, __LINE__, s_file,
                                    "GetPeerCertificate", "No SSL handle found");
    return Crypto::GetPeerX509FromSsl(m_sslStream->native_handle());
}

void YSslIo::ReadAsync(unsigned long size, const Time::YDuration& timeout)
{
    if (size == 0)
        throw MakeAssertionError(*this, "(Size() != 0)", "", __LINE__, s_file, "ReadAsync");
    // StartRead supplies the buffer and the handler, and the lambda adds the TLS operation.
    // async_read completes when the buffer is full or an error occurs, so a short record does not
    // end it.
    StartRead(size, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_read(*m_sslStream, buffer, std::move(handler));
    });
}

void YSslIo::ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                           const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadSomeAsync");
    // async_read_some completes with whatever has arrived, which may be less than size.
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        m_sslStream->async_read_some(buffer, std::move(handler));
    });
}

void YSslIo::ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                           const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadIntoAsync");
    // Unlike ReadSomeAsync, this completes after the whole range has been filled or the read has
    // failed.
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_read(*m_sslStream, buffer, std::move(handler));
    });
}

void YSslIo::WriteAsync(const HeapPtr& data, const Time::YDuration& timeout)
{
    RequireData(data, "(Size() != 0)", __LINE__, s_file, "WriteAsync");
    // async_write may take several writes to send the buffer, and Asio requires that no other
    // write on this stream overlaps them.
    StartWrite(data, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_write(*m_sslStream, buffer, std::move(handler));
    });
}

void YSslIo::AcceptAsync(const Time::YDuration& timeout)
{
    // The captured pointer keeps the transport alive until the posted work has run.
    const Ptr self = GetThisPtr();
    boost::asio::dispatch(m_strand, [this, self, timeout]() {
        // The latest call's time-out applies to TCP accepts started from now on, also on behalf of
        // accepts that were already waiting.
        m_acceptTimeout = timeout;
        ++m_wanted;
        // A handshake finished earlier may satisfy this accept at once. With one result queued and
        // no other accept waiting, m_wanted goes from 0 to 1 and back to 0, and ContinueAccepting
        // then starts nothing.
        DeliverReady();
        ContinueAccepting();
    });
}

void YSslIo::SetHandshakeTimeout(const Time::YDuration& timeout)
{
    if (timeout.AsNanoseconds() == 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, s_file, "SetHandshakeTimeout",
                                    "The handshake time-out must not be zero");
    // Stored atomically in nanoseconds because setters may run off the strand; the default of
    // 10,000 ms is 10,000,000,000 ns, too large for 32 bits.
    m_handshakeTimeoutNs.store(timeout.AsNanoseconds());
}

Time::YDuration YSslIo::GetHandshakeTimeout() const
{
    return Time::YDuration(m_handshakeTimeoutNs.load());
}

void YSslIo::SetHandshakeLimit(unsigned int limit)
{
    if (limit == 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, s_file, "SetHandshakeLimit",
                                    "The handshake limit must not be zero");
    // Lowering the limit closes nothing at once. The next AdmitHandshake closes handshakes until
    // there is room under the new value.
    m_handshakeLimit.store(limit);
}

unsigned int YSslIo::GetHandshakeLimit() const
{
    return m_handshakeLimit.load();
}

unsigned int YSslIo::GetHandshakeCount() const
{
    // Reads the atomic copy, since the list itself may be touched on the strand only.
    return m_handshakeCount.load();
}

void YSslIo::SetHandshakeAddressLimit(unsigned int limit)
{
    if (limit == 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, s_file, "SetHandshakeAddressLimit",
                                    "The handshake limit must not be zero");
    m_handshakeAddressLimit.store(limit);
}

unsigned int YSslIo::GetHandshakeAddressLimit() const
{
    return m_handshakeAddressLimit.load();
}

void YSslIo::SetFirstByteTimeout(const Time::YDuration& timeout)
{
    if (timeout.AsNanoseconds() == 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, s_file, "SetFirstByteTimeout",
                                    "The first-byte time-out must not be zero");
    // Read when a connection is accepted, so a silence timer that is already running keeps its old
    // length.
    m_firstByteTimeoutNs.store(timeout.AsNanoseconds());
}

Time::YDuration YSslIo::HandshakeTimeout() const
{
    const unsigned long long handshake = m_handshakeTimeoutNs.load();
    const unsigned long long accept = m_acceptTimeout.AsNanoseconds();
    // An accept time-out of 0 sets no shorter bound. With a handshake time-out of 10 s, an accept
    // time-out of 3 s gives 3 s, while 0 or 30 s gives 10 s.
    return Time::YDuration(accept != 0 && accept < handshake ? accept : handshake);
}

void YSslIo::ContinueAccepting()
{
    // Handshakes in flight never hold the listener: it takes the next
    // connection as long as an accept waits for a result.
    if (m_tcpAccepting || IsClosing() || !GetAcceptor().is_open() || m_wanted == 0)
        return;
    boost::shared_ptr<YTcpIo> newIo;
    try
    {
        newIo = MakeAcceptedIo();
    }
    catch (const Exception::YError& failure)
    {
        // No connection exists yet, so a null pointer goes with the error. ReportAccept calls back
        // into this method, and each failure uses up one waiting accept, so repeated failures stop
        // when m_wanted reaches 0.
        ReportAccept(Ptr(), failure);
        return;
    }
    // Allows one TCP accept at a time; AcceptAsyncBootstrap clears it when that accept ends.
    m_tcpAccepting = true;
    StartAccept(GetThisPtr(), GetAcceptor(), newIo->GetSocket(), newIo, HandshakeTimeout());
}

void YSslIo::DropHandshake(HandshakeIt handshake, const char* why)
{
    // Copied because erasing destroys the entry while its operation, timer and transport are still
    // needed below.
    const Handshake dropped = *handshake;
    m_handshaking.erase(handshake);
    m_handshakeCount.store(static_cast<unsigned int>(m_handshaking.size()));
    if (dropped.silence)
        dropped.silence->cancel();
    // An address leaves the map with its last handshake, so the map does not grow with every
    // address ever seen.
    const auto host = m_handshakesByHost.find(dropped.host);
    if (host != m_handshakesByHost.end() && --host->second == 0)
        m_handshakesByHost.erase(host);
    if (dropped.op)
    {
        dropped.op->CancelTimer();
        // Finish claims the operation. If it was claimed elsewhere, for example by its time-out,
        // that side reports and closes the connection, and this method has only cleared the books.
        if (!dropped.op->Finish())
            return;
    }
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Closing an unfinished handshake: " << why);
    GetParent()->RequestIoClosure(dropped.io);
}

void YSslIo::DropOldestHandshake()
{
    // New entries go to the back of the list, so the front is the oldest. The list must not be
    // empty.
    DropHandshake(m_handshaking.begin(), "the oldest");
}

// Returns end() when the handshake has already been dropped or reported; callers rely on that to
// ignore late events.
YSslIo::HandshakeIt YSslIo::FindHandshake(const Ptr& io)
{
    for (auto it = m_handshaking.begin(); it != m_handshaking.end(); ++it)
        if (it->io == io)
            return it;
    return m_handshaking.end();
}

// Must run before the newcomer is listed, so that it cannot be its own victim. Comparing with >=
// leaves one place free: at a cap of 128, an address holding 128 goes down to 127 and the newcomer
// makes it 128 again.
void YSslIo::AdmitHandshake(const YString& host)
{
    // The address's own cap: its oldest handshake makes room.
    const auto own = m_handshakesByHost.find(host);
    if (own != m_handshakesByHost.end() && own->second >= m_handshakeAddressLimit.load())
        for (auto it = m_handshaking.begin(); it != m_handshaking.end(); ++it)
            if (it->host == host)
            {
                // The loop has to stop here, because the call erases the entry the iterator points
                // to.
                DropHandshake(it, "too many from its address");
                break;
            }
    // The total cap: the oldest of the address that holds the most makes
    // room, so that the handshakes of other addresses go on.
    while (!m_handshaking.empty() && m_handshaking.size() >= m_handshakeLimit.load())
    {
        YString most;
        unsigned int count = 0;
        // Counted anew in each round, as the last drop changed the numbers. With counts of 100, 3
        // and 1 the address with 100 gives way; on a tie the first in map order does.
        for (const auto& entry : m_handshakesByHost)
            if (entry.second > count)
            {
                most = entry.first;
                count = entry.second;
            }
        HandshakeIt victim = m_handshaking.begin();
        for (auto it = m_handshaking.begin(); it != m_handshaking.end(); ++it)
            if (it->host == most)
            {
                victim = it;
                break;
            }
        // Each round removes one entry, so the loop ends even when the limit was lowered far below
        // the current count.
        DropHandshake(victim, "too many in flight");
    }
}

void YSslIo::FirstByte(const Ptr& io, bool moving)
{
    // Both the silence timer and the socket wait lead here, in either order, and the handshake may
    // have ended in between.
    const HandshakeIt handshake = FindHandshake(io);
    if (handshake == m_handshaking.end())
        return;
    // Cancelling a timer cannot call back a handler that is already queued. The flag makes such a
    // late expiry harmless once a byte has come.
    if (moving)
        handshake->moving = true;
    else if (!handshake->moving)
        DropHandshake(handshake, "no byte came");
}

void YSslIo::DeliverReady()
{
    while (m_wanted != 0 && !m_ready.empty())
    {
        // The result is copied, removed and counted before the callback runs, because the callback
        // may call AcceptAsync, which can re-enter this method on the same strand.
        const std::pair<Ptr, Exception::YError> result = m_ready.front();
        m_ready.pop_front();
        --m_wanted;
        m_acceptCompleted(result.first, result.second);
    }
}

void YSslIo::ReportAccept(const Ptr& newIo, const Exception::YError& error)
{
    // Finds nothing when the TCP accept itself failed or no transport could be made, as neither
    // was ever listed.
    const HandshakeIt handshake = FindHandshake(newIo);
    if (handshake != m_handshaking.end())
    {
        // The same bookkeeping as in DropHandshake, but nothing is closed here because the
        // handshake has already ended.
        const auto host = m_handshakesByHost.find(handshake->host);
        if (host != m_handshakesByHost.end() && --host->second == 0)
            m_handshakesByHost.erase(host);
        if (handshake->silence)
            handshake->silence->cancel();
        m_handshaking.erase(handshake);
        m_handshakeCount.store(static_cast<unsigned int>(m_handshaking.size()));
    }
    // A failed connection that no accept waits for is nobody's news; its
    // transport is already with the closer.
    if (error.GetCcode() == 0 || m_wanted != 0)
        m_ready.emplace_back(newIo, error);
    DeliverReady();
    // Accepts may still be waiting: if two waited and one result was delivered, m_wanted is 1 and
    // the listener must go on.
    ContinueAccepting();
}

void YSslIo::Close()
{
    // Comes first so that ContinueAccepting starts no new accept while the handshakes are being
    // dropped.
    MarkClosing();
    // The handshakes this listener runs and the connections nobody took end
    // with it.
    while (!m_handshaking.empty())
        DropOldestHandshake();
    // Successful connections still in the queue have no consumer to close them. Failed entries are
    // passed over, since their transports are already with the closer.
    for (const std::pair<Ptr, Exception::YError>& ready : m_ready)
        if (ready.first && ready.second.GetCcode() == 0)
            GetParent()->RequestIoClosure(ready.first);
    m_ready.clear();
    YTcpIo::Close();
}

void YSslIo::ConnectAsyncBootstrap(Ptr self, const ErrorCode& error, YIoOperationPtr op)
{
    // If the TCP connect failed, or its operation was finished in the meantime, the base handles
    // it at once and no handshake is started.
    if (error || (op && op->IsFinished()))
    {
        YIoBase::ConnectAsyncBootstrap(self, error, op);
        return;
    }
    // Already on the strand: the handshake's steps stay on it.
    m_sslStream->async_handshake(
        boost::asio::ssl::stream_base::client,
        boost::asio::bind_executor(m_strand, [this, self, op](const ErrorCode& result) {
            // The handshake's result takes the place of the TCP result, so the caller hears of the
            // connect after TLS is ready or has failed.
            YIoBase::ConnectAsyncBootstrap(self, result, op);
        }));
}

void YSslIo::AcceptAsyncBootstrap(Ptr self, const ErrorCode& error, Ptr newIo, YIoOperationPtr op)
{
    // Cleared before anything else, as both the error path and the normal path may start the next
    // TCP accept.
    m_tcpAccepting = false;
    if (error)
    {
        ZYN_LOG(510, Log::GetLogPrefix(*this),
                s_file << ":" << __LINE__ << ":AcceptAsyncBootstrap"
                       << " Error, calling AcceptAsyncBootstrap with error.");
        YIoBase::AcceptAsyncBootstrap(self, error, newIo, op);
        return;
    }
    // The cast succeeds because MakeAcceptedIo builds a YSslIo. An override must keep to that
    // type, since the result is used without a check.
    const boost::shared_ptr<YSslIo> accepted = boost::dynamic_pointer_cast<YSslIo>(newIo);
    // Before the handshake, so that its records go out at once too.
    accepted->SetAcceptedSocketOptions();
    if (IsClosing())
    {
        // Accepted just before the listener closed: it goes with it.
        if (!op || op->Finish())
        {
            if (op)
                op->CancelTimer();
            GetParent()->RequestIoClosure(newIo);
        }
        return;
    }
    YString host;
    {
        boost::system::error_code ignored;
        // The port is left out, so all connections of one address share a count. If the peer is
        // already gone the call fails and host stays empty, and such connections are counted
        // together.
        const boost::asio::ip::tcp::endpoint peer = accepted->GetSocket().remote_endpoint(ignored);
        if (!ignored)
            host = peer.address().to_string();
    }
    AdmitHandshake(host);
    // The handshake starts when the first byte has come; a connection that
    // stays silent is closed. It runs on the accepted transport's strand,
    // where its later reads and writes run; its result comes back to this
    // strand.
    const boost::shared_ptr<boost::asio::steady_timer> silence =
        boost::make_shared<boost::asio::steady_timer>(GetIoContext());
    // Listed before the timer and the socket wait start, so that FirstByte can find the entry
    // whichever comes first.
    m_handshaking.push_back(Handshake{newIo, op, host, false, silence});
    ++m_handshakesByHost[host];
    m_handshakeCount.store(static_cast<unsigned int>(m_handshaking.size()));
    // The listener takes the next connection while this handshake runs.
    ContinueAccepting();
    silence->expires_after(std::chrono::nanoseconds(m_firstByteTimeoutNs.load()));
    // A cancelled timer calls back with an error and is ignored; an expiry without error means
    // that the time has run out.
    silence->async_wait(
        boost::asio::bind_executor(m_strand, [this, self, newIo](const ErrorCode& expired) {
            if (!expired)
                FirstByte(newIo, false);
        }));
    boost::asio::dispatch(accepted->m_strand, [this, self, accepted, newIo, op, silence]() {
        // Waits until the socket is readable without taking any bytes, so the handshake still
        // receives the client's first message whole.
        accepted->GetSocket().async_wait(
            boost::asio::ip::tcp::socket::wait_read,
            boost::asio::bind_executor(
                accepted->m_strand, [this, self, accepted, newIo, op, silence](const ErrorCode&) {
                    // The timer is only touched on this listener's strand.
                    boost::asio::dispatch(m_strand, [this, self, newIo, silence]() {
                        silence->cancel();
                        FirstByte(newIo, true);
                    });
                    // A failed wait (the connection closed) fails the handshake,
                    // which reports it.
                    accepted->m_sslStream->async_handshake(
                        boost::asio::ssl::stream_base::server,
                        boost::asio::bind_executor(
                            accepted->m_strand, [this, self, newIo, op](const ErrorCode& result) {
                                // The handshake ends on the accepted connection's strand, while
                                // the lists and counters belong to the listener's, so the result
                                // is moved over first.
                                boost::asio::dispatch(m_strand, [this, self, newIo, op, result]() {
                                    AcceptHandleHandshake(self, result, newIo, op);
                                });
                            }));
                }));
    });
}

// Calls the base version by name. This class's own override would treat the connection as newly
// accepted and start a second handshake.
void YSslIo::AcceptHandleHandshake(Ptr self, const ErrorCode& error, Ptr newIo, YIoOperationPtr op)
{
    // A failed handshake's transport is handed to the closer by the base.
    YIoBase::AcceptAsyncBootstrap(self, error, newIo, op);
}
} // namespace IO
} // namespace Zyn
