// Loopback figures of the I/O layer: 64-byte request/reply round trips per
// second with median and 99th-percentile latency over TCP and TLS on 1 and 50
// connections, MB/s of 64 KiB writes over TLS and TLS handshakes per second.
// Each figure is measured beside the same exchange between two Python asyncio
// peers (a server process and a client process) in the same run, and the
// handshakes also beside `openssl s_time` against the same server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/FreePort.h"
#include "ZynTest/Latch.h"
#include "ZynTest/RunProgram.h"

#include "LoopbackBench.h"

namespace
{
using ZynTest::Latch;

using Zyn::IO::YIo;
using Zyn::IO::YService;
using Zyn::IO::YSslContext;
using Zyn::IO::YSslIo;
using Zyn::IO::YTcpIo;
typedef YIo::Heap Heap;
typedef LoopbackBench::Clock Clock;

// Bounds the connects, accepts, writes and client reads below. The echo server's own read passes a
// default-constructed duration instead, because that read also waits between a client's requests.
const Zyn::Time::YDuration s_timeout(Zyn::Time::PRECISION_SECOND, 30);
// The Python script has the same size as a literal 64 in its server and client, so a change here
// must be made there too, or the two figures no longer describe the same exchange.
const unsigned long s_message = 64;

// Owns the I/O service that the listeners and clients share. The task layer is brought up before
// the service is initialized and taken down after it, so the service has the task layer for its
// whole working life; keep the two orders mirrored.
struct Engine
{
    Engine()
    {
        Zyn::Thread::InitializeTaskLayer();
        service.Initialize(4);
    }
    ~Engine()
    {
        service.Deinitialize();
        Zyn::Thread::DeinitializeTaskLayer();
    }
    YService service;
};

Engine& GetEngine()
{
    // Built at the first call and then held by a plain pointer that is not deleted, so the service
    // is not torn down during static destruction and stays usable until the process ends.
    static Engine* engine = new Engine();
    return *engine;
}

// An RSA-2048 key and self-signed certificate made by the openssl tool.
struct Certificate
{
    Certificate()
    {
        // A writable array, not a string literal, because mkdtemp replaces the six X characters in
        // place.
        char name[] = "/tmp/zynbench.XXXXXX";
        dir = ::mkdtemp(name);
        // The -nodes option writes the key unencrypted, so a plain file read is enough to load it.
        // Both file names are repeated in ServerContext and in the Python script, which receives
        // only the directory.
        ZynTest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                             "2", "-subj", "/CN=bench", "-keyout", dir + "/rsa.key", "-out",
                             dir + "/rsa.crt"});
    }
    ~Certificate() { ZynTest::RunProgram({"rm", "-rf", dir}); }
    std::string dir;
};

const Certificate& GetCertificate()
{
    static Certificate* certificate = new Certificate();
    return *certificate;
}

// Takes the file's bytes from the captured output of cat and copies them into a heap of exactly
// that length, with no terminator added.
Heap ReadFile(const std::string& path)
{
    const ZynTest::ProgramResult cat = ZynTest::RunProgram({"cat", path});
    Heap heap(cat.output.size());
    heap.Copy(0, cat.output.data(), cat.output.size());
    return heap;
}

boost::shared_ptr<YSslContext> ServerContext()
{
    // The lambda is called on the spot, so the context is configured completely before the static
    // is set, and only once. Later calls hand out the same context, which keeps key loading out of
    // the per-connection cost.
    static boost::shared_ptr<YSslContext> context = []() {
        boost::shared_ptr<YSslContext> made =
            boost::make_shared<YSslContext>(YSslContext::METHOD_TLSV12_SERVER);
        // Certificate and key have to come from the same openssl run, since the key must match the
        // public key inside the certificate. GetCertificate creates the pair on the first of these
        // calls.
        made->SetCertificate(ReadFile(GetCertificate().dir + "/rsa.crt"), false);
        made->SetPrivateKey(ReadFile(GetCertificate().dir + "/rsa.key"), "");
        made->SetVerifyMode(YSslContext::VERIFY_PEER_NONE, YSslContext::NO_PEER_CERT_FAIL,
                            YSslContext::REQUEST_CERT_ONCE);
        return made;
    }();
    return context;
}

