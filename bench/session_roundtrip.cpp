// Loopback figures of command sessions: request/reply round trips per
// second (median and 99th-percentile latency) with no attachment and with a
// 64 KiB attachment, over TCP and TLS, on 1 and 50 sessions, with the
// server's short handler run inline on the I/O thread (the third argument 1)
// or as a task of the task manager (0); and MB/s of 256
// requests of 64 KiB each sent at once. Each figure is measured beside the
// same exchange between two Python asyncio processes that speak the same
// frames with the standard json and struct modules, in the same run, and
// beside this layer's client talking to the Python server. An outside client,
// tlsrtt (tlsrtt.c), times both servers too.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/Thread.h"

#include "ZynTest/FreePort.h"
#include "ZynTest/Latch.h"
#include "ZynTest/RunProgram.h"

#include "LoopbackBench.h"

namespace
{
using Zyn::YString;
using Zyn::IO::YCommand;
using Zyn::IO::YIo;
using Zyn::IO::YSession;
using ZynTest::Latch;
typedef Zyn::Memory::YHeap<unsigned char> Heap;
typedef LoopbackBench::Clock Clock;

const Zyn::Time::YDuration s_timeout(Zyn::Time::PRECISION_SECOND, 60);

struct Certificate
{
    Certificate()
    {
        char name[] = "/tmp/zynsessionbench.XXXXXX";
        dir = ::mkdtemp(name);
        ZynTest::RunProgram({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days",
                             "2", "-subj", "/CN=bench", "-keyout", dir + "/key.pem", "-out",
                             dir + "/cert.pem"});
        cert = Read(dir + "/cert.pem");
        key = Read(dir + "/key.pem");
    }
    ~Certificate() { ZynTest::RunProgram({"rm", "-rf", dir}); }
    static Heap Read(const std::string& path)
    {
        const std::string text = ZynTest::RunProgram({"cat", path}).output;
        Heap heap(text.size());
        heap.Copy(0, text.data(), text.size());
        return heap;
    }
    std::string dir;
    Heap cert;
    Heap key;
};

struct Engine
{
    Engine()
    {
        Zyn::Thread::InitializeTaskLayer();
        // Shaped as the agent runs its own: two threads, each running the
        // connections given to it alone, so that a frame read, answered and
        // written wakes no other I/O thread.
        service.Initialize(2, true);
    }
    Zyn::IO::YService service;
    Certificate certificate;
};

Engine& GetEngine()
{
    static Engine* engine = new Engine();
    return *engine;
}

boost::shared_ptr<YIo> MakeIo(bool tls, bool server)
{
    Engine& engine = GetEngine();
    if (!tls)
        return engine.service.MakeIo<Zyn::IO::YTcpIo>();
    boost::shared_ptr<Zyn::IO::YSslContext> context = boost::make_shared<Zyn::IO::YSslContext>(
        server ? Zyn::IO::YSslContext::METHOD_TLSV12_SERVER
               : Zyn::IO::YSslContext::METHOD_TLSV12_CLIENT);
    if (server)
    {
        context->SetCertificate(Heap(engine.certificate.cert), false);
        context->SetPrivateKey(Heap(engine.certificate.key), "");
        context->SetVerifyMode(Zyn::IO::YSslContext::VERIFY_PEER_NONE,
                               Zyn::IO::YSslContext::NO_PEER_CERT_FAIL,
                               Zyn::IO::YSslContext::REQUEST_CERT_ONCE);
    }
    else
    {
        context->AddTrustedCert(Heap(engine.certificate.cert));
    }
    return engine.service.MakeIo<Zyn::IO::YSslIo>(context);
}

// Replies with the request's attachment, if any ("echo"), or with nothing.
YCommand::Ptr Answer(YSession*, const YCommand::Ptr& request)
{
    YCommand::Ptr reply = YCommand::CreateReply(request, true);
    if (request->GetMethod() == "echo" && request->HasRequestParam("data"))
        reply->SetReplyResult<Heap>("data", request->GetRequestParam<Heap>("data"));
    return reply;
}

// A listener whose accepted connections each get an answering session.
class Server
{
public:
    explicit Server(bool tls, bool inlineRequests = false)
        : m_listener(MakeIo(tls, true))
        , m_inline(inlineRequests)
    {
        m_listener->Listen("127.0.0.1:" + std::to_string(m_port = ZynTest::FreePort()));
        AcceptNext();
    }
    ~Server()
    {
        m_listener->Close(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const boost::shared_ptr<YSession>& session : m_sessions)
            session->Release();
    }
    unsigned short Port() const { return m_port; }

private:
    void AcceptNext()
    {
        m_listener->AcceptAsync(
            [this](boost::shared_ptr<YIo>, boost::shared_ptr<YIo> io,
                   const Zyn::Exception::YError& error) {
                if (error.GetCcode() != 0)
                    return;
                io->SetSocketOptions();
                boost::shared_ptr<YSession> session =
                    boost::make_shared<YSession>(&Answer, Zyn::Thread::GetGlobalTaskManager());
                session->SetInlineRequests(m_inline);
                session->Allocate(io);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_sessions.push_back(session);
                }
                AcceptNext();
            },
            s_timeout);
    }

