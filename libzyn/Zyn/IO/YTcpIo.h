#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/IO/YIoBase.h"

namespace Zyn
{
namespace IO
{
// The plain TCP transport: listens and accepts connections into new TCP
// transports, connects with name resolution, reads exact sizes and writes
// whole buffers. All socket work starts and completes on the strand; all
// connection work goes through the virtual GetSocket so a derived transport
// can put its own socket in place.
class YTcpIo : public YIoBase
{
public:
    typedef boost::asio::ip::tcp::socket Socket;

    // Raises YError 22 when the service is not running.
    explicit YTcpIo(YService* service);
    ~YTcpIo() override;

    void ReadAsync(unsigned long size, const Time::YDuration& timeout) override;
    void ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout) override;
    void ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout) override;
    // An empty buffer raises YError 17 and starts nothing.
    void WriteAsync(const HeapPtr& data, const Time::YDuration& timeout) override;
    // "a.b.c.d:port" of the peer ("[v6]:port" for IPv6); a socket without a
    // peer raises the translated not-connected error.
    YString GetRemoteAddress() const override;
    // host:port, "[v6]:port" or a name; the time-out covers resolution and
    // connection (and the TLS handshake of a derived transport).
    void ConnectAsync(const YString& address, const Time::YDuration& timeout) override;
    // One accept into a new transport; the time-out runs from the connection.
    void AcceptAsync(const Time::YDuration& timeout) override;
    // Opens, binds and listens (backlog 128) on a numeric address and port;
    // YError 126 for a bad port, 58 for an address that is not numeric, 93
    // for an address in use.
    void Listen(const YString& address) override;
    // No-delay and keep-alive, do-not-route for a loopback peer, close-on-exec.
    void SetSocketOptions() override;
    // Cancels resolution, closes the acceptor and the socket.
    void Close() override;

    virtual Socket& GetSocket();
    virtual const Socket& GetSocket() const;
    // The listening socket (tests read its descriptor).
    boost::asio::ip::tcp::acceptor& GetAcceptor() { return m_acceptor; }

protected:
    virtual void ResolveAsyncBootstrap(Ptr self, const ErrorCode& error,
                                       boost::asio::ip::tcp::resolver::results_type results,
                                       YIoOperationPtr op);
    // The transport an accept fills: a new registered transport of this kind.
    virtual boost::shared_ptr<YTcpIo> MakeAcceptedIo();

    void CancelPendingOperations() override;
    // Closes the connection.
    bool EndAfterTimeout() override;
    void AbortConnect() override;

private:
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::acceptor m_acceptor;
    Socket m_socket;
};
} // namespace IO
} // namespace Zyn
