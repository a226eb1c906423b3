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

YSslIo::YSslIo(YService* service, boost::shared_ptr<YSslContext> context)
    : YTcpIo(service)
    , m_sslContext(std::move(context))
    , m_sslStream(
          boost::make_shared<Stream>(service->GetIOService(), m_sslContext->GetAsioSslContext()))
    , m_wanted(0)
    , m_tcpAccepting(false)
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

void YSslIo::ContinueAccepting()
{
    if (m_tcpAccepting || IsClosing() || !GetAcceptor().is_open())
        return;
    if (m_wanted == 0 && m_handshaking.empty())
        return;
    if (m_handshaking.size() + m_ready.size() >= m_wanted + s_spareHandshakes)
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
    StartAccept(GetThisPtr(), GetAcceptor(), newIo->GetSocket(), newIo, m_acceptTimeout);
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
    m_handshaking.erase(newIo);
    m_ready.emplace_back(newIo, error);
    DeliverReady();
    ContinueAccepting();
}

void YSslIo::Close()
{
    YTcpIo::Close();
    m_ready.clear();
    m_handshaking.clear();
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
    m_handshaking.insert(newIo);
    // The listener takes the next connection while this handshake runs.
    if (!IsClosing())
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
