// The object lock manager: one LockObject plus UnlockObject of a free path
// while 10,000 other paths are held (ZEF_JOB off), beside the same insert and
// erase on a std::map of job paths under a std::mutex, the reference. Paths
// are three components deep (file-systems object, directory, entry), as a
// backup's objects below a file-system container would be.
//
// The job commands over TLS: the built agent host runs in a private
// directory (its own test authority and appliance certificate, made by the
// openssl tool), and one authenticated session sends "job_selections_get"
// and "job_list" (with 1 and 1,000 jobs held) round trips, each timed with
// its median and 99th percentile, beside "agent_ping" on the same session,
// the reference; and "job_create" plus "job_destroy" pairs per second beside
// the ping round trips per second.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "Corvane/Core/YObjectLockManager.h"
#include "Zyn/Crypto/Base64.h"
#include "Zyn/Crypto/YRsaCipher.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Thread/TaskLayer.h"
#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/Latch.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
const unsigned int kHeld = 10000;
const unsigned int kFree = 1024;

Backup::YJobPath MakePath(unsigned int n)
{
    Backup::YJobPath path;
    path.AppendComponent(Backup::YJobPath::Component("File Systems", "", 1814, 7));
    path.AppendComponent(Backup::YJobPath::Component("dir" + std::to_string(n % 97), "", 1538, 0));
    path.AppendComponent(Backup::YJobPath::Component("entry" + std::to_string(n), "", 1539, 0));
    return path;
}

// The held paths (even numbers) and the free ones locked in turn (odd).
struct Paths
{
    Paths()
    {
        for (unsigned int i = 0; i < kHeld; ++i)
            held.push_back(MakePath(2 * i));
        for (unsigned int i = 0; i < kFree; ++i)
            free.push_back(MakePath(2 * (i * 7 % kHeld) + 1));
    }
    std::vector<Backup::YJobPath> held;
    std::vector<Backup::YJobPath> free;
};

const Paths& GetPaths()
{
    static const Paths s_paths;
    return s_paths;
}

void BM_LockManagerLockUnlock(benchmark::State& state)
{
    const Paths& paths = GetPaths();
    // A logger is installed, as in the agent, with ZEF_JOB disabled: the
    // lock manager's log statements cost their enabled checks.
    ZynTest::ScopedRecordingLogger logger({});
    Zyn::Log::GetGlobalRegistrar().DisableMessage(0x2000023);
    YObjectLockManager manager;
    for (const Backup::YJobPath& path : paths.held)
        manager.LockObject(path, "j1");
    const Zyn::YString jobId = "j2";
    unsigned int i = 0;
    for (auto _ : state)
    {
        const Backup::YJobPath& path = paths.free[i++ % kFree];
        manager.LockObject(path, jobId);
        manager.UnlockObject(path, jobId);
    }
    for (const Backup::YJobPath& path : paths.held)
        manager.UnlockObject(path, "j1");
}

void BM_MutexMapInsertErase(benchmark::State& state)
{
    const Paths& paths = GetPaths();
    std::mutex mutex;
    std::map<Backup::YJobPath, Zyn::YString> table;
    for (const Backup::YJobPath& path : paths.held)
        table.emplace(path, "j1");
    const Zyn::YString jobId = "j2";
    unsigned int i = 0;
    for (auto _ : state)
    {
        const Backup::YJobPath& path = paths.free[i++ % kFree];
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!table.emplace(path, jobId).second)
                state.SkipWithError("path already held");
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = table.find(path);
            if (found == table.end() || found->second != jobId)
                state.SkipWithError("path not held");
            table.erase(found);
        }
    }
}

BENCHMARK(BM_LockManagerLockUnlock)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MutexMapInsertErase)->Repetitions(5)->ReportAggregatesOnly(true);

#ifdef ZYN_AGENT_HOST_DIR
typedef Zyn::Memory::YHeap<unsigned char> Heap;
typedef std::chrono::steady_clock Clock;

Heap Bytes(const std::string& text)
{
    Heap heap(text.size());
    if (!text.empty())
        heap.Copy(0, text.data(), text.size());
    return heap;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Run(const std::vector<std::string>& argv)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
    if (result.exitStatus != 0)
        throw std::runtime_error(argv[0] + " failed: " + result.output);
}

// The suite's brief run holds ten jobs instead of a thousand.
int Workload(int full)
{
    static const bool brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return brief ? std::max(1, full / 100) : full;
}

