// Loopback figures of the agent's command service, from libZyn session
// clients over TLS (the agent's own ECDSA certificate and key,
// ECDHE-ECDSA-AES128-GCM-SHA256 everywhere):
//   - "agent_ping" round trips per second with the median and 99th-percentile
//     latency, for 1 session with one request in flight and for 32 sessions
//     with 8 each, to the built host with the COMMAND_MANAGER log type off and
//     on, beside the same frames answered at once by the bare session layer
//     (in this process) and by a Python asyncio server over ssl;
//   - `openssl s_time -new` handshakes per second (with the appliance's
//     certificate) to the host beside `openssl s_server` with the same
//     certificates and suite, also asking for the client's certificate: once
//     with s_server's own choice of key exchange group (X25519) and once with
//     the agent's (its certificate's curve, secp521r1).
// With ZYN_BENCH_BRIEF (the test suite's run) the workloads shrink a
// hundredfold.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <regex>

#include <benchmark/benchmark.h>

#include "AgentHost.h"
#include "LoopbackBench.h"
#include "ZynTest/Latch.h"

namespace
{
using namespace AgentBench;
typedef LoopbackBench::Clock Clock;

Host& GetHost()
{
    static Host host;
    return host;
}

// A program started in the background, stopped with SIGTERM.
class Background
{
public:
    explicit Background(const std::vector<std::string>& argv)
    {
        m_pid = ::fork();
        if (m_pid == 0)
        {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<std::string> args(argv);
            std::vector<char*> pointers = ZynTest::Detail::ArgumentPointers(args);
            ::execvp(pointers[0], pointers.data());
            ::_exit(127);
        }
    }
    ~Background()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid;
};

// One request in flight on a session: the next "agent_ping" is sent from
// the reply callback of the last.
struct Chain
{
    boost::shared_ptr<YSession> session;
    int left = 0;
    unsigned int challenge = 0;
    std::vector<double> latencies;
    Clock::time_point sent;
    ZynTest::Latch* latch = nullptr;
    std::atomic<int>* failures = nullptr;

    void Next()
    {
        if (left-- == 0)
        {
            latch->CountDown();
            return;
        }
        YCommand::Ptr request = YCommand::CreateRequest("agent_ping");
        Zyn::JSON::YObject params;
        params.Set<unsigned int>("challenge", ++challenge);
        request->Set<Zyn::JSON::YObject>("params", std::move(params));
        sent = Clock::now();
        session->ProcessRequestAsync(request, [this](YSession*, YCommand::Ptr reply,
                                                     const Zyn::Exception::YError& error) {
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            if (error.GetCcode() != 0 ||
                reply->Get<Zyn::JSON::YObject>("result", 15).GetOpt<unsigned int>("response", 0) !=
                    challenge + 1)
            {
                // The first failure says what it was.
                if (failures->fetch_add(1) == 0)
                    std::fprintf(stderr, "agent_ping failed: %u %s\n", error.GetCcode(),
                                 std::string(error.GetInfo()).c_str());
            }
            Next();
        });
    }
};

// Sessions and requests in flight on each.
void LoadArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1, 1})->Args({32, 8})->Iterations(1)->UseRealTime()->Unit(
        benchmark::kMillisecond);
}

void MeasurePings(benchmark::State& state, const std::function<boost::shared_ptr<YSession>()>& open)
{
    const int sessions = static_cast<int>(state.range(0));
    const int inFlight = static_cast<int>(state.range(1));
    const int rounds = std::max(1, LoopbackBench::Workload(40000) / (sessions * inFlight));
    std::atomic<int> failures(0);
    std::vector<boost::shared_ptr<YSession>> opened;
    std::vector<Chain> chains(sessions * inFlight);
    for (int s = 0; s < sessions; ++s)
    {
        opened.push_back(open());
        for (int i = 0; i < inFlight; ++i)
        {
            Chain& chain = chains[s * inFlight + i];
            chain.session = opened.back();
            chain.failures = &failures;
            chain.challenge = static_cast<unsigned int>(i) << 24;
        }
    }
    LoopbackBench::MeasureRoundTrips(state, chains, rounds);
    for (const boost::shared_ptr<YSession>& session : opened)
        session->Release();
    if (failures.load() != 0)
        state.SkipWithError("a ping went unanswered or wrong");
}