boost::shared_ptr<YSslContext> ClientContext()
{
    // Built once, like the server's context, but without a certificate or key of its own. Peer
    // verification is off because the server's certificate is self-signed and no authority is
    // loaded that could vouch for it; the Python client likewise uses CERT_NONE.
    static boost::shared_ptr<YSslContext> context = []() {
        boost::shared_ptr<YSslContext> made =
            boost::make_shared<YSslContext>(YSslContext::METHOD_TLSV12_CLIENT);
        made->SetVerifyMode(YSslContext::VERIFY_PEER_NONE, YSslContext::NO_PEER_CERT_FAIL,
                            YSslContext::REQUEST_CERT_ONCE);
        return made;
    }();
    return context;
}

// Echoes every 64-byte message on every connection it accepts.
class EchoServer
{
public:
    // Takes the transport as YTcpIo, so the same server runs over plain TCP or, given a YSslIo,
    // over TLS. The concrete transport is needed here because the port is read from its acceptor.
    explicit EchoServer(boost::shared_ptr<YTcpIo> listener)
        : m_transport(listener)
    {
        m_listener = boost::make_shared<YIo>(&GetEngine().service, listener);
        // Port 0 lets the kernel choose a free port, so the real number is known only after Listen
        // and has to be read back from the acceptor before a client can be told where to connect.
        m_listener->Listen("127.0.0.1:0");
        m_port = listener->GetAcceptor().local_endpoint().port();
        AcceptNext();
    }
    ~EchoServer()
    {
        // The listener is closed before the accepted connections. The list is then walked under
        // the mutex that the accept handler takes when it appends.
        m_listener->Close(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const boost::shared_ptr<YIo>& io : m_connections)
            io->Close(true);
    }
    unsigned short Port() const { return m_port; }

private:
    void AcceptNext()
    {
        m_listener->AcceptAsync(
            [this](boost::shared_ptr<YIo>, boost::shared_ptr<YIo> accepted,
                   const Zyn::Exception::YError&) {
                if (accepted)
                {
                    {
                        // The lock covers only the append and is released before Serve starts the
                        // first read. The handle is stored first, so the destructor can close a
                        // connection whose echo loop is still waiting for data.
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_connections.push_back(accepted);
                    }
                    Serve(accepted);
                }
                AcceptNext();
            },
            s_timeout);
    }

    // Runs the echo as a chain of callbacks: a full read starts the write, and a successful write
    // calls Serve again for the next message. It is static and works only through the handle
    // passed to each callback, so the chain uses no member of the server.
    static void Serve(const boost::shared_ptr<YIo>& io)
    {
        io->ReadAsync(
            s_message,
            [](boost::shared_ptr<YIo> self, Heap& buffer, unsigned long bytes,
               const Zyn::Exception::YError& error) {
                // An error or a short message ends the chain for this connection without a reply;
                // nothing is read from it afterwards. This is also how the loop stops when a
                // client disconnects.
                if (error.GetCcode() != 0 || bytes != s_message)
                    return;
                // The reply heap is constructed from the read buffer by move, so the bytes sent
                // back are the ones just received. The buffer must not be used after this point.
                self->WriteAsync(
                    boost::make_shared<Heap>(std::move(buffer)),
                    [](boost::shared_ptr<YIo> again, Heap&, unsigned long,
                       const Zyn::Exception::YError& failure) {
                        if (failure.GetCcode() == 0)
                            Serve(again);
                    },
                    s_timeout);
            },
            Zyn::Time::YDuration());
    }

    boost::shared_ptr<YTcpIo> m_transport;
    boost::shared_ptr<YIo> m_listener;
    unsigned short m_port;
    // Guards m_connections, which is appended to from accept callbacks and walked by the
    // destructor.
    std::mutex m_mutex;
    // Holds every accepted handle until the server is destroyed, including those whose client has
    // already gone. In the handshake benchmarks the list therefore grows by one entry per
    // connection.
    std::vector<boost::shared_ptr<YIo>> m_connections;
};

// One client connection doing a fixed number of round trips.
struct Client
{
    boost::shared_ptr<YIo> io;
    int left = 0;
    // Start of the current round trip. One value is enough because a client never has two round
    // trips under way.
    Clock::time_point sent;
    // Microseconds, one entry per completed round trip; a failed one adds nothing.
    std::vector<double> latencies;
    // Not owned. It must be set before the first Next, because both Next and Fail dereference it.
    Latch* latch = nullptr;

