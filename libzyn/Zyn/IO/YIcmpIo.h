#pragma once

#include <boost/asio/ip/icmp.hpp>

#include "Zyn/IO/YIoBase.h"

namespace Zyn
{
namespace IO
{
// Sends ICMP echo requests to one host over a raw IPv4 ICMP socket and reads
// whatever the socket receives, untouched (IPv4 header first). Writes of one
// transport come from one thread at a time.
class YIcmpIo : public YIoBase
{
public:
    // Opens the raw socket; raises the translated "open" error (no
    // privilege), YError 22 when the service is not running.
    explicit YIcmpIo(YService* service);
    ~YIcmpIo() override;

    // One datagram of at most size bytes.
    void ReadAsync(unsigned long size, const Time::YDuration& timeout) override;
    // One echo request carrying data as payload; the completion reports the
    // whole message (8 header bytes more).
    void WriteAsync(const HeapPtr& data, const Time::YDuration& timeout) override;
    // Resolves the host (no port) and keeps its first IPv4 address.
    void SetRemote(const YString& host, bool unused) override;
    // The remote address without port; 0.0.0.0 before SetRemote.
    YString GetRemoteAddress() const override;
    void Close() override;

    // The echo request for payload with the given identifier and sequence
    // number: header (type 8, code 0, checksum, both numbers; big-endian)
    // followed by the payload.
    static Heap BuildEchoRequest(unsigned short identifier, unsigned short sequence,
                                 const Heap& payload);

protected:
    void CancelPendingOperations() override;

private:
    boost::asio::ip::icmp::resolver m_resolver;
    boost::asio::ip::icmp::endpoint m_remoteEndpoint;
    boost::asio::ip::icmp::socket m_socket;
    unsigned short m_sequenceNumber;
};
} // namespace IO
} // namespace Zyn