// The host, with the COMMAND_MANAGER log type off (0) or on (1).
void BM_AgentPing(benchmark::State& state, bool commandManagerLog)
{
    Host& host = GetHost();
    const boost::shared_ptr<YSession> control = Ready(host);
    Zyn::JSON::YObject mask;
    mask.Set<Zyn::YString>("mask", commandManagerLog ? "COMMAND_MANAGER" : "");
    Call(*control, "agent_tool_flag_set", mask);
    MeasurePings(state, [&host]() { return Ready(host); });
    Call(*control, "agent_tool_flag_clear");
    control->Release();
}

void BM_AgentPingLogOff(benchmark::State& state)
{
    BM_AgentPing(state, false);
}
BENCHMARK(BM_AgentPingLogOff)->Apply(LoadArgs);

void BM_AgentPingCommandManagerLog(benchmark::State& state)
{
    BM_AgentPing(state, true);
}
BENCHMARK(BM_AgentPingCommandManagerLog)->Apply(LoadArgs);

// The bare session layer: a listener with the agent's certificate and suite
// whose sessions answer each ping at once.
YCommand::Ptr AnswerPing(YSession*, const YCommand::Ptr& request)
{
    YCommand::Ptr reply = YCommand::CreateReply(request, true);
    const unsigned int challenge =
        request->Get<Zyn::JSON::YObject>("params", 15).Get<unsigned int>("challenge", 15);
    reply->SetReplyResult<unsigned int>("response", challenge + 1U);
    return reply;
}

class BareServer
{
public:
    explicit BareServer(const Host& host)
    {
        boost::shared_ptr<Zyn::IO::YSslContext> context =
            boost::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12_SERVER);
        context->SetCertificate(Bytes(ReadText(host.CertPath())), false);
        context->SetPrivateKey(Bytes(ReadText(host.KeyPath())), "");
        context->SetCipherList(kSuite);
        context->SetVerifyMode(Zyn::IO::YSslContext::VERIFY_PEER_NONE,
                               Zyn::IO::YSslContext::NO_PEER_CERT_FAIL,
                               Zyn::IO::YSslContext::REQUEST_CERT_ONCE);
        m_listener = GetClient().service.MakeIo<Zyn::IO::YSslIo>(context);
        m_port = ZynTest::FreePort();
        m_listener->Listen("127.0.0.1:" + std::to_string(m_port));
        AcceptNext();
    }
    ~BareServer()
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
                const boost::shared_ptr<YSession> session =
                    boost::make_shared<YSession>(&AnswerPing, Zyn::Thread::GetGlobalTaskManager());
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
    unsigned short m_port = 0;
    std::mutex m_mutex;
    std::vector<boost::shared_ptr<YSession>> m_sessions;
};

void BM_BareSessionPing(benchmark::State& state)
{
    BareServer server(GetHost());
    MeasurePings(state, [&server]() { return Connect(server.Port()); });
}
BENCHMARK(BM_BareSessionPing)->Apply(LoadArgs);

// A Python asyncio server over ssl that answers each ping at once, its
// frames read and made with the appliance stand-in's codec.
const char* const s_asyncio = R"(
import asyncio, ssl, sys
sys.path.insert(0, r")" ZYN_APPLIANCE_DIR R"(")
from standin.frame import encode_frame, read_frame
port, cert, key, suite = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.maximum_version = ssl.TLSVersion.TLSv1_2
context.set_ciphers(suite)
async def handle(r, w):
    try:
        while True:
            cmd, blobs = await read_frame(r)
            reply = {"command_type": "reply", "command_id": cmd["command_id"], "method": cmd["method"],
                     "flags": 0, "error": [], "session_id": cmd.get("session_id", ""),
                     "result": {"response": cmd["params"]["challenge"] + 1}}
            w.write(encode_frame(reply, []))
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    w.close()
async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", port, ssl=context)
    async with server:
        await server.serve_forever()
