#include "Zyn/IO/YSslIo.h"

#include <boost/asio/dispatch.hpp>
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

const unsigned long long YSslIo::DEFAULT_HANDSHAKE_TIMEOUT_MS;
const unsigned int YSslIo::DEFAULT_HANDSHAKE_LIMIT;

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
{
}

YSslIo::~YSslIo() = default;

bool YSslIo::IsSsl() const
{
    return true;
}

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
    StartRead(size, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_read(*m_sslStream, buffer, std::move(handler));
    });
}

void YSslIo::ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                           const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadSomeAsync");
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        m_sslStream->async_read_some(buffer, std::move(handler));
    });
}

void YSslIo::WriteAsync(const HeapPtr& data, const Time::YDuration& timeout)
{
    RequireData(data, "(Size() != 0)", __LINE__, s_file, "WriteAsync");
    StartWrite(data, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_write(*m_sslStream, buffer, std::move(handler));
    });
}

void YSslIo::AcceptAsync(const Time::YDuration& timeout)
{
    const Ptr self = GetThisPtr();
    boost::asio::dispatch(m_strand, [this, self, timeout]() {
        m_acceptTimeout = timeout;
        ++m_wanted;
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
    m_handshakeLimit.store(limit);
}

unsigned int YSslIo::GetHandshakeLimit() const
{
    return m_handshakeLimit.load();
}

unsigned int YSslIo::GetHandshakeCount() const
{
    return m_handshakeCount.load();
}

Time::YDuration YSslIo::HandshakeTimeout() const
{
    const unsigned long long handshake = m_handshakeTimeoutNs.load();
    const unsigned long long accept = m_acceptTimeout.AsNanoseconds();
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
        ReportAccept(Ptr(), failure);
        return;
    }
    m_tcpAccepting = true;
    StartAccept(GetThisPtr(), GetAcceptor(), newIo->GetSocket(), newIo, HandshakeTimeout());
}

void YSslIo::DropOldestHandshake()
{
    const std::pair<Ptr, YIoOperationPtr> oldest = m_handshaking.front();
    m_handshaking.pop_front();
    m_handshakeCount.store(static_cast<unsigned int>(m_handshaking.size()));
    if (oldest.second)
    {
        oldest.second->CancelTimer();
        if (!oldest.second->Finish())
            return;
    }
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Closing the oldest unfinished handshake");
    GetParent()->RequestIoClosure(oldest.first);
}

void YSslIo::DeliverReady()
{
    while (m_wanted != 0 && !m_ready.empty())
    {
        const std::pair<Ptr, Exception::YError> result = m_ready.front();
        m_ready.pop_front();
        --m_wanted;
        m_acceptCompleted(result.first, result.second);
    }
}

void YSslIo::ReportAccept(const Ptr& newIo, const Exception::YError& error)
{
    for (auto it = m_handshaking.begin(); it != m_handshaking.end(); ++it)
    {
        if (it->first == newIo)
        {
            m_handshaking.erase(it);
            m_handshakeCount.store(static_cast<unsigned int>(m_handshaking.size()));
            break;
        }
    }
    // A failed connection that no accept waits for is nobody's news; its
    // transport is already with the closer.
    if (error.GetCcode() == 0 || m_wanted != 0)
        m_ready.emplace_back(newIo, error);
    DeliverReady();
    ContinueAccepting();
}

void YSslIo::Close()
{
    MarkClosing();
    // The handshakes this listener runs and the connections nobody took end
    // with it.
    while (!m_handshaking.empty())
        DropOldestHandshake();
    for (const std::pair<Ptr, Exception::YError>& ready : m_ready)
        if (ready.first && ready.second.GetCcode() == 0)
            GetParent()->RequestIoClosure(ready.first);
    m_ready.clear();
    YTcpIo::Close();
}

void YSslIo::ConnectAsyncBootstrap(Ptr self, const ErrorCode& error, YIoOperationPtr op)
{
    if (error || (op && op->IsFinished()))
    {
        YIoBase::ConnectAsyncBootstrap(self, error, op);
        return;
    }
    // Already on the strand: the handshake's steps stay on it.
    m_sslStream->async_handshake(
        boost::asio::ssl::stream_base::client,
        boost::asio::bind_executor(m_strand, [this, self, op](const ErrorCode& result) {
            YIoBase::ConnectAsyncBootstrap(self, result, op);
        }));
}

void YSslIo::AcceptAsyncBootstrap(Ptr self, const ErrorCode& error, Ptr newIo, YIoOperationPtr op)
{
    m_tcpAccepting = false;
    if (error)
    {
        ZYN_LOG(510, Log::GetLogPrefix(*this),
                s_file << ":" << __LINE__ << ":AcceptAsyncBootstrap"
                       << " Error, calling AcceptAsyncBootstrap with error.");
        YIoBase::AcceptAsyncBootstrap(self, error, newIo, op);
        return;
    }
    const boost::shared_ptr<YSslIo> accepted = boost::dynamic_pointer_cast<YSslIo>(newIo);
    try
    {
        SetSocketOptions();
    }
    catch (const Exception::YError& failure)
    {
        if (!op || op->Finish())
        {
            if (op)
                op->CancelTimer();
            GetParent()->RequestIoClosure(newIo);
            ReportAccept(newIo, failure);
        }
        return;
    }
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
    while (m_handshaking.size() >= m_handshakeLimit.load())
        DropOldestHandshake();
    m_handshaking.emplace_back(newIo, op);
    m_handshakeCount.store(static_cast<unsigned int>(m_handshaking.size()));
    // The listener takes the next connection while this handshake runs.
    ContinueAccepting();
    // The handshake runs on the accepted transport's strand, where its later
    // reads and writes run; its result comes back to this strand.
    boost::asio::dispatch(accepted->m_strand, [this, self, accepted, newIo, op]() {
        accepted->m_sslStream->async_handshake(
            boost::asio::ssl::stream_base::server,
            boost::asio::bind_executor(
                accepted->m_strand, [this, self, newIo, op](const ErrorCode& result) {
                    boost::asio::dispatch(m_strand, [this, self, newIo, op, result]() {
                        AcceptHandleHandshake(self, result, newIo, op);
                    });
                }));
    });
}

void YSslIo::AcceptHandleHandshake(Ptr self, const ErrorCode& error, Ptr newIo, YIoOperationPtr op)
{
    // A failed handshake's transport is handed to the closer by the base.
    YIoBase::AcceptAsyncBootstrap(self, error, newIo, op);
}
} // namespace IO
} // namespace Zyn
