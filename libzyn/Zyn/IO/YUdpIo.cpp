/*
 * Sends and receives single datagrams over one IPv4 UDP socket. Writes go to the endpoint that
 * SetRemote stored, while each read records its source separately, so answering a sender takes a
 * SetRemote with the text from GetSenderAddress. SetRemote reuses an open socket but Bind opens
 * one unconditionally, so Bind has to come first when both are used.
 */
#include "Zyn/IO/YUdpIo.h"

#include <boost/asio/dispatch.hpp>
#include <boost/make_shared.hpp>

#include "Zyn/IO/IpAddress.h"
#include "Zyn/IO/SocketError.h"
#include "Zyn/IO/Unix/CloseOnExec.h"
#include "Zyn/IO/YService.h"
#include "Zyn/Util/Numbers.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YUdpIo";
} // namespace

YUdpIo::YUdpIo(YService* service)
    : YIoBase(service)
    , m_resolver(GetIoContext())
    , m_socket(GetIoContext())
    , m_remoteEndpoint(boost::asio::ip::address_v4::any(), 0)
    , m_senderEndpoint(boost::asio::ip::address_v4::any(), 0)
{
}

YUdpIo::~YUdpIo()
{
    // The error_code overload is used because a destructor must not throw.
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void YUdpIo::OpenSocket()
{
    boost::system::error_code error;
    m_socket.open(boost::asio::ip::udp::v4(), error);
    ThrowIfSocketError(error, __LINE__, s_file, "open");
    m_socket.set_option(boost::asio::socket_base::reuse_address(true), error);
    ThrowIfSocketError(error, __LINE__, s_file, "set_option");
}

void YUdpIo::Bind(const YString& address)
{
    const std::pair<YString, unsigned short> parsed = ParseIpAddress(address);
    boost::system::error_code error;
    const boost::asio::ip::address ip = boost::asio::ip::make_address(parsed.first, error);
    ThrowIfSocketError(error, __LINE__, s_file, "Bind");
    OpenSocket();
    // Nothing else has set this flag for the socket, since OpenSocket covers only opening and
    // address reuse.
    SetCloseOnExec(m_socket.native_handle(), 510, __LINE__, s_file, "Bind");
    m_socket.bind(boost::asio::ip::udp::endpoint(ip, parsed.second), error);
    ThrowIfSocketError(error, __LINE__, s_file, "bind");
}

void YUdpIo::SetRemote(const YString& address, bool broadcast)
{
    std::pair<YString, YString> parts = address.SplitLast(":", true);
    if (address.find(':') == YString::npos)
        parts = std::make_pair(address, YString());
    boost::system::error_code error;
    boost::asio::ip::udp::endpoint endpoint;
    if (broadcast)
    {
        const boost::asio::ip::address ip = boost::asio::ip::make_address(parts.first, error);
        ThrowIfSocketError(error, __LINE__, s_file, "SetRemote");
        endpoint = boost::asio::ip::udp::endpoint(
            ip, Util::StringToNumber<unsigned short>(parts.second, false, false));
    }
    else
    {
        // This lookup is synchronous and blocks the calling thread until the resolver answers.
        boost::asio::ip::udp::resolver::results_type results = m_resolver.resolve(
            parts.first, parts.second, boost::asio::ip::resolver_base::address_configured, error);
        ThrowIfSocketError(error, __LINE__, s_file, "resolve");
        // A successful resolve returns at least one entry, so begin() can be dereferenced; later
        // entries are not tried.
        endpoint = results.begin()->endpoint();
    }
    // Stored after parsing or lookup has succeeded, so a bad address leaves the previous target in
    // place.
    m_remoteEndpoint = endpoint;
    if (!m_socket.is_open())
        OpenSocket();
    // Written for both values, so a later call with false turns broadcasting off again.
    m_socket.set_option(boost::asio::socket_base::broadcast(broadcast), error);
    ThrowIfSocketError(error, __LINE__, s_file, "set_option");
}

YString YUdpIo::GetSenderAddress() const
{
    return CreateIpAddress(YString(m_senderEndpoint.address().to_string()),
                           m_senderEndpoint.port());
}

// A datagram longer than size loses its tail: with size 512, a 1500-byte datagram yields 512 bytes
// and the rest is not kept for the next read. The sender endpoint is filled by the receive itself,
// so it is meaningful once the read has completed, until another read replaces it.
void YUdpIo::ReadAsync(unsigned long size, const Time::YDuration& timeout)
{
    StartRead(size, timeout, [this](auto buffer, auto handler) {
        m_socket.async_receive_from(buffer, m_senderEndpoint, std::move(handler));
    });
}

void YUdpIo::WriteAsync(const HeapPtr& data, const Time::YDuration& timeout)
{
    RequireData(data, "(data->Size() != 0)", __LINE__, s_file, "WriteAsync");
    StartWrite(data, timeout, [this](auto buffer, auto handler) {
        m_socket.async_send_to(buffer, m_remoteEndpoint, std::move(handler));
    });
}

void YUdpIo::CancelPendingOperations()
{
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
}

void YUdpIo::Close()
{
    // Marked first, so the closing state is already set when the aborted operations complete.
    MarkClosing();
    CloseIfOpen(m_socket, __LINE__, s_file);
}
} // namespace IO
} // namespace Zyn
