#pragma once

#include <deque>
#include <set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YTcpIo.h"

namespace Zyn
{
namespace IO
{
// The TLS transport: a TCP transport whose connection runs through a TLS
// stream on a shared context. A connect is reported after the client
// handshake, an accepted connection after its server handshake (bounded by
// the accept's time-out). A listener keeps accepting while handshakes run:
// handshakes finished before the consumer asks again wait for its next
// AcceptAsync. Reads, writes and handshakes of the stream all run on the
// transport's strand. Close sends no close-notify.
class YSslIo : public YTcpIo
{
public:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> Stream;

    // Raises YError 22 when the service is not running.
    YSslIo(YService* service, boost::shared_ptr<YSslContext> context);
    ~YSslIo() override;

    // size must not be 0, data not empty: YError 17, nothing started.
    void ReadAsync(unsigned long size, const Time::YDuration& timeout) override;
    void WriteAsync(const HeapPtr& data, const Time::YDuration& timeout) override;
    void AcceptAsync(const Time::YDuration& timeout) override;
    void Close() override;
    bool IsSsl() const override;
    // The PEM text of the certificate the peer presented; YError 47 when it
    // presented none or no handshake ran.
    Heap GetPeerCertificate() override;

    void AcceptAsyncBootstrap(Ptr self, const ErrorCode& error, Ptr newIo,
                              YIoOperationPtr op) override;
    void ConnectAsyncBootstrap(Ptr self, const ErrorCode& error, YIoOperationPtr op) override;

    Socket& GetSocket() override;
    const Socket& GetSocket() const override;
    const boost::shared_ptr<YSslContext>& GetContext() const { return m_sslContext; }
    Stream& GetStream() { return *m_sslStream; }

protected:
    boost::shared_ptr<YTcpIo> MakeAcceptedIo() override;
    // Runs on the listener's strand with the server handshake's result.
    void AcceptHandleHandshake(Ptr self, const ErrorCode& error, Ptr newIo, YIoOperationPtr op);
    void ReportAccept(const Ptr& newIo, const Exception::YError& error) override;

    // Handshakes that may run beyond the accepts asked for.
    static const unsigned int s_spareHandshakes = 8;

private:
    // Starts the next TCP accept while more connections are wanted. Strand.
    void ContinueAccepting();
    // Hands queued results to waiting accepts. Strand.
    void DeliverReady();

    boost::shared_ptr<YSslContext> m_sslContext;
    boost::shared_ptr<Stream> m_sslStream;
    // The listener's accept state, touched on the strand only.
    std::deque<std::pair<Ptr, Exception::YError>> m_ready;
    std::set<Ptr> m_handshaking;
    unsigned int m_wanted;
    bool m_tcpAccepting;
    Time::YDuration m_acceptTimeout;
};
} // namespace IO
} // namespace Zyn
