#pragma once

#include <boost/asio/ip/udp.hpp>

#include "Zyn/IO/YIoBase.h"

namespace Zyn
{
namespace IO
{
// The datagram transport: one IPv4 UDP socket, bound to a local address
// and aimed at one remote endpoint; one datagram per read and per write.
class YUdpIo : public YIoBase
{
public:
    // Raises YError 22 when the service is not running.
    explicit YUdpIo(YService* service);
    ~YUdpIo() override;

    // One receive of at most size bytes; the sender is kept for
    // GetSenderAddress.
    void ReadAsync(unsigned long size, const Time::YDuration& timeout) override;
    // One datagram of the whole buffer to the remote endpoint; an empty
    // buffer raises YError 17.
    void WriteAsync(const HeapPtr& data, const Time::YDuration& timeout) override;
    // Opens the socket (IPv4, reuse-address, close-on-exec) and binds it to
    // "a.b.c.d:port"; an open socket raises the translated "open" error.
    void Bind(const YString& address) override;
    // host:port; broadcast true: a numeric host, no resolution, SO_BROADCAST
    // on; false: resolved, SO_BROADCAST off. Opens the socket when needed.
    void SetRemote(const YString& address, bool broadcast) override;
    // The source of the last datagram read, "a.b.c.d:port".
    YString GetSenderAddress() const override;
    void Close() override;

    boost::asio::ip::udp::socket& GetSocket() { return m_socket; }

protected:
    void CancelPendingOperations() override;

private:
    void OpenSocket();

    boost::asio::ip::udp::resolver m_resolver;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::ip::udp::endpoint m_remoteEndpoint;
    boost::asio::ip::udp::endpoint m_senderEndpoint;
};
} // namespace IO
} // namespace Zyn