// The host with its libraries copied into a private directory beside a test
// authority of its own, listening on a free port; one authenticated TLS
// session to it.
class Agent
{
public:
    Agent()
    {
        const std::string agent = Path("agent");
        Run({"mkdir", "-p", agent, Path("config"), Path("log"), Path("database"), Path("temp"),
             Path("resources"), Path("parts")});
        Run({"cp", std::string(ZYN_AGENT_HOST_DIR) + "/Tollimer", agent});
        Run({"find", ZYN_AGENT_HOST_DIR, "-maxdepth", "1", "-name", "*.so", "-exec", "cp", "{}",
             agent, ";"});
        Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=Bench Authority", "-keyout", Path("ca.key"), "-out", agent + "/ca.crt"});
        Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
             "/CN=Bench Appliance/serialNumber=SIM0000077", "-keyout", Path("appliance.key"),
             "-out", Path("appliance.csr")});
        Run({"openssl", "x509", "-req", "-in", Path("appliance.csr"), "-CA", agent + "/ca.crt",
             "-CAkey", Path("ca.key"), "-CAcreateserial", "-CAserial", Path("ca.srl"), "-days", "2",
             "-out", Path("appliance.crt")});
        m_cert = ReadText(Path("appliance.crt"));
        m_key = ReadText(Path("appliance.key"));
        m_port = ZynTest::FreePort();
        std::ofstream(Path("config/config.ini"))
            << "[configuration]\nport=" << m_port << "\ndebugOutput=CRITICAL\n";
        std::vector<std::string> argv = {agent + "/Tollimer"};
        for (const char* name : {"config", "log", "database", "temp", "resources", "parts"})
            argv.push_back(std::string("-") + name + "=" + Path(name));
        m_host.reset(new ZynTest::BackgroundProgram(argv));
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
        while (ReadText(Path("log/kvtrace.txt")).find("Listening on ") == std::string::npos)
        {
            if (Clock::now() > deadline)
                throw std::runtime_error("the agent host did not listen");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Zyn::Thread::InitializeTaskLayer();
        m_client.Initialize(2);
        Connect();
    }

    Zyn::IO::YCommand::Ptr Call(const std::string& method, const std::string& paramsJson = "{}")
    {
        Zyn::IO::YCommand::Ptr request = Zyn::IO::YCommand::CreateRequest(method);
        request->Set<Zyn::JSON::YObject>("params", Zyn::JSON::YObject(Zyn::YString(paramsJson)));
        m_session->ProcessRequest(request, Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 60),
                                  Zyn::IO::YSession::ReplyCallback());
        return request;
    }

    // The session first, then the client's threads and tasks; the host is
    // killed and its directory removed last.
    ~Agent()
    {
        m_session->Release();
        m_session.reset();
        m_client.Deinitialize();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    // Made at the first use and stopped when the program ends.
    static Agent& Get()
    {
        static Agent agent;
        return agent;
    }

private:
    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    void Connect()
    {
        boost::shared_ptr<Zyn::IO::YSslContext> context =
            boost::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12_CLIENT);
        context->SetCertificate(Bytes(m_cert), false);
        context->SetPrivateKey(Bytes(m_key), "");
        context->SetCipherList("ECDHE-ECDSA-AES128-GCM-SHA256");
        context->SetVerifyMode(Zyn::IO::YSslContext::VERIFY_PEER_NONE,
                               Zyn::IO::YSslContext::NO_PEER_CERT_FAIL,
                               Zyn::IO::YSslContext::REQUEST_CERT_ONCE);
        const boost::shared_ptr<Zyn::IO::YIo> io = m_client.MakeIo<Zyn::IO::YSslIo>(context);
        std::promise<unsigned int> connected;
        io->ConnectAsync(
            "127.0.0.1:" + std::to_string(m_port),
            [&connected](boost::shared_ptr<Zyn::IO::YIo>, const Zyn::Exception::YError& error) {
                connected.set_value(error.GetCcode());
            },
            Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 30));
        if (connected.get_future().get() != 0)
            throw std::runtime_error("cannot connect to the agent host");
        io->SetSocketOptions();
        m_session = boost::make_shared<Zyn::IO::YSession>(Zyn::IO::YSession::RequestHandler(),
                                                          Zyn::Thread::GetGlobalTaskManager());
        m_session->Allocate(io);
        Zyn::IO::YCommand::Ptr identify = Zyn::IO::YCommand::CreateRequest("agent_auth_identify");
        identify->SetRequestParam<Zyn::YString>("certificate", m_cert);
        m_session->ProcessRequest(identify, Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 30),
                                  Zyn::IO::YSession::ReplyCallback());
        const Zyn::Crypto::YRsaCipher cipher(Heap(), Bytes(m_key));
        const Heap plain = cipher.DecryptPrivate(
            Zyn::Crypto::Base64DecodeData(identify->GetReplyResult<Zyn::YString>("challenge")));
        Call("agent_auth_verify", "{\"challenge_response\":\"" +
                                      std::string(Zyn::Crypto::Base64EncodeData(plain)) + "\"}");
        Call("reconnect_session_new", "{\"pid\":" + std::to_string(::getpid()) + "}");
    }

    ZynTest::TempDir m_dir;
    std::string m_cert;
    std::string m_key;
    unsigned short m_port = 0;
    std::unique_ptr<ZynTest::BackgroundProgram> m_host;
    Zyn::IO::YService m_client;
    boost::shared_ptr<Zyn::IO::YSession> m_session;
};