    boost::shared_ptr<YIo> m_listener;
    bool m_inline;
    unsigned short m_port = 0;
    std::mutex m_mutex;
    std::vector<boost::shared_ptr<YSession>> m_sessions;
};

boost::shared_ptr<YSession> ConnectSession(bool tls, unsigned short port)
{
    boost::shared_ptr<YIo> io = MakeIo(tls, false);
    std::promise<unsigned int> connected;
    io->ConnectAsync(
        "127.0.0.1:" + std::to_string(port),
        [&connected](boost::shared_ptr<YIo>, const Zyn::Exception::YError& error) {
            connected.set_value(error.GetCcode());
        },
        s_timeout);
    if (connected.get_future().get() != 0)
        return boost::shared_ptr<YSession>();
    io->SetSocketOptions();
    boost::shared_ptr<YSession> session = boost::make_shared<YSession>(
        YSession::RequestHandler(), Zyn::Thread::GetGlobalTaskManager());
    session->Allocate(io);
    return session;
}

// One session sending its next request from the reply callback of the last.
struct Chain
{
    boost::shared_ptr<YSession> session;
    Heap data;
    int left = 0;
    std::vector<double> latencies;
    Clock::time_point sent;
    Latch* latch = nullptr;

    void Next()
    {
        if (left-- == 0)
        {
            latch->CountDown();
            return;
        }
        YCommand::Ptr request = YCommand::CreateRequest("echo");
        if (data.Size() != 0)
            request->SetRequestParam<Heap>("data", Heap(data));
        sent = Clock::now();
        session->ProcessRequestAsync(
            request, [this](YSession*, YCommand::Ptr, const Zyn::Exception::YError&) {
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                Next();
            });
    }
};

// Sessions and attachment bytes: 1 and 50 sessions, no attachment and 64 KiB.
// The brief run leaves out 50 sessions with 64 KiB: the other rows already
// run each exchange.
void PythonRoundTripArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1, 0})->Args({50, 0})->Args({1, 65536});
    if (!LoopbackBench::Brief())
        benchmark->Args({50, 65536});
    benchmark->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The same with the server's handler inline, and without attachment also
// as a task.
void RoundTripArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1, 0, 1})->Args({50, 0, 1})->Args({1, 65536, 1});
    if (!LoopbackBench::Brief())
        benchmark->Args({50, 65536, 1});
    benchmark->Args({1, 0, 0})
        ->Args({50, 0, 0})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void RoundTrips(benchmark::State& state, bool tls)
{
    const int sessions = static_cast<int>(state.range(0));
    const unsigned long long bytes = static_cast<unsigned long long>(state.range(1));
    const int rounds = std::max(1, LoopbackBench::Workload(bytes ? 20000 : 100000) / sessions);
    Server server(tls, state.range(2) != 0);
    std::vector<Chain> chains(sessions);
    for (Chain& chain : chains)
    {
        chain.session = ConnectSession(tls, server.Port());
        if (!chain.session)
        {
            state.SkipWithError("connect failed");
            return;
        }
        chain.data.Resize(bytes);
    }
    LoopbackBench::MeasureRoundTrips(state, chains, rounds);
    for (Chain& chain : chains)
        chain.session->Release();
}

