/*
 * Carries byte streams over TCP by turning each operation of the YIoBase interface into the
 * matching Asio call. A connection runs from ConnectAsync through the name lookup to
 * ResolveAsyncBootstrap and on to ConnectAsyncBootstrap, with one operation object handed along so
 * that the stages share a single time-out and a single report. Reads and writes pass the base a
 * small starter, and the base supplies the buffer and the completion handler. Connection work
 * reaches the socket through GetSocket, while the resolver and the acceptor are used directly.
 * Listen has to succeed before AcceptAsync can deliver a connection.
 */
#include "Zyn/IO/YTcpIo.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "Zyn/IO/IpAddress.h"
#include "Zyn/IO/SocketError.h"
#include "Zyn/IO/Unix/CloseOnExec.h"
#include "Zyn/IO/Unix/Linux/ConnectionTable.h"
#include "Zyn/IO/YService.h"
#include "Zyn/Log/Log.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YTcpIo";
const int s_backlog = 128;

bool IsLoopback(const boost::asio::ip::address& address)
{
    return address.is_loopback();
}

// The peer's endpoint text, or empty when there is none.
YString PeerText(const YTcpIo::Socket& socket)
{
    boost::system::error_code error;
    // The error_code overload keeps a socket without a peer from throwing, because this text only
    // feeds a log line while Close is under way.
    const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error)
        return YString();
    return CreateIpAddress(YString(peer.address().to_string()), peer.port());
}
} // namespace

// The base is constructed before the members, so GetIoContext can be used here. None of the three
// objects holds an open descriptor yet; Listen, a connect or an accept opens one.
YTcpIo::YTcpIo(YService* service)
    : YIoBase(service)
    , m_resolver(GetIoContext())
    , m_acceptor(GetIoContext())
    , m_socket(GetIoContext())
{
}

YTcpIo::~YTcpIo() = default;

YTcpIo::Socket& YTcpIo::GetSocket()
{
    return m_socket;
}

const YTcpIo::Socket& YTcpIo::GetSocket() const
{
    return m_socket;
}

void YTcpIo::Listen(const YString& address)
{
    const std::pair<YString, unsigned short> parsed = ParseIpAddress(address);
    boost::system::error_code error;
    const boost::asio::ip::address ip = boost::asio::ip::make_address(parsed.first, error);
    ThrowIfSocketError(error, __LINE__, s_file, "Listen");
    const boost::asio::ip::tcp::endpoint endpoint(ip, parsed.second);

    m_acceptor.open(endpoint.protocol(), error);
    ThrowIfSocketError(error, __LINE__, s_file, "Listen");
    // Must come before bind to have an effect: it lets a restarted server take the port while old
    // connections still linger in TIME_WAIT.
    m_acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    ThrowIfSocketError(error, __LINE__, s_file, "Listen");
    m_acceptor.set_option(boost::asio::ip::tcp::no_delay(true), error);
    ThrowIfSocketError(error, __LINE__, s_file, "Listen");
    if (IsLoopback(ip))
    {
        m_acceptor.set_option(boost::asio::socket_base::do_not_route(true), error);
        ThrowIfSocketError(error, __LINE__, s_file, "Listen");
    }
    // Set before the socket listens, so a program started later through exec does not inherit the
    // descriptor and hold the port.
    SetCloseOnExec(m_acceptor.native_handle(), 15, __LINE__, s_file, "Listen");
    m_acceptor.bind(endpoint, error);
    ThrowIfSocketError(error, __LINE__, s_file, "Listen");
    m_acceptor.listen(s_backlog, error);
    ThrowIfSocketError(error, __LINE__, s_file, "Listen");
}

// Goes through the parent service, so the accepted transport belongs to the same service as the
// listener. An override must return a transport whose GetSocket is the socket to accept into.
boost::shared_ptr<YTcpIo> YTcpIo::MakeAcceptedIo()
{
    return GetParent()->MakeInternalIo<YTcpIo>();
}

void YTcpIo::AcceptAsync(const Time::YDuration& timeout)
{
    const Ptr self = GetThisPtr();
    const boost::shared_ptr<YTcpIo> newIo = MakeAcceptedIo();
    // Asio accepts into an existing socket, so the new transport is made first. It is passed next
    // to its socket because a plain reference would not keep the transport alive during the wait.
    StartAccept(self, m_acceptor, newIo->GetSocket(), newIo, timeout);
}

// Splits the address at its last colon, arms the time-out and starts the lookup. "[::1]:80" gives
// host "[::1]" and service "80"; with the brackets removed (5 - 2 = 3 characters) the host becomes
// "::1", the form the resolver takes.
void YTcpIo::ConnectAsync(const YString& address, const Time::YDuration& timeout)
{
    const Ptr self = GetThisPtr();
    std::pair<YString, YString> parts = address.SplitLast(":", true);
    if (address.find(':') == YString::npos)
        parts = std::make_pair(address, YString());
    YString host = parts.first;
    // The size test comes first because front and back are undefined on an empty host, and size()
    // - 2 would wrap around.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = YString(host.substr(1, host.size() - 2));
    const YString service = parts.second;
    const YIoOperationPtr op = MakeOperation(timeout);
    // Armed before the lookup is dispatched, so time spent resolving counts against the time-out.
    StartConnectTimer(self, op, address);
    // The resolver is started on the strand, and its handler is bound to the strand as well. The
    // lambda copies host and service because this method may return before it runs, and self keeps
    // the transport alive until the handler has finished.
    boost::asio::dispatch(m_strand, [this, self, host, service, op]() {
        m_resolver.async_resolve(
            host, service, boost::asio::ip::resolver_base::address_configured,
            boost::asio::bind_executor(
                m_strand, [this, self, op](const ErrorCode& error,
                                           boost::asio::ip::tcp::resolver::results_type results) {
                    ResolveAsyncBootstrap(self, error, results, op);
                }));
    });
}

