// Faults around the command service: a listener restart onto a port another
// process holds, mutated frames and unfinished handshakes from the appliance
// stand-in, before and after authentication, which close only their own
// connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "ZynTest/FreePort.h"

namespace
{
using namespace ServiceTest;

// A process that listens on 0.0.0.0 with a port of the system's choice until
// it is told to stop.
class PortHolder
{
public:
    PortHolder()
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execl(ZynTest::PythonProgram(), ZynTest::PythonProgram(), "-c",
                    "import socket, sys\n"
                    "s = socket.socket(); s.bind(('0.0.0.0', 0)); s.listen(1)\n"
                    "print(s.getsockname()[1], flush=True)\n"
                    "sys.stdin.read()\n",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_stdin = toChild[1];
        char c = 0;
        while (::read(fromChild[0], &c, 1) == 1 && c != '\n')
            m_port.push_back(c);
        ::close(fromChild[0]);
    }
    ~PortHolder() { Release(); }
    void Release()
    {
        if (m_pid <= 0)
            return;
        ::close(m_stdin);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
    }
    const std::string& Port() const { return m_port; }

private:
    pid_t m_pid = 0;
    int m_stdin = -1;
    std::string m_port;
};

Zyn::JSON::YObject Cipher(const std::string& name)
{
    Zyn::JSON::YObject object;
    object.Set<Zyn::YString>("cipher", name);
    return object;
}

class FaultTest : public ServiceFixture
{
protected:
    void SetUp() override
    {
        m_interval = YServiceCommandManager::SetCleanupIntervalForTesting(
            Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 200));
        ServiceFixture::SetUp();
    }
    void TearDown() override
    {
        ServiceFixture::TearDown();
        YServiceCommandManager::SetCleanupIntervalForTesting(m_interval);
    }
    Zyn::Time::YDuration m_interval;
};
} // namespace

TEST_F(FaultTest, ARestartOntoAHeldPortAnswersTheErrorAndTheAgentListensAgainOnceItIsFree)
{
    const boost::shared_ptr<YSession> session = PairedSession();
    PortHolder holder;
    ASSERT_FALSE(holder.Port().empty());
    Configure("configuration", "port", holder.Port());
    const Outcome set = Call(*session, "encryption_cipher_set", Cipher("ECDHE_AES256"), 1);
    EXPECT_NE(set.code, 0u);
    // The transport's EADDRINUSE.
    EXPECT_EQ(set.code, 93u) << set.info;
    EXPECT_EQ(set.result.GetOpt<unsigned long long>("error_code_firmware", 0), 1u);
    EXPECT_FALSE(m_service->IsListening());
    // The open session goes on, on the cipher set back.
    const Outcome cipher = Call(*session, "encryption_cipher_get", Zyn::JSON::YObject(), 2);
    EXPECT_NE(cipher.json.find("\"ECDHE_AES128\""), std::string::npos) << cipher.json;

    holder.Release();
    ASSERT_TRUE(IoTest::Eventually([&]() { return m_service->IsListening(); }, 20000));
    EXPECT_EQ(std::to_string(m_service->GetListeningPort()), holder.Port());
    Configure("configuration", "port", "0");
    const boost::shared_ptr<YSession> again = ReadyTwoWay(m_pairing);
    EXPECT_EQ(Call(*again, "encryption_cipher_get", Zyn::JSON::YObject(), 1).code, 0u);
}