    void Next()
    {
        // Tests before it decrements, so the client makes exactly left round trips. With left at
        // 2, the first two calls send and leave 1 and then 0; the third finds 0 and counts the
        // latch down.
        if (left-- <= 0)
        {
            latch->CountDown();
            return;
        }
        sent = Clock::now();
        // The reply is read once the request is out: one operation of each
        // kind at a time, as the handle requires.
        io->WriteAsync(
            boost::make_shared<Heap>(s_message),
            [this](boost::shared_ptr<YIo> self, Heap&, unsigned long,
                   const Zyn::Exception::YError& error) {
                // Both callbacks capture this, so the Client must neither move nor be destroyed
                // while a round trip is pending.
                if (error.GetCcode() != 0)
                {
                    Fail();
                    return;
                }
                self->ReadAsync(
                    s_message,
                    [this](boost::shared_ptr<YIo>, Heap&, unsigned long,
                           const Zyn::Exception::YError& failure) {
                        if (failure.GetCcode() != 0)
                        {
                            Fail();
                            return;
                        }
                        // The span runs from just before the write was issued to the reply's
                        // callback, so it includes the dispatch of both callbacks and not only the
                        // time on the wire. A span of 0.000045 seconds is stored as 45.
                        latencies.push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                        Next();
                    },
                    s_timeout);
            },
            s_timeout);
    }

    // Gives up the remaining round trips but still counts the latch down, so whoever waits on it
    // is not left hanging. Next is not called after a failure, so each client counts down only
    // once.
    void Fail()
    {
        left = 0;
        latch->CountDown();
    }
};

// Serves both transports: makeClient returns a fresh, unconnected handle for each connection, and
// that handle alone decides between TCP and TLS.
template <typename MakeClient>
void RunRoundTrips(benchmark::State& state, unsigned short port, MakeClient makeClient)
{
    const int connections = static_cast<int>(state.range(0));
    // Divides one total among the connections, so runs of different width do about the same work:
    // 100000 round trips are 100000 on one connection or 2000 on each of 50. The division drops
    // any remainder.
    const int rounds = LoopbackBench::Workload(100000) / connections;
    // Sized once and not resized afterwards, since growth would move the Client objects whose
    // addresses the pending callbacks hold.
    std::vector<Client> clients(connections);
    for (Client& client : clients)
    {
        client.io = makeClient();
        // The callback refers to this promise on the stack, so the loop waits for the result
        // before the promise goes out of scope. Connections are therefore opened one after
        // another, before measuring starts.
        std::promise<unsigned int> connected;
        client.io->ConnectAsync(
            "127.0.0.1:" + std::to_string(port),
            [&connected](boost::shared_ptr<YIo>, const Zyn::Exception::YError& error) {
                connected.set_value(error.GetCcode());
            },
            s_timeout);
        if (connected.get_future().get() != 0)
        {
            state.SkipWithError("connect failed");
            return;
        }
        client.io->SetSocketOptions();
    }
    LoopbackBench::MeasureRoundTrips(state, clients, rounds);
    for (Client& client : clients)
        client.io->Close(true);
}

void BM_TcpRoundTrip(benchmark::State& state)
{
    // MakeInternalIo yields the bare transport, which EchoServer wraps in a YIo itself; MakeIo,
    // used for the clients, yields a ready YIo.
    EchoServer server(GetEngine().service.MakeInternalIo<YTcpIo>());
    RunRoundTrips(state, server.Port(), []() { return GetEngine().service.MakeIo<YTcpIo>(); });
}
// One iteration already contains the whole workload, so the library must not choose a count of its
// own. Real time is used because the work is done in callbacks while the benchmark thread mostly
// waits, which makes its CPU time meaningless. The Arg values arrive as state.range(0).
BENCHMARK(BM_TcpRoundTrip)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
void BM_TlsRoundTrip(benchmark::State& state)
{
    EchoServer server(GetEngine().service.MakeInternalIo<YSslIo>(ServerContext()));
    RunRoundTrips(state, server.Port(),
                  []() { return GetEngine().service.MakeIo<YSslIo>(ClientContext()); });
}
BENCHMARK(BM_TlsRoundTrip)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Turns the asynchronous connect into a blocking one. It returns the handle it was given, or a
// null pointer if the connect reported an error, so callers must test the result.
boost::shared_ptr<YIo> Connect(const boost::shared_ptr<YIo>& io, unsigned short port)
{
    std::promise<unsigned int> connected;
    io->ConnectAsync(
        "127.0.0.1:" + std::to_string(port),
        [&connected](boost::shared_ptr<YIo>, const Zyn::Exception::YError& error) {
            connected.set_value(error.GetCcode());
        },
        s_timeout);
    return connected.get_future().get() == 0 ? io : boost::shared_ptr<YIo>();
}