void BM_SessionTcpRoundTrip(benchmark::State& state)
{
    RoundTrips(state, false);
}
BENCHMARK(BM_SessionTcpRoundTrip)->Apply(RoundTripArgs);

void BM_SessionTlsRoundTrip(benchmark::State& state)
{
    RoundTrips(state, true);
}
BENCHMARK(BM_SessionTlsRoundTrip)->Apply(RoundTripArgs);

// 256 requests of 64 KiB queued at once on one session; the replies are
// empty. Timed 5 times, once in the brief run.
int TransferTimes()
{
    return LoopbackBench::Brief() ? 1 : 5;
}

void Transfer(benchmark::State& state, bool tls)
{
    const int count = 256;
    Server server(tls);
    boost::shared_ptr<YSession> session = ConnectSession(tls, server.Port());
    if (!session)
    {
        state.SkipWithError("connect failed");
        return;
    }
    double seconds = 0;
    unsigned long long bytes = 0;
    for (auto _ : state)
    {
        Latch latch(count);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
        {
            YCommand::Ptr request = YCommand::CreateRequest("store");
            request->SetRequestParam<Heap>("data", Heap(65536));
            session->ProcessRequestAsync(
                request, [&latch](YSession*, YCommand::Ptr, const Zyn::Exception::YError&) {
                    latch.CountDown();
                });
        }
        latch.Wait();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bytes += count * 65536ULL;
    }
    session->Release();
    state.counters["MB_per_s"] = bytes / 1e6 / seconds;
}

void BM_SessionTcpTransfer256x64K(benchmark::State& state)
{
    Transfer(state, false);
}
BENCHMARK(BM_SessionTcpTransfer256x64K)
    ->Iterations(TransferTimes())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SessionTlsTransfer256x64K(benchmark::State& state)
{
    Transfer(state, true);
}
BENCHMARK(BM_SessionTlsTransfer256x64K)
    ->Iterations(TransferTimes())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same exchanges between two Python asyncio processes, frames made and
// read with the appliance stand-in's codec.
const char* const s_python = R"(
import asyncio, ssl, sys, time
sys.path.insert(0, r")" ZYN_APPLIANCE_DIR R"(")
from standin.frame import encode_frame as frame, read_frame
role, mode, port, conns, rounds, size, kind, certdir = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7], sys.argv[8]

def contexts():
    if kind != "tls":
        return None, None
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(certdir + "/cert.pem", certdir + "/key.pem")
    server.maximum_version = ssl.TLSVersion.TLSv1_2
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.load_verify_locations(certdir + "/cert.pem")
    client.check_hostname = False
    return server, client

async def serve():
    done = asyncio.Event()
    left = [conns]
    async def handle(r, w):
        try:
            while True:
                cmd, blobs = await read_frame(r)
                reply = {"command_type": "reply", "command_id": cmd["command_id"], "method": cmd["method"], "flags": 0, "error": []}
                out = []
                if cmd["method"] == "echo" and blobs:
                    reply["result"] = {"data": "BinaryIndex-0"}
                    out = blobs[:1]
                w.write(frame(reply, out))
        except asyncio.IncompleteReadError:
            pass
        w.close()
        left[0] -= 1
        if left[0] == 0:
            done.set()
    server = await asyncio.start_server(handle, "127.0.0.1", port, ssl=contexts()[0])
    async with server:
        await done.wait()