TEST_F(FaultTest, WhileThePortStaysTakenTheCleanupPassStillPurgesClosedRecords)
{
    Configure("configuration", "reconnectTimeout", "1s");
    const boost::shared_ptr<YSession> session = Ready();
    EXPECT_EQ(m_service->GetReconnectManager().GetRecordCount(), 1u);
    PortHolder holder;
    ASSERT_FALSE(holder.Port().empty());
    Configure("configuration", "port", holder.Port());
    EXPECT_NE(ZynTest::CatchYError([&]() {
                  m_service->RestartListener(Corvane::Encryption::ECDHE_AES256);
              }).code,
              0u);
    EXPECT_FALSE(m_service->IsListening());
    session->Release();
    // Every pass fails to listen again, and still drops the record.
    EXPECT_TRUE(IoTest::Eventually(
        [&]() { return m_service->GetReconnectManager().GetRecordCount() == 0; }, 20000));
    EXPECT_FALSE(m_service->IsListening());
    holder.Release();
    EXPECT_TRUE(IoTest::Eventually([&]() { return m_service->IsListening(); }, 20000));
    Configure("configuration", "port", "0");
    Unconfigure("configuration", "reconnectTimeout");
}

TEST_F(FaultTest, MutatedFramesAndUnfinishedHandshakesCloseOnlyTheirOwnConnections)
{
    const boost::shared_ptr<YSession> witness = PairedSession();
    const std::string port = std::to_string(m_service->GetListeningPort());
    // Mutations of a valid frame and handshakes left unfinished, from the
    // stand-in's misbehaving peer, half before and half after authentication.
    const std::string script = R"PY(
import os, random, socket, ssl, sys, time
sys.path.insert(0, r")PY" ZYN_APPLIANCE_DIR R"PY(")
from standin import client, commands, certs, frame
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
appliance = certs.Identity.load(cert, key)
rng = random.Random(7)
good = frame.encode_frame({"command_type": "request", "command_id": "1", "method": "agent_ping",
                           "flags": 0, "params": {"challenge": 1}, "session_id": ""}, [])
def call(sock, method, params):
    sock.sendall(frame.encode_frame({"command_type": "request", "command_id": "1", "method": method,
                                     "flags": 0, "params": params, "session_id": ""}, []))
    def read(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data
    return frame.read_frame_from(read)[0]
for i in range(200):
    context = client.tls_context(appliance.cert_path, appliance.key_path)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    if i % 10 == 0:
        raw.sendall(b"\x16\x03\x01\x00")
        raw.close()
        continue
    sock = context.wrap_socket(raw)
    if i % 2 == 1:
        challenge = call(sock, "agent_auth_identify", {"certificate": appliance.cert_pem.decode()})
        answer = certs.answer_challenge(appliance.key, challenge["result"]["challenge"])
        verified = call(sock, "agent_auth_verify", {"challenge_response": answer})
        assert verified["result"]["auth_success"] is True
    data = bytearray(good)
    for _ in range(rng.randint(1, 4)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    try:
        sock.sendall(bytes(data))
        sock.settimeout(0.3)
        sock.recv(65536)
    except (OSError, ssl.SSLError):
        pass
    sock.close()
print("done", flush=True)
)PY";
    const ZynTest::ProgramResult run =
        ZynTest::RunProgram({ZynTest::PythonProgram(), "-c", script, port,
                             Appliance::Get().certPath, Appliance::Get().keyPath});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    // The witness and new sessions still work.
    EXPECT_EQ(Call(*witness, "encryption_cipher_get", Zyn::JSON::YObject(), 1).code, 0u);
    const boost::shared_ptr<YSession> later = Ready();
    EXPECT_EQ(Call(*later, "agent_version", Zyn::JSON::YObject(), 1).code, 0u);
    // Closed sessions leave at a pass.
    ASSERT_TRUE(IoTest::Eventually([&]() { return m_service->GetSessionCount() <= 3u; }, 20000))
        << m_service->GetSessionCount();
}

TEST_F(FaultTest, ManySessionsMixingCommandsAndReconnectionsThenAShutdownLoseNoReply)
{
    const boost::shared_ptr<YSession> first = PairedSession();
    const int sessions = 32;
    const int rounds = 24;
    std::atomic<int> lost(0);
    std::atomic<int> answered(0);
    std::atomic<int> unexpected(0);
    std::atomic<bool> stopping(false);
    std::atomic<int> finished(0);
    std::atomic<int> started(0);
    std::mutex connectMutex;
    std::mutex codesMutex;
    std::map<unsigned int, int> codes;
    std::vector<std::string> surprises;
    auto check = [&](const Outcome& outcome, std::initializer_list<unsigned int> allowed) {
        {
            std::lock_guard<std::mutex> lock(codesMutex);
            ++codes[outcome.code];
        }
        // A connection that the stopping agent closes may end without its
        // TLS closing alert, or with a reset when requests were still unread:
        // the client's read then fails (truncated or reset).
        const bool truncated =
            outcome.code == 111 && outcome.info.compare(0, 12, "Read failure") == 0;
        if (outcome.code == 144)
            ++lost;
        else if (outcome.code == 0 || outcome.code == 515 || outcome.code == 105 ||
                 (truncated && stopping.load()))
            ++answered;
        else
        {
            bool fine = false;
            for (unsigned int code : allowed)
                fine = fine || code == outcome.code;
            if (!fine)
            {
                ++unexpected;
                std::lock_guard<std::mutex> lock(codesMutex);
                surprises.push_back(std::to_string(outcome.code) + " " + outcome.info +
                                    (stopping.load() ? " (stopping)" : ""));
            }
        }
    };
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s)
        threads.emplace_back([&, s]() {
            boost::shared_ptr<YSession> session;
            std::string id;
            unsigned int commandId = 1;
            try
            {
                {
                    std::lock_guard<std::mutex> lock(connectMutex);
                    session = ReadyTwoWay(m_pairing);
                }
                id = session->GetSessionId();
                // The id the agent gave this connection: from a command's reply.
                YCommand::Ptr probe = YCommand::CreateRequest("agent_ping");
                Zyn::JSON::YObject challenge;
                challenge.Set<unsigned int>("challenge", 1);
                probe->Set<Zyn::JSON::YObject>("params", std::move(challenge));
                session->SetNextCommandId(commandId++);
                session->ProcessRequest(probe, IoTest::Ms(30000), YSession::ReplyCallback());
                id = probe->GetSessionId();
                ++started;
            }
            catch (const std::exception&)
            {
                ++started;
                ++unexpected;
                return;
            }
            for (int r = 0; r < rounds; ++r)
            {
                Zyn::JSON::YObject params;
                params.Set<unsigned int>("challenge", static_cast<unsigned int>(r));
                check(Call(*session, "agent_ping", params, commandId++), {});
                check(Call(*session, "job_list", Zyn::JSON::YObject(), commandId++), {});
                if (r % 6 == 3)
                {
                    Zyn::JSON::YObject job;
                    job.Set<Zyn::YString>("type", "listing");
                    job.Set<Zyn::YString>("client_id", "stress-" + std::to_string(s));
                    const Outcome created = Call(*session, "job_create", job, commandId++);
                    check(created, {});
                    if (created.code == 0)
                    {
                        Zyn::JSON::YObject destroy;
                        destroy.Set<Zyn::YString>(
                            "job_id", created.result.GetOpt<Zyn::YString>("job_id", ""));
                        check(Call(*session, "job_destroy", destroy, commandId++), {513});
                    }
                }
                if (r % 8 == 7)
                {
                    // A new connection carries the session on.
                    try
                    {
                        boost::shared_ptr<YSession> next;
                        {
                            std::lock_guard<std::mutex> lock(connectMutex);
                            if (!m_service)
                                break;
                            next = Connect(true, &m_pairing);
                        }
                        Zyn::JSON::YObject attach;
                        attach.Set<Zyn::YString>("reconnect_session_id", id);
                        attach.Set<unsigned int>("pid", 4242);
                        const Outcome attached = Call(*next, "reconnect_session_attach", attach);
                        // A connection made while the listener restarts may
                        // find the old one closing.
                        check(attached, {111});
                        if (attached.code != 0)
                            continue;
                        session->Release();
                        session = next;
                    }
                    catch (const std::exception&)
                    {
                    }
                }
            }
            ++finished;
        });
    // A cipher change and a refused second pairing among them, then the
    // shutdown while they run.
    ASSERT_TRUE(IoTest::Eventually([&]() { return started.load() == sessions; }, 60000));
    Zyn::JSON::YObject aes256;
    aes256.Set<Zyn::YString>("cipher", "ECDHE_AES256");
    check(Call(*first, "encryption_cipher_set", aes256, 10), {});
    const boost::shared_ptr<YSession> oneWay = Connect(true);
    Authenticate(*oneWay);
    EXPECT_EQ(Call(*oneWay, "agent_auth_request_cert").code, 517u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stopping = true;
    const int finishedBefore = finished.load();
    {
        // No new connection looks the port up while the service goes.
        std::lock_guard<std::mutex> lock(connectMutex);
        m_service.reset();
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(unexpected.load(), 0) << ::testing::PrintToString(surprises);
    EXPECT_GT(answered.load(), sessions);
    std::printf("%d of %d sessions had finished at the shutdown; %d replies\n", finishedBefore,
                sessions, answered.load());
    for (const auto& entry : codes)
        std::printf("code %u: %d\n", entry.first, entry.second);
}

TEST_F(FaultTest, FailedHandshakesDoNotPauseTheListener)
{
    // Twenty connections in a row that speak no TLS: each fails its
    // handshake alone; the listener takes the next connection at once (a
    // pause that grew with each failure would hold it for a second).
    const unsigned short port = m_service->GetListeningPort();
    // What a connection and its first call cost on this machine and build
    // before any failure (the faster of two): under ThreadSanitizer alone it
    // is a few hundred milliseconds.
    const auto ConnectAndPing = [this]() {
        const auto start = std::chrono::steady_clock::now();
        const boost::shared_ptr<YSession> session = Connect(true);
        Zyn::JSON::YObject params;
        params.Set<unsigned int>("challenge", 41);
        const Outcome ping = Call(*session, "agent_ping", params);
        // Answered (before authentication, with the refusal).
        EXPECT_EQ(ping.code, 517u) << ping.info;
        return std::chrono::steady_clock::now() - start;
    };
    const auto baseline = std::min(ConnectAndPing(), ConnectAndPing());
    for (int i = 0; i < 20; ++i)
    {
        const int fd = ZynTest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        const char text[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(::write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        char byte = 0;
        // Closed by the agent once the handshake has failed.
        while (::read(fd, &byte, 1) > 0)
        {
        }
        ::close(fd);
    }
    const auto took = ConnectAndPing();
    // The pauses of the fault add up to well over a second; 600 ms on top of
    // the measured cost leaves room for a busy machine.
    EXPECT_LT(took, baseline + std::chrono::milliseconds(600))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count()
        << " ms before the failures";
}

// The exchange restarts the listener from the pairing connection's own
// handler. Connections take the service's threads in turn, so a connection
// that closes before its handshake (the parameter: how many) moves the pairing
// one onto the listener's thread.
class PairingAfterClosedConnections : public FaultTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(PairingAfterClosedConnections, IsAnsweredWhicheverThreadItsConnectionRunsOn)
{
    for (int i = 0; i < GetParam(); ++i)
    {
        const int fd = ZynTest::ConnectLoopback(m_service->GetListeningPort());
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const boost::shared_ptr<YSession> first = Connect(true);
    Authenticate(*first);
    m_pairing = Pair(*first);
    ASSERT_TRUE(IoTest::Eventually([&]() { return m_service->IsListening(); }, 20000));
    const boost::shared_ptr<YSession> paired = ReadyTwoWay(m_pairing);
    EXPECT_EQ(Call(*paired, "encryption_cipher_get", Zyn::JSON::YObject(), 1).code, 0u);
}

INSTANTIATE_TEST_SUITE_P(ClosedFirst, PairingAfterClosedConnections, ::testing::Values(0, 1));
