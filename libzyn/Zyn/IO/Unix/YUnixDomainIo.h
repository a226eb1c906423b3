#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "Zyn/IO/YIoBase.h"

namespace Zyn
{
namespace IO
{
// The local stream transport: a Unix-domain stream socket named by a path
// (at most 103 bytes) that listens and accepts, or connects, then reads and
// writes byte streams.
class YUnixDomainIo : public YIoBase
{
public:
    static const unsigned int s_maxPathLength = 103;

    // worldAccessible: the socket file of Listen is made readable and
    // writable by everyone (made in a private directory, given its mode
    // there and renamed into place; the process umask is never changed).
    // Raises YError 22 when the service is not running.
    YUnixDomainIo(YService* service, bool worldAccessible);
    ~YUnixDomainIo() override;

    void ReadAsync(unsigned long size, const Time::YDuration& timeout) override;
    void ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout) override;
    void ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout) override;
    // An empty buffer raises YError 17.
    void WriteAsync(const HeapPtr& data, const Time::YDuration& timeout) override;
    void ConnectAsync(const YString& path, const Time::YDuration& timeout) override;
    void AcceptAsync(const Time::YDuration& timeout) override;
    // Replaces any file at the path with a listening socket (backlog 128).
    // A listening transport refuses (the translated "already open" error)
    // before anything is deleted; a path over 103 bytes raises the
    // translated ENAMETOOLONG.
    void Listen(const YString& path) override;
    // Closes the acceptor, then the socket; the socket file stays.
    void Close() override;

    boost::asio::local::stream_protocol::acceptor& GetAcceptor() { return m_acceptor; }

protected:
    void CancelPendingOperations() override;
    // Ends both directions of the connection.
    bool EndAfterTimeout() override;

private:
    boost::asio::local::stream_protocol::socket m_socket;
    boost::asio::local::stream_protocol::acceptor m_acceptor;
    YString m_path;
    bool m_worldAccessible;
};
} // namespace IO
} // namespace Zyn
