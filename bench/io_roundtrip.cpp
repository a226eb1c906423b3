// Loopback figures of the I/O layer: 64-byte request/reply round trips per
// second with median and 99th-percentile latency over plain TCP on 1 and 50
// connections. Each figure is measured beside the same exchange between two
// Python asyncio peers (an echo server process and a client process) in the
// same run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/RunProgram.h"

namespace
{
using Zyn::IO::YIo;
using Zyn::IO::YService;
using Zyn::IO::YTcpIo;
typedef YIo::Heap Heap;
typedef std::chrono::steady_clock Clock;

const Zyn::Time::YDuration s_timeout(Zyn::Time::PRECISION_SECOND, 30);
const unsigned long s_message = 64;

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
    static Engine* engine = new Engine();
    return *engine;
}

// Echoes every 64-byte message on every connection it accepts.
class EchoServer
{
public:
    explicit EchoServer(boost::shared_ptr<YTcpIo> listener)
        : m_transport(listener)
    {
        m_listener = boost::make_shared<YIo>(&GetEngine().service, listener);
        m_listener->Listen("127.0.0.1:0");
        m_port = listener->GetAcceptor().local_endpoint().port();
        AcceptNext();
    }
    ~EchoServer()
    {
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
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_connections.push_back(accepted);
                    }
                    Serve(accepted);
                }
                AcceptNext();
            },
            s_timeout);
    }

    static void Serve(const boost::shared_ptr<YIo>& io)
    {
        io->ReadAsync(
            s_message,
            [](boost::shared_ptr<YIo> self, Heap& buffer, unsigned long bytes,
               const Zyn::Exception::YError& error) {
                if (error.GetCcode() != 0 || bytes != s_message)
                    return;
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
    std::mutex m_mutex;
    std::vector<boost::shared_ptr<YIo>> m_connections;
};

// Waits for a count of completions.
class Latch
{
public:
    explicit Latch(size_t count)
        : m_count(count)
    {
    }
    void CountDown()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_count == 0)
            m_done.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this]() { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    size_t m_count;
};

// One client connection doing a fixed number of round trips.
struct Client
{
    boost::shared_ptr<YIo> io;
    int left = 0;
    Clock::time_point sent;
    std::vector<double> latencies;
    Latch* latch = nullptr;

    void Next()
    {
        if (left-- == 0)
        {
            latch->CountDown();
            return;
        }
        sent = Clock::now();
        io->WriteAsync(
            boost::make_shared<Heap>(s_message),
            [this](boost::shared_ptr<YIo>, Heap&, unsigned long, const Zyn::Exception::YError&) {},
            s_timeout);
        io->ReadAsync(
            s_message,
            [this](boost::shared_ptr<YIo>, Heap&, unsigned long,
                   const Zyn::Exception::YError& error) {
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                if (error.GetCcode() != 0)
                {
                    left = 0;
                }
                Next();
            },
            s_timeout);
    }
};

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * (values.size() - 1))];
}

template <typename MakeClient>
void RunRoundTrips(benchmark::State& state, unsigned short port, MakeClient makeClient)
{
    const int connections = static_cast<int>(state.range(0));
    const int rounds = 100000 / connections;
    std::vector<Client> clients(connections);
    for (Client& client : clients)
    {
        client.io = makeClient();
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
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state)
    {
        Latch latch(clients.size());
        const Clock::time_point start = Clock::now();
        for (Client& client : clients)
        {
            client.left = rounds;
            client.latencies.clear();
            client.latch = &latch;
            client.Next();
        }
        latch.Wait();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (Client& client : clients)
            all.insert(all.end(), client.latencies.begin(), client.latencies.end());
    }
    for (Client& client : clients)
        client.io->Close(true);
    state.counters["round_trips_per_s"] = all.size() / seconds;
    state.counters["p50_us"] = Percentile(all, 0.5);
    state.counters["p99_us"] = Percentile(all, 0.99);
}

void BM_TcpRoundTrip(benchmark::State& state)
{
    EchoServer server(GetEngine().service.MakeInternalIo<YTcpIo>());
    RunRoundTrips(state, server.Port(), []() { return GetEngine().service.MakeIo<YTcpIo>(); });
}
BENCHMARK(BM_TcpRoundTrip)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: an asyncio echo server process and an asyncio client
// process doing the same exchange; the client prints its figures.
const char* const s_python = R"(
import asyncio, ssl, sys, time
mode, port, conns, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

async def serve():
    left = [conns]
    done = asyncio.Event()
    async def handle(r, w):
        try:
            while True:
                w.write(await r.readexactly(64))
                await w.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        w.close()
        left[0] -= 1
        if left[0] == 0:
            done.set()
    server = await asyncio.start_server(handle, "127.0.0.1", port)
    await done.wait()
    server.close()

async def connect():
    for _ in range(400):
        try:
            return await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.025)
    raise SystemExit("no server")

async def client():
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

const char* Python()
{
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

void BM_PythonAsyncioTcpRoundTrip(benchmark::State& state)
{
    const int connections = static_cast<int>(state.range(0));
    const std::string rounds = std::to_string(100000 / connections);
    for (auto _ : state)
    {
        const std::string port = std::to_string(20000 + (::getpid() % 20000));
        std::future<ZynTest::ProgramResult> server =
            std::async(std::launch::async, [port, connections, rounds]() {
                return ZynTest::RunProgram({Python(), "-c", s_python, "server", port,
                                            std::to_string(connections), rounds});
            });
        const ZynTest::ProgramResult client = ZynTest::RunProgram(
            {Python(), "-c", s_python, "client", port, std::to_string(connections), rounds});
        server.get();
        std::istringstream figures(client.output);
        double rate = 0, p50 = 0, p99 = 0;
        figures >> rate >> p50 >> p99;
        state.counters["round_trips_per_s"] = rate;
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
    }
}
BENCHMARK(BM_PythonAsyncioTcpRoundTrip)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace
