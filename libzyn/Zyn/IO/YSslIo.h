#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
// handshake, an accepted connection after its server handshake. A listener
// accepts TCP connections without waiting for handshakes: each handshake has
// its own time-out (the handshake time-out, or the accept's time-out when
// that is shorter), after which that connection alone is closed and the
// time-out reported to a waiting accept. A connection that sends no byte
// within the first-byte time-out is closed. Unfinished handshakes are
// capped per peer address and in total: past the address's cap its oldest
// one is closed for the newcomer; past the total cap the oldest of the
// address that holds the most, so that a flood from one address never
// closes the handshakes of others. Closing the listener closes the handshakes it runs. Handshakes finished before the
// consumer asks again wait for its next AcceptAsync; failures that nobody
// waits for are dropped. Reads, writes and handshakes of the stream all run
// on the transport's strand. Close sends no close-notify.
class YSslIo : public YTcpIo
{
public:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> Stream;

    // Raises YError 22 when the service is not running.
    YSslIo(YService* service, boost::shared_ptr<YSslContext> context);
    ~YSslIo() override;

    // size must not be 0, data not empty: YError 17, nothing started.
    void ReadAsync(unsigned long size, const Time::YDuration& timeout) override;
    void ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout) override;
    void ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout) override;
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

    // The longest a server handshake may take (default 10 seconds); YError 58
    // for zero. Applies to connections accepted from then on.
    void SetHandshakeTimeout(const Time::YDuration& timeout);
    Time::YDuration GetHandshakeTimeout() const;
    // Server handshakes in flight at most (default 1,024); YError 58 for 0.
    void SetHandshakeLimit(unsigned int limit);
    unsigned int GetHandshakeLimit() const;
    // Unfinished server handshakes of this listener.
    unsigned int GetHandshakeCount() const;
    // Server handshakes in flight from one address at most (default
    // DEFAULT_HANDSHAKE_ADDRESS_LIMIT); YError 58 for 0.
    void SetHandshakeAddressLimit(unsigned int limit);
    unsigned int GetHandshakeAddressLimit() const;
    // The longest an accepted connection may stay silent before its
    // handshake (default DEFAULT_FIRST_BYTE_TIMEOUT_MS); YError 58 for zero.
    void SetFirstByteTimeout(const Time::YDuration& timeout);

    static const unsigned long long DEFAULT_HANDSHAKE_TIMEOUT_MS = 10000;
    static const unsigned int DEFAULT_HANDSHAKE_LIMIT = 1024;
    static const unsigned int DEFAULT_HANDSHAKE_ADDRESS_LIMIT = 128;
    static const unsigned long long DEFAULT_FIRST_BYTE_TIMEOUT_MS = 3000;

protected:
    boost::shared_ptr<YTcpIo> MakeAcceptedIo() override;
    // Runs on the listener's strand with the server handshake's result.
    void AcceptHandleHandshake(Ptr self, const ErrorCode& error, Ptr newIo, YIoOperationPtr op);
    void ReportAccept(const Ptr& newIo, const Exception::YError& error) override;

private:
    // Starts the next TCP accept while an accept waits for a result. Strand.
    void ContinueAccepting();
    // Hands queued results to waiting accepts. Strand.
    void DeliverReady();
    struct Handshake
    {
        Ptr io;
        YIoOperationPtr op;
        YString host;
        // Its first byte has come.
        bool moving;
        // Closes it when no byte comes.
        boost::shared_ptr<boost::asio::steady_timer> silence;
    };
    typedef std::list<Handshake>::iterator HandshakeIt;
    // Closes an unfinished handshake, which then reports nothing. Strand.
    void DropHandshake(HandshakeIt handshake, const char* why);
    void DropOldestHandshake();
    // Makes room for a handshake from host under the caps. Strand.
    void AdmitHandshake(const YString& host);
    HandshakeIt FindHandshake(const Ptr& io);
    // The accepted connection's first byte came (moving) or its time ran
    // out. Strand.
    void FirstByte(const Ptr& io, bool moving);
    // The time-out of the next accepted connection's handshake.
    Time::YDuration HandshakeTimeout() const;

    boost::shared_ptr<YSslContext> m_sslContext;
    boost::shared_ptr<Stream> m_sslStream;
    // The listener's accept state, touched on the strand only.
    std::deque<std::pair<Ptr, Exception::YError>> m_ready;
    // Unfinished handshakes, oldest first, with the operation whose claim
    // decides who reports them.
    std::list<Handshake> m_handshaking;
    // Unfinished handshakes by peer address.
    std::map<YString, unsigned int> m_handshakesByHost;
    unsigned int m_wanted;
    bool m_tcpAccepting;
    Time::YDuration m_acceptTimeout;
    std::atomic<unsigned long long> m_handshakeTimeoutNs;
    std::atomic<unsigned int> m_handshakeLimit;
    // The size of m_handshaking, for other threads.
    std::atomic<unsigned int> m_handshakeCount;
    std::atomic<unsigned int> m_handshakeAddressLimit;
    std::atomic<unsigned long long> m_firstByteTimeoutNs;
};
} // namespace IO
} // namespace Zyn