// Second stage of a connect, run on the strand. async_connect tries the resolved endpoints in turn
// until one accepts, so a name with several addresses fails only after the last of them.
void YTcpIo::ResolveAsyncBootstrap(Ptr self, const ErrorCode& error,
                                   boost::asio::ip::tcp::resolver::results_type results,
                                   YIoOperationPtr op)
{
    if (error)
    {
        // The qualified call goes straight to the base version even when a derived transport has
        // its own, so a failed lookup is reported without any step meant for a live connection.
        YIoBase::ConnectAsyncBootstrap(self, error, op);
        return;
    }
    try
    {
        boost::asio::async_connect(
            GetSocket(), results,
            boost::asio::bind_executor(
                m_strand,
                [this, self, op](const ErrorCode& result, const boost::asio::ip::tcp::endpoint&) {
                    ConnectAsyncBootstrap(self, result, op);
                }));
    }
    catch (const Exception::YError& failure)
    {
        // Finish decides who reports: when it returns false the operation has already ended, for
        // example by time-out, and the callback must not run a second time.
        if (!op || op->Finish())
            m_connectCompleted(failure);
    }
}

// async_read repeats partial reads until the buffer is full or an error occurs, so success means
// exactly size bytes.
void YTcpIo::ReadAsync(unsigned long size, const Time::YDuration& timeout)
{
    StartRead(size, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_read(GetSocket(), buffer, std::move(handler));
    });
}

// Completes with whatever the first read delivers, which may be a single byte of a large range;
// callers must use the reported count.
void YTcpIo::ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                           const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadSomeAsync");
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        GetSocket().async_read_some(buffer, std::move(handler));
    });
}

// Fills the whole range before completing: offset 4 and size 8 cover bytes 4 to 11. The range is
// checked before any socket work starts.
void YTcpIo::ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                           const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadIntoAsync");
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_read(GetSocket(), buffer, std::move(handler));
    });
}

// async_write sends in several pieces when the socket takes only part, so a second write must wait
// for the first to complete or their bytes could mix.
void YTcpIo::WriteAsync(const HeapPtr& data, const Time::YDuration& timeout)
{
    RequireData(data, "(data->Size() != 0)", __LINE__, s_file, "WriteAsync");
    StartWrite(data, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_write(GetSocket(), buffer, std::move(handler));
    });
}

void YTcpIo::SetSocketOptions()
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Entry point into YTcpIo::SetSocketOptions()");
    Socket& socket = GetSocket();
    if (!socket.is_open())
    {
        ZYN_LOG(6, Log::GetLogPrefix(*this),
                "Socket is NOT considered open, no options being set....");
        return;
    }
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Socket is open, setting no_delay, keep_alive, and do_not_route.");
    boost::system::error_code error;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
    ThrowIfSocketError(error, __LINE__, s_file, "SetSocketOptions");
    socket.set_option(boost::asio::socket_base::keep_alive(true), error);
    ThrowIfSocketError(error, __LINE__, s_file, "SetSocketOptions");
    // The peer decides whether do-not-route applies. An open socket without a peer raises here,
    // with no-delay and keep-alive already set.
    const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    ThrowIfSocketError(error, __LINE__, s_file, "SetSocketOptions");
    if (IsLoopback(peer.address()))
    {
        socket.set_option(boost::asio::socket_base::do_not_route(true), error);
        ThrowIfSocketError(error, __LINE__, s_file, "SetSocketOptions");
    }
    SetCloseOnExec(socket.native_handle(), 15, __LINE__, s_file, "SetSocketOptions");
}

YString YTcpIo::GetRemoteAddress() const
{
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint peer = GetSocket().remote_endpoint(error);
    ThrowIfSocketError(error, __LINE__, s_file, "GetRemoteAddress");
    return CreateIpAddress(YString(peer.address().to_string()), peer.port());
}

void YTcpIo::CancelPendingOperations()
{
    boost::system::error_code ignored;
    GetSocket().cancel(ignored);
}

bool YTcpIo::EndAfterTimeout()
{
    // Both directions end: a half-read or half-written stream cannot go on.
    boost::system::error_code ignored;
    // Shutdown ends the stream for the peer and cancel then completes the local waits; the
    // descriptor itself stays open until it is closed.
    GetSocket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    GetSocket().cancel(ignored);
    return true;
}

// A connect may be waiting in the lookup or on the socket, so both are stopped; whichever is idle
// is unaffected.
void YTcpIo::AbortConnect()
{
    m_resolver.cancel();
    boost::system::error_code ignored;
    GetSocket().close(ignored);
}

// Both closes are attempted before any error is raised, so a failing acceptor cannot leave the
// socket open. If both fail, the acceptor's error is the one raised. A second call skips both
// closes but still reaches the connection-table log.
void YTcpIo::Close()
{
    MarkClosing();
    m_resolver.cancel();
    boost::system::error_code acceptorError;
    if (m_acceptor.is_open())
        m_acceptor.close(acceptorError);
    boost::system::error_code socketError;
    Socket& socket = GetSocket();
    if (socket.is_open())
    {
        ZYN_LOG(6, Log::GetLogPrefix(*this),
                "socket.is_open() true calling close() ON: " << PeerText(socket));
        socket.close(socketError);
    }
    Detail::LogConnectionTableIfEnabled();
    ThrowIfSocketError(acceptorError, __LINE__, s_file, "Close");
    ThrowIfSocketError(socketError, __LINE__, s_file, "Close");
}
} // namespace IO
} // namespace Zyn
