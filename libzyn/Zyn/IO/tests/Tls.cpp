/*
 * Runs the TLS transport against real peers: Python ssl scripts, the openssl command line tool and
 * the library's own client. A test usually builds a context from certificates generated on first
 * use, opens a loopback listener, arms an accept, starts the peer in the background and then waits
 * on a Results collector that the callbacks fill from the service's side. An accept reports after
 * the handshake, so refusals and time-outs arrive as accept outcomes. Peers block on the server's
 * answers, so a test serves the connection before it collects the peer's output. Several tests
 * also check that sockets, descriptors and IO objects are gone after closing.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YSslIo.h"

#include "IoTestSupport.h"
#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using namespace IoTest;
using Zyn::IO::YIo;
using Zyn::IO::YSslContext;
using Zyn::IO::YSslIo;

namespace
{
// A file that cannot be opened gives an empty string and no error, so a missing certificate shows
// up later, in the call that is handed the text.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The heap gets exactly the bytes of the text. No terminating zero is copied, so whoever reads it
// has to go by Size().
YSslContext::Heap Pem(const std::string& text)
{
    YSslContext::Heap heap(text.size());
    heap.Copy(0, text.data(), text.size());
    return heap;
}

std::string HeapText(YSslContext::Heap& heap)
{
    // An empty heap is answered before its pointer is taken. Otherwise the length comes from
    // Size(), so zero bytes inside the heap are kept.
    if (heap.Size() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(static_cast<unsigned char*>(heap)),
                       heap.Size());
}

// Keys and self-signed certificates made by the openssl tool once per run:
// "rsa" (RSA-2048), "ec" (P-521) and "client" (RSA-2048).
class Certificates
{
public:
    Certificates()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal. The directory must exist before the Make calls, because Cert()
        // and Key() build their paths from m_dir.
        char name[] = "/tmp/zyntls.XXXXXX";
        m_dir = ::mkdtemp(name);
        Make("rsa", {"-newkey", "rsa:2048"});
        Make("ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"});
        Make("client", {"-newkey", "rsa:2048"});
    }
    ~Certificates() { ZynTest::RunProgram({"rm", "-rf", m_dir}); }

    std::string Cert(const std::string& name) const { return m_dir + "/" + name + ".crt"; }
    std::string Key(const std::string& name) const { return m_dir + "/" + name + ".key"; }

private:
    void Make(const std::string& name, std::vector<std::string> keyArgs)
    {
        // The certificate is self-signed, so a peer can trust it by adding the certificate itself
        // as a trusted one, with no authority in between. The -nodes option leaves the key file
        // unencrypted.
        std::vector<std::string> argv{"openssl", "req",     "-x509", "-nodes",
                                      "-days",   "2",       "-subj", "/CN=" + name,
                                      "-keyout", Key(name), "-out",  Cert(name)};
        // The key options go in at index 3, right after -x509. For "rsa" the command becomes:
        // openssl req -x509 -newkey rsa:2048 -nodes and so on. Adding arguments in front of -x509
        // would move that position.
        argv.insert(argv.begin() + 3, keyArgs.begin(), keyArgs.end());
        // The constructor runs inside whichever test calls Certs() first, so a failing openssl
        // command is reported against that test.
        EXPECT_EQ(ZynTest::RunProgram(argv).exitStatus, 0);
    }

    std::string m_dir;
};

const Certificates& Certs()
{
    // A function-local static is initialized once even when threads race for it, so the openssl
    // commands run on the first call and later calls share the files. The object is never deleted,
    // which keeps the returned reference valid until the process ends.
    static const Certificates* certificates = new Certificates();
    return *certificates;
}

// A Python TLS client: connects to argv[1], with the client certificate
// when argv[2] is not "-", sends "ping", prints the cipher, the version and
// what came back; "hold" in argv[3] connects without any handshake and
// waits for the server to end the connection.
const char* const s_client = R"(
import socket, ssl, sys
port, cert, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
raw = socket.create_connection(("127.0.0.1", port))
if mode == "hold":
    raw.settimeout(30)
    try:
        print("closed" if raw.recv(1) == b"" else "data")
    except OSError as e:
        print("error", e)
    sys.exit(0)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
ctx.set_ciphers("ALL:@SECLEVEL=1")
if cert != "-":
    ctx.load_cert_chain(cert + ".crt", cert + ".key")
try:
    s = ctx.wrap_socket(raw)
    c = s.cipher()
    s.sendall(b"ping")
    data = s.recv(4)
    print(c[0], c[1], data.decode())
except (ssl.SSLError, OSError) as e:
    print("failed", type(e).__name__)
)";

// Fixture with the three server-side steps the tests share: ServerContext makes the settings,
// Listen turns them into a listening YIo, and Serve answers the ping of a connection that an
// accept delivered. The service itself comes from ServiceTest.
class TlsTest : public ServiceTest
{
protected:
    // A server context for the named certificate.
    boost::shared_ptr<YSslContext> ServerContext(const std::string& name, bool requireClient)
    {
        boost::shared_ptr<YSslContext> context =
            boost::make_shared<YSslContext>(YSslContext::METHOD_TLSV12_SERVER);
        // The second argument declares an elliptic-curve certificate and has to match the file:
        // ContextChecksItsSettings shows that passing true with the RSA certificate is refused.
        context->SetCertificate(Pem(ReadText(Certs().Cert(name))), name == "ec");
        context->SetPrivateKey(Pem(ReadText(Certs().Key(name))), "");
        // The EC context is pinned to one suite, the one the tests then expect the clients to
        // report. The RSA context keeps the library's default list.
        if (name == "ec")
            context->SetCipherList("ECDHE-ECDSA-AES256-GCM-SHA384");
        // With requireClient the verify mode stays as the constructor left it, and that mode is
        // expected to refuse a client without a certificate. Adding the self-signed client
        // certificate as trusted is enough to let its owner in. Without requireClient verification
        // has to be switched off explicitly.
        if (requireClient)
            context->AddTrustedCert(Pem(ReadText(Certs().Cert("client"))));
        else
            context->SetVerifyMode(YSslContext::VERIFY_PEER_NONE, YSslContext::NO_PEER_CERT_FAIL,
                                   YSslContext::REQUEST_CERT_ONCE);
        return context;
    }

    boost::shared_ptr<YIo> Listen(const boost::shared_ptr<YSslContext>& context,
                                  unsigned short& port)
    {
        // The concrete transport is kept beside the YIo because the bound port is read from its
        // acceptor. Listening on port 0 lets the kernel pick a free port, so the number is known
        // only after Listen has returned.
        boost::shared_ptr<YSslIo> transport = Service().MakeInternalIo<YSslIo>(context);
        boost::shared_ptr<YIo> io = boost::make_shared<YIo>(&Service(), transport);
        io->Listen("127.0.0.1:0");
        port = transport->GetAcceptor().local_endpoint().port();
        return io;
    }

    // Serves one accepted connection: reads "ping" and answers "pong".
    static void Serve(const Outcome& outcome, Results<Transfer>& done)
    {
        // A failed ASSERT leaves Serve but not the calling test, which goes on and then fails when
        // it compares the client's output.
        ASSERT_TRUE(outcome.io);
        // Serve returns as soon as the read is started. The read's callback starts the write, and
        // the write's callback fills done, so done records the answer and not the ping. It is
        // captured by reference and has to outlive the write.
        outcome.io->ReadAsync(
            4,
            [&done](boost::shared_ptr<YIo> io, YIo::Heap&, unsigned long,
                    const Zyn::Exception::YError&) {
                io->WriteAsync(Bytes("pong"), Collect(done), Ms(5000));
            },
            Ms(5000));
    }
};

TEST_F(TlsTest, PythonClientNegotiatesWhatTheContextAllows)
{
    struct Case
    {
        const char* cert;
        const char* expected;
    };
    // The client script is the same in both rounds and offers all its ciphers up to TLS 1.2, so
    // the difference in the negotiated suite comes from the server's context. The last word of the
    // expected line is the answer sent by Serve.
    for (const Case& c : {Case{"rsa", "AES256-GCM-SHA384 TLSv1.2 pong\n"},
                          Case{"ec", "ECDHE-ECDSA-AES256-GCM-SHA384 TLSv1.2 pong\n"}})
    {
        SCOPED_TRACE(c.cert);
        unsigned short port = 0;
        boost::shared_ptr<YIo> listener = Listen(ServerContext(c.cert, false), port);
        EXPECT_TRUE(listener->IsSsl());
        Results<Outcome> accepted;
        // The accept is armed before the client starts. Its time-out is generous because it has to
        // cover the start of a Python interpreter as well as the handshake.
        listener->AcceptAsync(CollectAccept(accepted), Ms(10000));
        std::future<std::string> client = StartPeer(s_client, {std::to_string(port), "-", "tls"});
        ASSERT_TRUE(accepted.WaitFor(1));
        EXPECT_EQ(accepted.Get()[0].code, 0u) << accepted.Get()[0].info;
        Results<Transfer> done;
        // The client waits for the answer before it prints, so the connection must be served
        // before client.get(), which blocks until the script has ended.
        Serve(accepted.Get()[0], done);
        EXPECT_EQ(client.get(), c.expected);
        ASSERT_TRUE(done.WaitFor(1));
        EXPECT_TRUE(accepted.Get()[0].io->IsSsl());
        // The client sent no certificate.
        EXPECT_EQ(ZynTest::CatchYError([&]() { accepted.Get()[0].io->GetPeerCertificate(); }).code,
                  Zyn::ZYNERR_CYPHER_FAILURE);
        accepted.Get()[0].io->Close(true);
        listener->Close(true);
    }
}

TEST_F(TlsTest, OpensslClientSeesTheCertificatesCurve)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(ServerContext("ec", false), port);
    Results<Outcome> accepted;
    listener->AcceptAsync(CollectAccept(accepted), Ms(10000));
    // RunProgram blocks until s_client has ended, so it runs on its own thread while the test
    // waits for the accept. The port is captured by value, which leaves the thread independent of
    // this frame.
    std::future<ZynTest::ProgramResult> client = std::async(std::launch::async, [port]() {
        return ZynTest::RunProgram(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2"});
    });
    ASSERT_TRUE(accepted.WaitFor(1));
    EXPECT_EQ(accepted.Get()[0].code, 0u) << accepted.Get()[0].info;
    // Here s_client runs without -ign_eof and ends by itself at the end of its input, so its
    // output can be collected before the server closes the connection.
    const std::string output = client.get().output;
    // secp521r1 is OpenSSL's name for P-521, the curve the "ec" certificate was made with. The
    // check shows that the temporary key exchange uses the certificate's own curve.
    EXPECT_NE(output.find("Server Temp Key: ECDH, secp521r1, 521 bits"), std::string::npos)
        << output;
    EXPECT_NE(output.find("Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos);
    // The code was checked with EXPECT, so a failed accept still gets this far, without a
    // connection to close.
    if (accepted.Get()[0].io)
        accepted.Get()[0].io->Close(true);
    listener->Close(true);
}

TEST_F(TlsTest, RequiredClientCertificateIsCheckedAndReadBack)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(ServerContext("rsa", true), port);

    Results<Outcome> refused;
    listener->AcceptAsync(CollectAccept(refused), Ms(10000));
    std::future<std::string> anonymous = StartPeer(s_client, {std::to_string(port), "-", "tls"});
    ASSERT_TRUE(refused.WaitFor(1));
    // A refused handshake is delivered as an ordinary accept outcome: no connection, and a text
    // with a fixed start. What follows the prefix is the reason and is left unchecked.
    EXPECT_FALSE(refused.Get()[0].io);
    EXPECT_THAT(refused.Get()[0].info, ::testing::StartsWith("Failed to accept: "));
    // The script prints "failed" and then the exception's type name, so the first six characters
    // are compared and the type is left open.
    EXPECT_EQ(anonymous.get().substr(0, 6), "failed");

    // The same listener takes a new accept after the refusal, so one rejected client does not end
    // it.
    Results<Outcome> accepted;
    listener->AcceptAsync(CollectAccept(accepted), Ms(10000));
    // The script appends ".crt" and ".key" itself, so the last four characters are cut off: a path
    // ending in /client.crt is passed as one ending in /client.
    const std::string clientKey = Certs().Cert("client");
    std::future<std::string> known = StartPeer(
        s_client, {std::to_string(port), clientKey.substr(0, clientKey.size() - 4), "tls"});
    ASSERT_TRUE(accepted.WaitFor(1));
    ASSERT_EQ(accepted.Get()[0].code, 0u) << accepted.Get()[0].info;
    // The peer certificate comes back as PEM text and has to equal the file openssl wrote byte for
    // byte, line breaks included.
    YIo::Heap peer = accepted.Get()[0].io->GetPeerCertificate();
    EXPECT_EQ(HeapText(peer), ReadText(Certs().Cert("client")));
    Results<Transfer> done;
    Serve(accepted.Get()[0], done);
    EXPECT_EQ(known.get(), "AES256-GCM-SHA384 TLSv1.2 pong\n");
    accepted.Get()[0].io->Close(true);
    listener->Close(true);
}

TEST_F(TlsTest, StalledHandshakeTimesOutWhileAnotherClientIsServed)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(ServerContext("rsa", false), port);
    Results<Outcome> outcomes;
    // Each result starts the next accept: the listener keeps accepting while
    // a handshake waits.
    std::function<void()> acceptNext;
    Zyn::IO::YIo::AcceptCallback collect = CollectAccept(outcomes);
    // The lambda refers to itself and to the other locals by reference, so they must stay alive
    // while an accept is pending. Re-arming stops at two outcomes: after the first the size is 1
    // and another accept starts, after the second it is 2 and none does.
    acceptNext = [&]() {
        listener->AcceptAsync(
            [&](boost::shared_ptr<YIo> self, boost::shared_ptr<YIo> accepted,
                const Zyn::Exception::YError& error) {
                // The outcome is stored before the size is read, so the count includes the current
                // result.
                collect(self, accepted, error);
                if (outcomes.Size() < 2)
                    acceptNext();
            },
            Ms(1500));
    };
    acceptNext();
    std::future<std::string> stalled = StartPeer(s_client, {std::to_string(port), "-", "hold"});
    // Give the stalled client its connection first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::future<std::string> served = StartPeer(s_client, {std::to_string(port), "-", "tls"});
    // The stalled client connected first, yet the first outcome belongs to the client that
    // completed its handshake. Results come in the order in which handshakes end, not in the order
    // of connection.
    ASSERT_TRUE(outcomes.WaitFor(1));
    ASSERT_EQ(outcomes.Get()[0].code, 0u) << outcomes.Get()[0].info;
    Results<Transfer> done;
    Serve(outcomes.Get()[0], done);
    EXPECT_EQ(served.get(), "AES256-GCM-SHA384 TLSv1.2 pong\n");
    ASSERT_TRUE(outcomes.WaitFor(2));
    // The second outcome is the stalled connection, ended by the 1500 ms given to the accept. The
    // wait for a third outcome must then run out, since nothing was armed again.
    EXPECT_EQ(outcomes.Get()[1].code, Zyn::ZYNERR_IO_TIMEOUT);
    EXPECT_EQ(outcomes.Get()[1].info, "Timed out on accept()");
    EXPECT_FALSE(outcomes.WaitFor(3, 300));
    // The stalled connection was closed by the server.
    EXPECT_EQ(stalled.get(), "closed\n");
    outcomes.Get()[0].io->Close(true);
    listener->Close(true);
}

// Opens argv[2] TCP connections to argv[1] that send nothing, prints "open",
// then prints for each how many seconds passed until the server closed it.
const char* const s_silent = R"(
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
start = time.monotonic()
print("open", flush=True)
for s in socks:
    s.settimeout(30)
    try:
        s.recv(1)
    except OSError:
        pass
    print("%.2f" % (time.monotonic() - start), flush=True)
)";

// Opens argv[2] connections to argv[1] one after another, each sending the
// start of a client hello and then dropping the connection (with a reset
// when argv[3] is "reset").
const char* const s_dropper = R"(
import socket, struct, sys
port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(i % 200))
    s.close()
print("done")
)";

// A TLS client that prints how many seconds its connection, handshake and
// one ping took.
const char* const s_timedClient = R"(
import socket, ssl, sys, time
start = time.monotonic()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
s.sendall(b"ping")
assert s.recv(4) == b"pong"
print("%.3f" % (time.monotonic() - start))
)";

TEST_F(TlsTest, SilentConnectionsNeverHoldTheListener)
{
    WarmUp(Service());
    // This is the baseline for the last check of the test. It is taken after WarmUp, so
    // descriptors that the warm-up leaves open are already counted.
    const unsigned int fdsBefore = CountOpenFds();
    unsigned short port = 0;
    boost::shared_ptr<YSslContext> context = ServerContext("rsa", false);
    // The transport is made here and not through Listen() because the test changes its handshake
    // settings and reads its handshake count while the listener is running.
    boost::shared_ptr<YSslIo> transport = Service().MakeInternalIo<YSslIo>(context);
    // Ten seconds are 10,000,000,000 ns, which does not fit in 32 bits, hence the ull factor.
    // These checks pin the defaults before the test changes them, and a limit of zero is refused.
    EXPECT_EQ(transport->GetHandshakeTimeout().AsNanoseconds(), 10ull * 1000 * 1000 * 1000);
    EXPECT_EQ(transport->GetHandshakeLimit(), 1024u);
    EXPECT_EQ(ZynTest::CatchYError([&]() { transport->SetHandshakeLimit(0); }).code,
              Zyn::ZYNERR_INVALID_PARAM);
    // 1.5 seconds is far below the 60 seconds given to the accepts, so the moment of closing tells
    // which of the two time-outs was at work.
    transport->SetHandshakeTimeout(Ms(1500));
    boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(&Service(), transport);
    listener->Listen("127.0.0.1:0");
    port = transport->GetAcceptor().local_endpoint().port();

    // Every result re-arms the accept (with the agent's minute-long time-out);
    // only completed handshakes are kept and served.
    std::mutex mutex;
    // The callbacks add connections here under the mutex, and the clean-up at the end takes the
    // same mutex before closing them.
    std::vector<boost::shared_ptr<YIo>> served;
    std::atomic<unsigned int> failures(0);
    std::atomic<bool> stop(false);
    std::function<void()> acceptNext = [&]() {
        listener->AcceptAsync(
            [&](boost::shared_ptr<YIo>, boost::shared_ptr<YIo> accepted,
                const Zyn::Exception::YError& error) {
                if (error.GetCcode() != 0)
                {
                    ++failures;
                }
                else
                {
                    accepted->ReadAsync(
                        4,
                        [](boost::shared_ptr<YIo> io, YIo::Heap&, unsigned long,
                           const Zyn::Exception::YError& readError) {
                            // The answer is sent only after a good read. It has an empty callback
                            // because the client's own output shows whether it arrived.
                            if (readError.GetCcode() == 0)
                                io->WriteAsync(Bytes("pong"), YIo::TransferCallback(), Ms(5000));
                        },
                        Ms(5000));
                    std::lock_guard<std::mutex> lock(mutex);
                    served.push_back(accepted);
                }
                // The flag is raised before the listener is closed, so an accept that ends because
                // of the close does not arm another one.
                if (!stop.load())
                    acceptNext();
            },
            Ms(60000));
    };
    acceptNext();

    auto silent = std::make_unique<ZynTest::BackgroundProgram>(std::vector<std::string>{
        ZynTest::PythonProgram(), "-c", s_silent, std::to_string(port), "20"});
    ASSERT_EQ(silent->ReadLine(), "open");
    ASSERT_TRUE(Eventually([&]() { return transport->GetHandshakeCount() == 20; }));
    // The client must finish in under a second, while the silent handshakes last 1.5 seconds, so
    // it cannot have waited for them to expire.
    EXPECT_LT(std::stod(RunPeer(s_timedClient, {std::to_string(port)})), 1.0);
    // Each silent connection is closed after the handshake time-out, not the
    // accept's.
    for (int i = 0; i < 20; ++i)
    {
        // The script starts its clock after the last connection was made, so a reading can fall a
        // little short of 1.5 seconds. The lower bound of 1.0 allows for that, and the upper one
        // of 5.0 rules out the accept's minute.
        const double seconds = std::stod(silent->ReadLine());
        EXPECT_GT(seconds, 1.0);
        EXPECT_LT(seconds, 5.0);
    }
    // Each expired handshake is reported as one failed accept. The exact count can be checked here
    // because the dropped connections, which may add failures, come later.
    EXPECT_TRUE(Eventually([&]() { return failures.load() == 20; }));

    // Connections dropped in the middle of their handshakes, closed and
    // reset, leave the listener serving and nothing behind.
    for (const char* mode : {"close", "reset"})
        EXPECT_EQ(RunPeer(s_dropper, {std::to_string(port), "1000", mode}), "done\n");
    EXPECT_EQ(RunPeer(s_client, {std::to_string(port), "-", "tls"}),
              "AES256-GCM-SHA384 TLSv1.2 pong\n");
    EXPECT_TRUE(Eventually([&]() { return transport->GetHandshakeCount() == 0; }));

    // Past the limit the oldest unfinished handshake makes room.
    transport->SetHandshakeLimit(4);
    // Both time-outs go up to 30 seconds, so a connection closed within 10 seconds must have been
    // pushed out by the limit and cannot have expired.
    transport->SetHandshakeTimeout(Ms(30000));
    transport->SetFirstByteTimeout(Ms(30000));
    auto crowd = std::make_unique<ZynTest::BackgroundProgram>(std::vector<std::string>{
        ZynTest::PythonProgram(), "-c", s_silent, std::to_string(port), "6"});
    ASSERT_EQ(crowd->ReadLine(), "open");
    // Six connections against a limit of 4 push out 6 - 4 = 2. The script reports its sockets in
    // the order it opened them, so two quick lines show that the two oldest went. Had a newer one
    // been closed instead, the script would still be waiting on the first.
    for (int i = 0; i < 2; ++i)
        EXPECT_LT(std::stod(crowd->ReadLine()), 10.0);
    EXPECT_TRUE(Eventually([&]() { return transport->GetHandshakeCount() == 4; }));

    // Closing the listener closes the handshakes it still runs.
    stop.store(true);
    listener->Close(true);
    listener->JoinOnClose();
    // The four remaining connections also end well before their 30 seconds, which leaves the
    // closing of the listener as the cause.
    for (int i = 0; i < 4; ++i)
        EXPECT_LT(std::stod(crowd->ReadLine()), 10.0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const boost::shared_ptr<YIo>& io : served)
            io->Close(true);
        served.clear();
    }
    silent.reset();
    crowd.reset();
    transport.reset();
    listener.reset();
    // Closing goes on in the background, so the test first waits until the service has no closing
    // IO left and then compares the descriptors with the baseline.
    EXPECT_TRUE(Eventually([&]() { return Service().GetClosingIoCount() == 0; }));
    EXPECT_TRUE(Eventually([&]() { return CountOpenFds() == fdsBefore; }))
        << CountOpenFds() << " " << fdsBefore;
}

// The lines of `ss` (iproute2) for TCP sockets: established with -tn,
// listening with -ltn.
std::string SocketTable(const char* flags)
{
    return ZynTest::RunProgram({"ss", flags}).output;
}

TEST_F(TlsTest, ListenerMembersServeAnOpensslClient)
{
    // MakeIo returns a YIo without access to the transport's acceptor, so the port cannot be read
    // back after listening and is picked beforehand.
    const unsigned short port = FreePort();
    boost::shared_ptr<YIo> listener = Service().MakeIo<YSslIo>(ServerContext("rsa", true));
    EXPECT_TRUE(listener->IsSsl());
    listener->Listen("127.0.0.1:" + std::to_string(port));
    const std::string portText = ":" + std::to_string(port);
    EXPECT_NE(SocketTable("-ltn").find("127.0.0.1" + portText), std::string::npos);

    // Closing before Close was called cannot be joined.
    const ZynTest::CaughtError early = ZynTest::CatchYError([&]() { listener->JoinOnClose(); });
    EXPECT_EQ(early.code, Zyn::ZYNERR_IO_CLOSE);
    EXPECT_EQ(early.mask, 6u);
    EXPECT_EQ(early.info, "Cannot join on the final closure of an IO that has not been closed");

    Results<Outcome> accepted;
    // No time-out is passed, so the default applies, which the test of the shortened accept
    // time-out reads as 60 seconds.
    listener->AcceptAsync(CollectAccept(accepted));
    const ZynTest::CaughtError layered =
        ZynTest::CatchYError([&]() { listener->AcceptAsync(CollectAccept(accepted)); });
    // The refused second accept leaves the first one pending: the client below is delivered
    // through it.
    EXPECT_EQ(layered.code, Zyn::ZYNERR_ASSERTION_FAILURE);
    EXPECT_EQ(layered.info, "Cannot layer accept connect while another is pending");

    // openssl s_client stays connected (-ign_eof) until the server closes.
    std::future<ZynTest::ProgramResult> client = std::async(std::launch::async, [&]() {
        return ZynTest::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1" + portText,
                                    "-tls1_2", "-cert", Certs().Cert("client"), "-key",
                                    Certs().Key("client"), "-ign_eof", "-quiet"});
    });
    ASSERT_TRUE(accepted.WaitFor(1));
    ASSERT_EQ(accepted.Get()[0].code, 0u) << accepted.Get()[0].info;
    const boost::shared_ptr<YIo> connection = accepted.Get()[0].io;
    connection->SetSocketOptions();
    EXPECT_TRUE(connection->IsSsl());
    YIo::Heap peer = connection->GetPeerCertificate();
    EXPECT_EQ(HeapText(peer), ReadText(Certs().Cert("client")));
    // ss shows the server's side as "local peer": the peer column is the
    // client's address and port.
    const std::string remote = connection->GetRemoteAddress();
    bool listed = false;
    for (const std::string& line : ZynTest::Lines(SocketTable("-tn")))
    {
        // The columns are state, two queue sizes, local and peer address. The heading line is
        // split as well but matches no address. Both ends are on this machine, so the client's own
        // line is listed too, with the columns swapped, and does not match either.
        std::istringstream fields(line);
        std::string state, receiveQueue, sendQueue, local, peerAddress;
        fields >> state >> receiveQueue >> sendQueue >> local >> peerAddress;
        if (local == "127.0.0.1" + portText && peerAddress == remote)
            listed = true;
    }
    EXPECT_TRUE(listed) << remote;
    connection->Close(true);
    // The client ends once the server has closed the connection.
    (void)client.get();

    listener->Close(true);
    listener->JoinOnClose();
    // Close alone does not promise that the port is gone, so the socket table is read after
    // JoinOnClose has returned.
    EXPECT_EQ(SocketTable("-ltn").find("127.0.0.1" + portText), std::string::npos);
}

TEST_F(TlsTest, ShortenedAcceptTimeOutReachesTheCallbackWhichRearms)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(ServerContext("rsa", false), port);
    // The call is static and changes the default for accepts in the whole process. It returns the
    // earlier value, which is put back below so that later tests keep their minute.
    const Zyn::Time::YDuration before = YIo::SetAcceptTimeoutForTesting(Ms(300));
    EXPECT_EQ(before.AsNanoseconds(), 60ull * 1000 * 1000 * 1000);
    Results<Outcome> outcomes;
    Zyn::IO::YIo::AcceptCallback collect = CollectAccept(outcomes);
    std::function<void()> acceptNext = [&]() {
        listener->AcceptAsync([&](boost::shared_ptr<YIo> self, boost::shared_ptr<YIo> accepted,
                                  const Zyn::Exception::YError& error) {
            collect(self, accepted, error);
            if (outcomes.Size() < 2)
                acceptNext();
        });
    };
    acceptNext();
    // Two clients that connect and never start the handshake.
    std::future<std::string> first = StartPeer(s_client, {std::to_string(port), "-", "hold"});
    ASSERT_TRUE(outcomes.WaitFor(1));
    std::future<std::string> second = StartPeer(s_client, {std::to_string(port), "-", "hold"});
    ASSERT_TRUE(outcomes.WaitFor(2));
    YIo::SetAcceptTimeoutForTesting(before);
    for (const Outcome& outcome : outcomes.Get())
    {
        EXPECT_EQ(outcome.code, Zyn::ZYNERR_IO_TIMEOUT);
        EXPECT_FALSE(outcome.io);
    }
    // The script prints "closed" only when its read ends with the end of the stream. Its own
    // 30-second time-out would have printed "error", so the server ended both connections.
    EXPECT_EQ(first.get(), "closed\n");
    EXPECT_EQ(second.get(), "closed\n");
    listener->Close(true);
    listener->JoinOnClose();
}

TEST_F(TlsTest, ClientReadsBackTheServersCertificate)
{
    const unsigned short port = FreePort();
    // With -naccept 1 the tool ends after one connection, which lets server.get() return once the
    // client has closed.
    std::future<ZynTest::ProgramResult> server = std::async(std::launch::async, [port]() {
        return ZynTest::RunProgram({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                                    Certs().Cert("ec"), "-key", Certs().Key("ec"), "-tls1_2",
                                    "-naccept", "1", "-quiet"});
    });
    boost::shared_ptr<YSslContext> context =
        boost::make_shared<YSslContext>(YSslContext::METHOD_TLSV12_CLIENT);
    context->SetCipherList("ECDHE-ECDSA-AES256-GCM-SHA384");
    context->AddTrustedCert(Pem(ReadText(Certs().Cert("ec"))));
    boost::shared_ptr<YIo> io;
    unsigned int code = 1;
    // s_server may not be listening yet, so a failed connect is repeated after 50 ms, at most 100
    // times, or about 5 seconds of pauses. Each attempt uses a new YIo, and the one that succeeds
    // stays in io for the checks. The starting code of 1 lets the loop begin.
    for (int attempt = 0; attempt < 100 && code != 0; ++attempt)
    {
        io = Service().MakeIo<YSslIo>(context);
        Results<Outcome> connected;
        io->ConnectAsync("127.0.0.1:" + std::to_string(port), CollectConnect(connected), Ms(5000));
        ASSERT_TRUE(connected.WaitFor(1));
        code = connected.Get()[0].code;
        if (code != 0)
        {
            io->Close(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_EQ(code, 0u);
    YIo::Heap peer = io->GetPeerCertificate();
    EXPECT_EQ(HeapText(peer), ReadText(Certs().Cert("ec")));
    io->Close(true);
    server.get();
}

TEST_F(TlsTest, ContextChecksItsSettings)
{
    // SSL 2 and SSL 3 in every role are refused like any method the library
    // lacks.
    for (int method = 0; method < 6; ++method)
        EXPECT_EQ(ZynTest::CatchYError([method]() {
                      YSslContext context(static_cast<YSslContext::Method>(method));
                  }).code,
                  Zyn::ZYNERR_INVALID_PARAM)
            << method;
    EXPECT_TRUE(ZynTest::CatchYError([]() {
                    YSslContext context(static_cast<YSslContext::Method>(18));
                }).raised);
    YSslContext context(YSslContext::METHOD_TLSV12);
    EXPECT_EQ(context.GetVerifyMode(), 3);
    // Without peer verification the values 5 and 7 pass unchecked. Further down, with
    // VERIFY_PEER_CHAIN, the value 2 is refused as a noCertMode.
    context.SetVerifyMode(YSslContext::VERIFY_PEER_NONE, static_cast<YSslContext::NoPeerCert>(5),
                          static_cast<YSslContext::RequestCert>(7));
    EXPECT_EQ(context.GetVerifyMode(), 0);
    context.SetVerifyMode(YSslContext::VERIFY_PEER_CHAIN, YSslContext::NO_PEER_CERT_FAIL,
                          YSslContext::REQUEST_CERT_ONCE);
    EXPECT_EQ(context.GetVerifyMode(), 7);
    const ZynTest::CaughtError noCert = ZynTest::ExpectYError([&]() {
        context.SetVerifyMode(YSslContext::VERIFY_PEER_CHAIN,
                              static_cast<YSslContext::NoPeerCert>(2),
                              static_cast<YSslContext::RequestCert>(9));
    });
    EXPECT_EQ(noCert.info, "SetVerifyMode: Invalid noCertMode value 2");
    EXPECT_EQ(noCert.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(ZynTest::CatchYError([&]() { context.SetCipherList("NO-SUCH-CIPHER"); }).code,
              Zyn::ZYNERR_CYPHER_FAILURE);
    EXPECT_EQ(ZynTest::CatchYError([&]() { context.AddTrustedCert(YSslContext::Heap()); }).code,
              Zyn::ZYNERR_INVALID_PARAM);
    // Passing true demands an elliptic-curve key, so the RSA certificate is refused with its own
    // message instead of failing later in a handshake.
    const ZynTest::CaughtError notEc = ZynTest::ExpectYError(
        [&]() { context.SetCertificate(Pem(ReadText(Certs().Cert("rsa"))), true); });
    EXPECT_EQ(notEc.info, "Cert is not an elliptic-curve type");
    EXPECT_TRUE(ZynTest::CatchYError([&]() { context.SetDiffieHellmanKey(Pem("junk")); }).raised);
    EXPECT_TRUE(ZynTest::CatchYError([&]() {
                    context.SetVerifyCallback(boost::function<bool(bool, int, const char*)>(),
                                              false);
                }).raised);
}

TEST_F(TlsTest, DeinitializingWithLiveTlsConnectionsReleasesEverything)
{
    const unsigned int fdsBefore = CountOpenFds();
    const unsigned long long iosBefore = OpenIoObjects();
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(ServerContext("rsa", false), port);
    boost::shared_ptr<YSslContext> clientContext =
        boost::make_shared<YSslContext>(YSslContext::METHOD_TLSV12_CLIENT);
    clientContext->SetVerifyMode(YSslContext::VERIFY_PEER_NONE, YSslContext::NO_PEER_CERT_FAIL,
                                 YSslContext::REQUEST_CERT_ONCE);
    // Both ends of all ten connections are held here, so no connection is released by a handle
    // going out of scope before Deinitialize runs.
    std::vector<boost::shared_ptr<YIo>> handles;
    Results<Transfer> pending;
    for (int i = 0; i < 10; ++i)
    {
        Results<Outcome> accepted;
        listener->AcceptAsync(CollectAccept(accepted), Ms(10000));
        boost::shared_ptr<YIo> client = Service().MakeIo<YSslIo>(clientContext);
        Results<Outcome> connected;
        client->ConnectAsync("127.0.0.1:" + std::to_string(port), CollectConnect(connected),
                             Ms(10000));
        // Both waits finish before the iteration ends, because the two collectors are local to it
        // and the callbacks refer to them.
        ASSERT_TRUE(connected.WaitFor(1));
        ASSERT_EQ(connected.Get()[0].code, 0u) << connected.Get()[0].info;
        ASSERT_TRUE(accepted.WaitFor(1));
        ASSERT_TRUE(accepted.Get()[0].io);
        // The peers send nothing, so the reads stay pending: one side waits with a limit of an
        // hour, the other with Ms(0), which must not end the read either.
        accepted.Get()[0].io->ReadAsync(10, Collect(pending), Ms(3600000));
        client->ReadAsync(10, Collect(pending), Ms(0));
        handles.push_back(client);
        handles.push_back(accepted.Get()[0].io);
    }
    const auto start = std::chrono::steady_clock::now();
    Service().Deinitialize();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Deinitialize drops the twenty pending reads without calling their callbacks. The handles are
    // released only afterwards, so they must outlive the service's shutdown without harm.
    EXPECT_EQ(pending.Size(), 0u);
    handles.clear();
    listener.reset();
    EXPECT_EQ(OpenIoObjects(), iosBefore);
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}
} // namespace