async def client():
    ctx = contexts()[1]
    for _ in range(100):
        try:
            pairs = [await asyncio.open_connection("127.0.0.1", port, ssl=ctx) for _ in range(conns)]
            break
        except OSError:
            await asyncio.sleep(0.05)
    data = b"\0" * size
    if mode == "transfer":
        r, w = pairs[0]
        start = time.perf_counter()
        for i in range(rounds):
            w.write(frame({"command_type": "request", "command_id": str(i), "method": "store", "params": {"data": "BinaryIndex-0"}}, [data]))
        await w.drain()
        for _ in range(rounds):
            await read_frame(r)
        print(rounds * size / 1e6 / (time.perf_counter() - start), 0, 0)
        w.close()
        return
    lat = []
    async def run(r, w):
        for i in range(rounds):
            t = time.perf_counter()
            params = {"data": "BinaryIndex-0"} if size else {}
            w.write(frame({"command_type": "request", "command_id": str(i), "method": "echo", "params": params}, [data] if size else []))
            await w.drain()
            await read_frame(r)
            lat.append((time.perf_counter() - t) * 1e6)
    start = time.perf_counter()
    await asyncio.gather(*(run(r, w) for r, w in pairs))
    elapsed = time.perf_counter() - start
    for r, w in pairs:
        w.close()
    lat.sort()
    print(len(lat) / elapsed, lat[len(lat) // 2], lat[int(0.99 * (len(lat) - 1))])

asyncio.run(serve() if role == "server" else client())
)";

std::vector<double> RunPython(const std::string& mode, bool tls, int connections, int rounds,
                              unsigned long long size)
{
    const std::vector<std::string> args{mode,
                                        std::to_string(ZynTest::FreePort()),
                                        std::to_string(connections),
                                        std::to_string(rounds),
                                        std::to_string(size),
                                        tls ? "tls" : "tcp",
                                        GetEngine().certificate.dir};
    return LoopbackBench::RunPythonPeers(s_python, args, args);
}

void PythonRoundTrips(benchmark::State& state, bool tls)
{
    const int sessions = static_cast<int>(state.range(0));
    const unsigned long long bytes = static_cast<unsigned long long>(state.range(1));
    const int rounds = std::max(1, LoopbackBench::Workload(bytes ? 20000 : 100000) / sessions);
    for (auto _ : state)
    {
        const std::vector<double> figures = RunPython("roundtrip", tls, sessions, rounds, bytes);
        state.counters["round_trips_per_s"] = figures[0];
        state.counters["p50_us"] = figures[1];
        state.counters["p99_us"] = figures[2];
    }
}

void BM_PythonAsyncioTcpRoundTrip(benchmark::State& state)
{
    PythonRoundTrips(state, false);
}
BENCHMARK(BM_PythonAsyncioTcpRoundTrip)->Apply(PythonRoundTripArgs);

void BM_PythonAsyncioTlsRoundTrip(benchmark::State& state)
{
    PythonRoundTrips(state, true);
}
BENCHMARK(BM_PythonAsyncioTlsRoundTrip)->Apply(PythonRoundTripArgs);

// This layer's client against the Python asyncio server: the same client as
// the Session* rows, so the two servers are compared alone.
void ClientToPythonRoundTrips(benchmark::State& state, bool tls)
{
    const int sessions = static_cast<int>(state.range(0));
    const unsigned long long bytes = static_cast<unsigned long long>(state.range(1));
    const int rounds = std::max(1, LoopbackBench::Workload(bytes ? 20000 : 100000) / sessions);
    const unsigned short port = ZynTest::FreePort();
    // The server ends when every session has closed, or after five minutes
    // when some never connected.
    const std::vector<std::string> argv{"timeout",
                                        "300",
                                        ZynTest::PythonProgram(),
                                        "-c",
                                        s_python,
                                        "server",
                                        "roundtrip",
                                        std::to_string(port),
                                        std::to_string(sessions),
                                        std::to_string(rounds),
                                        std::to_string(bytes),
                                        tls ? "tls" : "tcp",
                                        GetEngine().certificate.dir};
    std::future<ZynTest::ProgramResult> server =
        std::async(std::launch::async, [argv]() { return ZynTest::RunProgram(argv); });
    std::vector<Chain> chains(sessions);
    for (Chain& chain : chains)
    {
        // The server process may still be starting: retry for up to 10 s.
        for (int attempt = 0; attempt < 200 && !chain.session; ++attempt)
        {
            chain.session = ConnectSession(tls, port);
            if (!chain.session)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        chain.data.Resize(bytes);
    }
    const bool connected = std::all_of(chains.begin(), chains.end(),
                                       [](const Chain& chain) { return bool(chain.session); });
    if (connected)
        LoopbackBench::MeasureRoundTrips(state, chains, rounds);
    else
        state.SkipWithError("connect failed");
    for (Chain& chain : chains)
    {
        if (chain.session)
            chain.session->Release();
    }
    server.get();
}

void BM_ClientToPythonTcpRoundTrip(benchmark::State& state)
{
    ClientToPythonRoundTrips(state, false);
}
BENCHMARK(BM_ClientToPythonTcpRoundTrip)->Apply(PythonRoundTripArgs);

void BM_ClientToPythonTlsRoundTrip(benchmark::State& state)
{
    ClientToPythonRoundTrips(state, true);
}
BENCHMARK(BM_ClientToPythonTlsRoundTrip)->Apply(PythonRoundTripArgs);

// An outside client: tlsrtt, plain C on OpenSSL with blocking sockets and a
// thread per session, sharing no code with this layer, against this layer's
// server (its handler run as a task, as the agent runs its requests, or
// inline: the second argument 0 or 1) and against the Python asyncio server,
// in the same run. Both servers see the same client, as the appliance would
// be to the agent.
void OutsideClientArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1, 0})
        ->Args({50, 0})
        ->Args({1, 1})
        ->Args({50, 1})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void OutsideClientPythonArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1})->Args({50})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Runs tlsrtt against the port and reports its figures; false (with the
// benchmark skipped) when it failed.
bool RunOutsideClient(benchmark::State& state, unsigned short port, int sessions, int rounds)
{
    const ZynTest::ProgramResult result =
        ZynTest::RunProgram({ZYN_TLSRTT, "tls", std::to_string(port), std::to_string(sessions),
                             std::to_string(rounds), "0"});
    std::istringstream text(result.output);
    double rate = 0, p50 = 0, p99 = 0;
    if (result.exitStatus != 0 || !(text >> rate >> p50 >> p99))
    {
        state.SkipWithError(("tlsrtt failed: " + result.output).c_str());
        return false;
    }
    state.counters["round_trips_per_s"] = rate;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    return true;
}

int OutsideClientRounds(int sessions)
{
    return std::max(1, LoopbackBench::Workload(20000) / sessions);
}

void BM_OutsideClientToSessionTls(benchmark::State& state)
{
    const int sessions = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        Server server(true, state.range(1) != 0);
        if (!RunOutsideClient(state, server.Port(), sessions, OutsideClientRounds(sessions)))
            return;
    }
}
BENCHMARK(BM_OutsideClientToSessionTls)->Apply(OutsideClientArgs);