// Times each iteration's round trip of method; reports the median and 99th
// percentile latency and the round trips per second.
template <typename Send>
void TimeRoundTrips(benchmark::State& state, Send send)
{
    std::vector<double> latencies;
    for (auto _ : state)
    {
        const Clock::time_point start = Clock::now();
        send();
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = ZynTest::Percentile(latencies, 0.5);
    state.counters["p99_us"] = ZynTest::Percentile(latencies, 0.99);
    state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
}

// Job ids held for the "job_list" benchmarks (restore jobs: nothing to begin).
std::vector<std::string>& HeldJobs()
{
    static std::vector<std::string> jobs;
    return jobs;
}

std::string CreateRestoreJob(Agent& agent)
{
    const Zyn::IO::YCommand::Ptr created =
        agent.Call("job_create", R"({"type":"restore","client_id":"bench"})");
    return created->GetReplyResult<Zyn::YString>("job_id");
}

void HoldJobs(Agent& agent, std::size_t count)
{
    std::vector<std::string>& jobs = HeldJobs();
    while (jobs.size() < count)
        jobs.push_back(CreateRestoreJob(agent));
    while (jobs.size() > count)
    {
        agent.Call("job_destroy", "{\"job_id\":\"" + jobs.back() + "\"}");
        jobs.pop_back();
    }
}

void BM_AgentPing(benchmark::State& state)
{
    Agent& agent = Agent::Get();
    TimeRoundTrips(state, [&agent]() {
        const Zyn::IO::YCommand::Ptr reply = agent.Call("agent_ping", R"({"challenge":41})");
        if (reply->GetReplyResult<unsigned int>("response") != 42)
            throw std::runtime_error("wrong ping answer");
    });
}

void BM_JobSelectionsGet(benchmark::State& state)
{
    Agent& agent = Agent::Get();
    HoldJobs(agent, 1);
    const std::string params = "{\"job_id\":\"" + HeldJobs().front() + "\"}";
    TimeRoundTrips(state, [&agent, &params]() { agent.Call("job_selections_get", params); });
}

void BM_JobList(benchmark::State& state)
{
    Agent& agent = Agent::Get();
    HoldJobs(agent, static_cast<std::size_t>(Workload(static_cast<int>(state.range(0)))));
    std::size_t listed = 0;
    TimeRoundTrips(state, [&agent, &listed]() {
        // Counted in place: a copy of the result would be timed too.
        const Zyn::IO::YCommand::Ptr reply = agent.Call("job_list");
        listed =
            reply->FindOpt("result")->AsObject().FindOpt("jobs")->AsObject().GetMembers().size();
    });
    // The held jobs and the automatic listing job once the agent made it.
    state.counters["jobs"] = static_cast<double>(listed);
}

void BM_JobCreateDestroy(benchmark::State& state)
{
    Agent& agent = Agent::Get();
    HoldJobs(agent, 0);
    TimeRoundTrips(state, [&agent]() {
        const std::string id = CreateRestoreJob(agent);
        agent.Call("job_destroy", "{\"job_id\":\"" + id + "\"}");
    });
}

// Each round-trip benchmark runs after a ping run of the same length, so the
// reference is measured on the same session at nearly the same moment.
BENCHMARK(BM_AgentPing)
    ->Name("BM_AgentPing/before_selections")
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_JobSelectionsGet)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_AgentPing)
    ->Name("BM_AgentPing/before_list")
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_JobList)->Arg(1)->Arg(1000)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_AgentPing)
    ->Name("BM_AgentPing/before_create_destroy")
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_JobCreateDestroy)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
#endif
} // namespace