// Reads 64 KiB blocks until total bytes came, then answers one byte.
void Sink(const boost::shared_ptr<YIo>& io, unsigned long long left)
{
    // Here left counts bytes, and the amount actually read is subtracted, so blocks may arrive in
    // smaller pieces. With 131072 left, a read of 65536 leaves 65536; the next full read is no
    // longer smaller than left and triggers the one-byte answer. Comparing first also keeps the
    // unsigned subtraction from wrapping.
    io->ReadAsync(
        65536,
        [left](boost::shared_ptr<YIo> self, Heap&, unsigned long bytes,
               const Zyn::Exception::YError& error) {
            if (error.GetCcode() != 0)
                return;
            if (left > bytes)
                Sink(self, left - bytes);
            else
                self->WriteAsync(
                    boost::make_shared<Heap>(1),
                    [](boost::shared_ptr<YIo>, Heap&, unsigned long,
                       const Zyn::Exception::YError&) {},
                    s_timeout);
        },
        s_timeout);
}

// Here left counts blocks, not bytes as in Sink. Each write is issued from the completion of the
// one before, so only one is pending at a time, and an error ends the chain. The callback's copy
// of the pointer keeps the shared block alive, and the same block is sent every time.
void Source(const boost::shared_ptr<YIo>& io, const boost::shared_ptr<Heap>& block,
            unsigned long long left)
{
    if (left == 0)
        return;
    io->WriteAsync(
        block,
        [block, left](boost::shared_ptr<YIo> self, Heap&, unsigned long,
                      const Zyn::Exception::YError& error) {
            if (error.GetCcode() == 0)
                Source(self, block, left - 1);
        },
        s_timeout);
}

const unsigned long long s_blocks = LoopbackBench::Workload(2048); // 128 MiB in 64 KiB writes