asyncio.run(main())
)";

void BM_PythonAsyncioPing(benchmark::State& state)
{
    Host& host = GetHost();
    const unsigned short port = ZynTest::FreePort();
    Background server({ZynTest::PythonProgram(), "-c", s_asyncio, std::to_string(port),
                       host.CertPath(), host.KeyPath(), kSuite});
    if (!WaitForPort(port))
    {
        state.SkipWithError("the asyncio server did not listen");
        return;
    }
    MeasurePings(state, [port]() { return Connect(port); });
}
BENCHMARK(BM_PythonAsyncioPing)->Apply(LoadArgs);

// Handshakes per second of `openssl s_time -new` against the port.
double Handshakes(const Host& host, unsigned short port, int seconds)
{
    const Clock::time_point start = Clock::now();
    const ZynTest::ProgramResult run =
        ZynTest::RunProgram({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port),
                             "-new", "-time", std::to_string(seconds), "-cipher", kSuite, "-cert",
                             host.ApplianceCertPath(), "-key", host.ApplianceKeyPath()});
    const double real = std::chrono::duration<double>(Clock::now() - start).count();
    // s_time gives whole real seconds: the count over this run's own time.
    std::smatch match;
    if (!std::regex_search(run.output, match, std::regex("([0-9]+) connections in [0-9.]+ real")))
    {
        return 0;
    }
    return std::stod(match[1]) / real;
}

void BM_Handshakes(benchmark::State& state)
{
    Host& host = GetHost();
    const int seconds = std::getenv("ZYN_BENCH_BRIEF") != nullptr ? 1 : 5;
    // It asks for the client's certificate, as the agent does. The first
    // picks the key exchange group from the client's list (X25519); the
    // second, like the agent, prefers the curve of its certificate
    // (secp521r1) and then the other common curves.
    const std::vector<std::string> common{
        "openssl", "s_server",      "-quiet", "-tls1_2",      "-verify", "1",
        "-cert",   host.CertPath(), "-key",   host.KeyPath(), "-cipher", kSuite};
    // A port found free can be taken before s_server binds it (tests run
    // side by side): then both start again on new ports, three times at most.
    unsigned short port = 0;
    unsigned short samePort = 0;
    std::unique_ptr<Background> server;
    std::unique_ptr<Background> sameGroups;
    for (int attempt = 0;; ++attempt)
    {
        port = ZynTest::FreePort();
        do
            samePort = ZynTest::FreePort();
        while (samePort == port);
        std::vector<std::string> first(common);
        first.insert(first.end(), {"-accept", std::to_string(port)});
        server = std::make_unique<Background>(first);
        std::vector<std::string> second(common);
        second.insert(second.end(), {"-accept", std::to_string(samePort), "-groups",
                                     "secp521r1:secp384r1:prime256v1", "-serverpref"});
        sameGroups = std::make_unique<Background>(second);
        if (WaitForPort(port) && WaitForPort(samePort))
            break;
        if (attempt == 2)
        {
            state.SkipWithError("s_server did not listen");
            return;
        }
    }
    double agent = 0;
    double reference = 0;
    double sameReference = 0;
    for (auto _ : state)
    {
        agent = Handshakes(host, host.Port(), seconds);
        reference = Handshakes(host, port, seconds);
        sameReference = Handshakes(host, samePort, seconds);
    }
    state.counters["agent_handshakes_per_s"] = agent;
    state.counters["s_server_handshakes_per_s"] = reference;
    state.counters["ratio"] = reference > 0 ? agent / reference : 0;
    state.counters["s_server_agent_groups_handshakes_per_s"] = sameReference;
    state.counters["ratio_agent_groups"] = sameReference > 0 ? agent / sameReference : 0;
}
BENCHMARK(BM_Handshakes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