void BM_OutsideClientToPythonAsyncioTls(benchmark::State& state)
{
    const int sessions = static_cast<int>(state.range(0));
    const int rounds = OutsideClientRounds(sessions);
    for (auto _ : state)
    {
        const unsigned short port = ZynTest::FreePort();
        // The server ends when every session has closed, or after five
        // minutes when some never connected.
        const std::vector<std::string> argv{"timeout",
                                            "300",
                                            ZynTest::PythonProgram(),
                                            "-c",
                                            s_python,
                                            "server",
                                            "roundtrip",
                                            std::to_string(port),
                                            std::to_string(sessions),
                                            std::to_string(rounds),
                                            "0",
                                            "tls",
                                            GetEngine().certificate.dir};
        std::future<ZynTest::ProgramResult> server =
            std::async(std::launch::async, [argv]() { return ZynTest::RunProgram(argv); });
        const bool ran = RunOutsideClient(state, port, sessions, rounds);
        server.get();
        if (!ran)
            return;
    }
}
BENCHMARK(BM_OutsideClientToPythonAsyncioTls)->Apply(OutsideClientPythonArgs);

void PythonTransfer(benchmark::State& state, bool tls)
{
    for (auto _ : state)
        state.counters["MB_per_s"] = RunPython("transfer", tls, 1, 256, 65536)[0];
}

void BM_PythonAsyncioTcpTransfer256x64K(benchmark::State& state)
{
    PythonTransfer(state, false);
}
BENCHMARK(BM_PythonAsyncioTcpTransfer256x64K)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PythonAsyncioTlsTransfer256x64K(benchmark::State& state)
{
    PythonTransfer(state, true);
}
BENCHMARK(BM_PythonAsyncioTlsTransfer256x64K)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