void BM_TlsWrite64K(benchmark::State& state)
{
    boost::shared_ptr<YSslIo> transport =
        GetEngine().service.MakeInternalIo<YSslIo>(ServerContext());
    boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(&GetEngine().service, transport);
    listener->Listen("127.0.0.1:0");
    const unsigned short port = transport->GetAcceptor().local_endpoint().port();
    std::promise<boost::shared_ptr<YIo>> accepted;
    // The accept is posted before the client connects, since Connect blocks this thread and the
    // server side has to make progress meanwhile.
    listener->AcceptAsync([&accepted](boost::shared_ptr<YIo>, boost::shared_ptr<YIo> io,
                                      const Zyn::Exception::YError&) { accepted.set_value(io); },
                          s_timeout);
    boost::shared_ptr<YIo> client =
        Connect(GetEngine().service.MakeIo<YSslIo>(ClientContext()), port);
    // Waits for the server's end of the connection; the pointer is null if the accept failed.
    boost::shared_ptr<YIo> server = accepted.get_future().get();
    if (!client || !server)
    {
        state.SkipWithError("connect failed");
        return;
    }
    const boost::shared_ptr<Heap> block = boost::make_shared<Heap>(65536);
    // Sums the transfer times only. The iterations share one connection, so neither connecting nor
    // the TLS handshake enters the figure.
    double seconds = 0;
    for (auto _ : state)
    {
        const Clock::time_point start = Clock::now();
        Sink(server, s_blocks * 65536);
        std::promise<void> acknowledged;
        // Posted before the first write, so the client has one read and one write pending side by
        // side. The server sends this byte only after it has received the full volume.
        client->ReadAsync(
            1,
            [&acknowledged](boost::shared_ptr<YIo>, Heap&, unsigned long,
                            const Zyn::Exception::YError&) { acknowledged.set_value(); },
            s_timeout);
        Source(client, block, s_blocks);
        // Stops the clock at the server's acknowledgement, not when the last write completes
        // locally, so data still in socket buffers is not counted as delivered. The wait also
        // keeps the promise in scope until the callback has set it.
        acknowledged.get_future().get();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Megabytes of 1e6 bytes. With 2048 blocks an iteration moves 134217728 bytes, so three
    // iterations move about 402.7 MB, and a total of 2 seconds gives about 201.3. The Python
    // script divides by 1e6 as well.
    state.counters["MB_per_s"] = state.iterations() * s_blocks * 65536 / 1e6 / seconds;
    client->Close(true);
    server->Close(true);
    listener->Close(true);
}
BENCHMARK(BM_TlsWrite64K)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Also passed to the Python client as its round count, so both sides make the same number of
// connections.
const int s_handshakes = LoopbackBench::Workload(300);

void BM_TlsHandshakes(benchmark::State& state)
{
    EchoServer server(GetEngine().service.MakeInternalIo<YSslIo>(ServerContext()));
    double seconds = 0;
    for (auto _ : state)
    {
        const Clock::time_point start = Clock::now();
        // Strictly sequential: each pass makes a new handle, waits for the connect and closes it
        // before the next begins. The rate therefore includes handle creation, the TCP connect and
        // the close, not only the cryptographic work.
        for (int i = 0; i < s_handshakes; ++i)
        {
            boost::shared_ptr<YIo> io =
                Connect(GetEngine().service.MakeIo<YSslIo>(ClientContext()), server.Port());
            if (!io)
            {
                state.SkipWithError("handshake failed");
                return;
            }
            io->Close(true);
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    // 300 connections in 1.5 seconds give 200 per second.
    state.counters["handshakes_per_s"] = state.iterations() * s_handshakes / seconds;
}
BENCHMARK(BM_TlsHandshakes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// openssl s_time's own client against the same server for three seconds.
void BM_OpensslSTimeHandshakes(benchmark::State& state)
{
    EchoServer server(GetEngine().service.MakeInternalIo<YSslIo>(ServerContext()));
    for (auto _ : state)
    {
        // With -new every connection makes a full handshake instead of resuming a session. The
        // mere presence of the environment variable selects the one-second run; its value is not
        // looked at. The cipher is the one the Python server also sets.
        const ZynTest::ProgramResult result = ZynTest::RunProgram(
            {"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(server.Port()), "-new",
             "-time", std::getenv("ZYN_BENCH_BRIEF") ? "1" : "3", "-cipher", "AES256-GCM-SHA384"});
        // "N connections in T real seconds, ..."
        const std::string::size_type at = result.output.find(" real seconds");
        // Searches backwards from the match for the start of its line, because s_time also prints
        // a line based on CPU time. If the match is on the first line, rfind returns npos, and
        // adding 1 wraps to 0, the start of the output.
        const std::string::size_type line = result.output.rfind('\n', at);
        std::istringstream figures(result.output.substr(line + 1, at - line - 1));
        double connections = 0, seconds = 0;
        std::string word;
        // From "1200 connections in 3" this takes 1200, skips the two words and takes 3, which
        // gives 400 per second. The counter is set to 0 if no positive time was read.
        figures >> connections >> word >> word >> seconds;
        state.counters["handshakes_per_s"] = seconds > 0 ? connections / seconds : 0;
    }
}
BENCHMARK(BM_OpensslSTimeHandshakes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: an asyncio echo server process and an asyncio client
// process doing the same exchange; the client prints its figures.
const char* const s_python = R"(
import asyncio, ssl, sys, time
mode, port, conns, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
kind, certs = sys.argv[5], sys.argv[6]
sctx = cctx = None
if kind != "tcp":
    sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    sctx.load_cert_chain(certs + "/rsa.crt", certs + "/rsa.key")
    sctx.maximum_version = ssl.TLSVersion.TLSv1_2
    sctx.set_ciphers("AES256-GCM-SHA384")
    cctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    cctx.check_hostname = False
    cctx.verify_mode = ssl.CERT_NONE
    cctx.maximum_version = ssl.TLSVersion.TLSv1_2

async def serve():
    left = [conns]
    done = asyncio.Event()
    async def handle(r, w):
        try:
            if kind == "write":
                await r.readexactly(rounds * 65536)
                w.write(b"k")
                await w.drain()
                await r.read()
            while kind != "write":
                w.write(await r.readexactly(64))
                await w.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        w.close()
        left[0] -= 1
        if left[0] == 0:
            done.set()
    server = await asyncio.start_server(handle, "127.0.0.1", port, ssl=sctx)
    await done.wait()
    server.close()

async def connect():
    for _ in range(400):
        try:
            return await asyncio.open_connection("127.0.0.1", port, ssl=cctx)
        except OSError:
            await asyncio.sleep(0.025)
    raise SystemExit("no server")

async def client():
    if kind == "handshake":
        r, w = await connect()
        w.close()
        start = time.perf_counter()
        for _ in range(rounds):
            r, w = await connect()
            w.close()
            await w.wait_closed()
        print(rounds / (time.perf_counter() - start))
        return
    if kind == "write":
        r, w = await connect()
        block = b"w" * 65536
        start = time.perf_counter()
        for _ in range(rounds):
            w.write(block)
            await w.drain()
        await r.readexactly(1)
        print(rounds * 65536 / 1e6 / (time.perf_counter() - start))
        w.close()
        return
    pairs = [await connect() for _ in range(conns)]
    lat = []
    async def run(r, w):
        msg = b"x" * 64
        for _ in range(rounds):
            t = time.perf_counter()
            w.write(msg)
            await w.drain()
            await r.readexactly(64)
            lat.append((time.perf_counter() - t) * 1e6)
    start = time.perf_counter()
    await asyncio.gather(*(run(r, w) for r, w in pairs))
    elapsed = time.perf_counter() - start
    for r, w in pairs:
        w.close()
    lat.sort()
    print(len(lat) / elapsed, lat[len(lat) // 2], lat[int(0.99 * (len(lat) - 1))])

asyncio.run(serve() if mode == "server" else client())
)";

// Runs the Python server and client of the given kind; returns the
// client's figures.
std::vector<double> RunPython(const std::string& kind, int connections, int rounds)
{
    // The order is fixed by the script, which reads these as sys.argv[2] to sys.argv[6]; the mode
    // in sys.argv[1] is not part of this list. The free port is picked once, and the copy below
    // gives the server the same one.
    const std::vector<std::string> clientArgs{std::to_string(ZynTest::FreePort()),
                                              std::to_string(connections), std::to_string(rounds),
                                              kind, GetCertificate().dir};
    // Element 1 is the connection count. The Python server exits once that many connections have
    // ended, so a count too low would stop it while the client still connects, and one too high
    // would leave it waiting. For 300 handshakes it becomes 301.
    std::vector<std::string> serverArgs(clientArgs);
    // The handshake client makes one connection more than it counts.
    if (kind == "handshake")
        serverArgs[1] = std::to_string(rounds + 1);
    return LoopbackBench::RunPythonPeers(s_python, serverArgs, clientArgs);
}

void PythonRoundTrips(benchmark::State& state, const std::string& kind)
{
    const int connections = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        // The round count is per connection, divided as in RunRoundTrips so that both sides do the
        // same work.
        const std::vector<double> figures =
            RunPython(kind, connections, LoopbackBench::Workload(100000) / connections);
        // For the "tcp" and "tls" kinds the client prints three numbers in this order: rate,
        // median and 99th percentile. From 100000 sorted latencies it takes the entries at index
        // 50000 and 98999.
        state.counters["round_trips_per_s"] = figures[0];
        state.counters["p50_us"] = figures[1];
        state.counters["p99_us"] = figures[2];
    }
}

void BM_PythonAsyncioTcpRoundTrip(benchmark::State& state)
{
    PythonRoundTrips(state, "tcp");
}
BENCHMARK(BM_PythonAsyncioTcpRoundTrip)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PythonAsyncioTlsRoundTrip(benchmark::State& state)
{
    PythonRoundTrips(state, "tls");
}
BENCHMARK(BM_PythonAsyncioTlsRoundTrip)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PythonAsyncioTlsWrite64K(benchmark::State& state)
{
    // The "write" kind prints a single number, the rate in MB/s, so only element 0 exists. It
    // sends as many blocks as one iteration of BM_TlsWrite64K, over one connection.
    for (auto _ : state)
        state.counters["MB_per_s"] = RunPython("write", 1, static_cast<int>(s_blocks))[0];
}
BENCHMARK(BM_PythonAsyncioTlsWrite64K)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PythonAsyncioTlsHandshakes(benchmark::State& state)
{
    // The connection count of 1 does not reach the server for this kind, since RunPython replaces
    // it with the round count plus one. The client prints only the rate.
    for (auto _ : state)
        state.counters["handshakes_per_s"] = RunPython("handshake", 1, s_handshakes)[0];
}
BENCHMARK(BM_PythonAsyncioTlsHandshakes)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace
