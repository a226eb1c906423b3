// Faults around the command service: a listener restart onto a port another
// process holds, and mutated frames and unfinished handshakes from the
// appliance stand-in, before and after authentication, which close only
// their own connections.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ServiceTestSupport.h"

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
