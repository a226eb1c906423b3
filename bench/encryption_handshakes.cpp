// The agent's TLS terms under load: handshakes per second of a listener on
// the encryption manager's context beside `openssl s_server` serving the
// same certificate, key, suite and client-certificate demand, both driven by
// `openssl s_time` with the same client certificate in the same run; and the
// time of GenerateCertKeyPair beside `openssl req -x509 -newkey ec -pkeyopt
// ec_paramgen_curve:P-521` (whose figure includes starting the program:
// `openssl version` shows that share).
//
// The manager's basic set trusts "ca.crt" beside the running executable, so
// the program first copies itself into a private directory beside a CA of
// its own and runs from there.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "Corvane/Encryption/Encryption.h"
#include "Corvane/Encryption/YEncryptionManager.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/AcceptLoop.h"
#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using Zyn::IO::YIo;

const char* const s_besideCa = "CORVANE_BENCH_BESIDE_CA";
const char* const s_suite = "ECDHE-ECDSA-AES128-GCM-SHA256";
const Zyn::Time::YDuration s_timeout(Zyn::Time::PRECISION_SECOND, 10);

std::string Directory()
{
    return Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath();
}

std::string Seconds()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr ? "1" : "3";
}

void Openssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    if (ZynTest::RunProgram(args).exitStatus != 0)
        throw std::runtime_error("openssl " + args[1] + " failed");
}

// Waits for the client to close, then closes; the callback holds the
// connection's handle until then.
void Drain(const boost::shared_ptr<YIo>& io)
{
    io->ReadAsync(
        1,
        [io](boost::shared_ptr<YIo>, YIo::Heap&, unsigned long, const Zyn::Exception::YError&) {
            io->Close(true);
        },
        s_timeout);
}

// The agent's listener on the manager's context, and the client
// certificate (issued by the CA) that s_time presents.
struct Agent
{
    Agent()
        : config(Directory() + "/config")
        , manager(Zyn::File::YPath(Zyn::YString(config)), Corvane::Encryption::ECDHE_AES128, true)
    {
        // On the agent's curve: its context takes peer keys on that curve only.
        Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521", "-nodes",
                 "-subj", "/CN=client", "-keyout", Directory() + "/client.key", "-out",
                 Directory() + "/client.csr"});
        Openssl({"x509", "-req", "-in", Directory() + "/client.csr", "-CA", Directory() + "/ca.crt",
                 "-CAkey", Directory() + "/ca.key", "-CAcreateserial", "-days", "1", "-out",
                 Directory() + "/client.crt"});
        Zyn::Thread::InitializeTaskLayer();
        service.Initialize(2);
        boost::shared_ptr<Zyn::IO::YSslIo> transport =
            service.MakeInternalIo<Zyn::IO::YSslIo>(manager.CreateContext());
        listener = boost::make_shared<YIo>(&service, transport);
        listener->Listen("127.0.0.1:0");
        port = transport->GetAcceptor().local_endpoint().port();
        ZynTest::AcceptEach(listener, &Drain, s_timeout);
    }
    ~Agent()
    {
        listener->Close(true);
        listener.reset();
        service.Deinitialize();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    std::string config;
    Corvane::Encryption::YEncryptionManager manager;
    Zyn::IO::YService service;
    boost::shared_ptr<YIo> listener;
    unsigned short port = 0;
};

Agent& GetAgent()
{
    static Agent* agent = new Agent();
    return *agent;
}

// s_time's connections per second against the port: new sessions
// ("-new") or the first session resumed each time ("-reuse").
double STime(unsigned short port, const char* mode)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), mode, "-tls1_2",
         "-cipher", s_suite, "-cert", Directory() + "/client.crt", "-key",
         Directory() + "/client.key", "-time", Seconds()});
    // "N connections in T real seconds, ..."
    const std::string::size_type at = result.output.find(" real seconds");
    if (at == std::string::npos)
        return 0;
    const std::string::size_type line = result.output.rfind('\n', at);
    std::istringstream figures(result.output.substr(line + 1, at - line - 1));
    double connections = 0, seconds = 0;
    std::string word;
    figures >> connections >> word >> word >> seconds;
    return seconds > 0 ? connections / seconds : 0;
}

// Whether something accepts TCP connections on the port within 10 s.
bool WaitForListener(unsigned short port)
{
    return ZynTest::WaitForLoopbackListener(port, 1000, std::chrono::milliseconds(10));
}

const char* const s_modes[] = {"-new", "-reuse"};

void BM_AgentListenerHandshakes(benchmark::State& state)
{
    Agent& agent = GetAgent();
    const char* const mode = s_modes[state.range(0)];
    for (auto _ : state)
        state.counters["handshakes_per_s"] = STime(agent.port, mode);
}
BENCHMARK(BM_AgentListenerHandshakes)
    ->ArgName("new0_reuse1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_OpensslServerHandshakes(benchmark::State& state)
{
    const char* const mode = s_modes[state.range(0)];
    Agent& agent = GetAgent();
    const unsigned short port = ZynTest::FreePort();
    ZynTest::BackgroundProgram server(
        {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1_2",
         "-cipher", s_suite, "-groups", "P-521", "-cert", agent.config + "/noauth_ecdsa.crt",
         "-key", agent.config + "/noauth_ecdsa.key", "-Verify", "1", "-verify_quiet", "-CAfile",
         Directory() + "/ca.crt"});
    if (!WaitForListener(port))
    {
        state.SkipWithError("s_server did not start");
        return;
    }
    for (auto _ : state)
        state.counters["handshakes_per_s"] = STime(port, mode);
}
BENCHMARK(BM_OpensslServerHandshakes)
    ->ArgName("new0_reuse1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GenerateCertKeyPair(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Corvane::Encryption::GenerateCertKeyPair(true));
}
BENCHMARK(BM_GenerateCertKeyPair)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_OpensslReqP521(benchmark::State& state)
{
    const std::string out = Directory() + "/req";
    for (auto _ : state)
        Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521", "-nodes",
                 "-subj", "/C=US/O=Tarvik Networks, Inc.", "-days", "1", "-keyout", out + ".key",
                 "-out", out + ".crt"});
}
BENCHMARK(BM_OpensslReqP521)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_OpensslStartOnly(benchmark::State& state)
{
    for (auto _ : state)
        Openssl({"version"});
}
BENCHMARK(BM_OpensslStartOnly)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Copies the program beside a new CA in a private directory, runs the copy
// with the same arguments and returns its status.
int RunBesideCa(char** argv)
{
    ZynTest::TempDir dir;
    const std::string copy = dir / "encryption_handshakes";
    if (ZynTest::RunProgram({"cp", Zyn::Environment::GetPathToSelf().AsUnixPath(), copy})
            .exitStatus != 0)
        return 1;
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=Bench CA", "-keyout", dir / "ca.key", "-out",
             dir / "ca.crt"});
    ::setenv(s_besideCa, "1", 1);
    std::vector<std::string> args{copy};
    for (char** arg = argv + 1; *arg != nullptr; ++arg)
        args.push_back(*arg);
    std::vector<char*> raw = ZynTest::Detail::ArgumentPointers(args);
    pid_t pid = 0;
    if (posix_spawn(&pid, copy.c_str(), nullptr, nullptr, raw.data(), environ) != 0)
        return 1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace

int main(int argc, char** argv)
{
    if (std::getenv(s_besideCa) == nullptr)
        return RunBesideCa(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
