#pragma once

// What the agent benchmarks share: the built host (Tollimer with its
// libraries) started in a private directory set beside a test authority of
// its own, on a free loopback port with TLS (ECDHE-ECDSA-AES128-GCM-SHA256,
// its own ECDSA certificate), and libZyn client sessions that authenticate
// one-way as an appliance signed by that authority.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Zyn/Crypto/Base64.h"
#include "Zyn/Crypto/YRsaCipher.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/FreePort.h"
#include "ZynTest/RunProgram.h"

namespace AgentBench
{
using Zyn::IO::YCommand;
using Zyn::IO::YIo;
using Zyn::IO::YSession;
typedef Zyn::Memory::YHeap<unsigned char> Heap;

const char kSuite[] = "ECDHE-ECDSA-AES128-GCM-SHA256";

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline Heap Bytes(const std::string& text)
{
    Heap heap(text.size());
    if (!text.empty())
        heap.Copy(0, text.data(), text.size());
    return heap;
}

// The host in its own directory set, stopped with SIGTERM on destruction.
class Host
{
public:
    Host()
    {
        char name[] = "/tmp/zynagentbench.XXXXXX";
        if (::mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = name;
        const std::string bin =
            Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath() + "/../bin";
        Run({"mkdir", "-p", m_dir + "/agent", m_dir + "/ca"});
        if (DIR* entries = ::opendir(bin.c_str()))
        {
            while (const dirent* entry = ::readdir(entries))
            {
                const std::string name = entry->d_name;
                if (name == "Tollimer" ||
                    (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0))
                    Run({"cp", bin + "/" + name, m_dir + "/agent/"});
            }
            ::closedir(entries);
        }
        // The authority and the appliance's certificate, made by the
        // appliance stand-in.
        const std::string ca = m_dir + "/ca";
        Run({ZynTest::PythonProgram(), "-c",
             "import sys\nsys.path.insert(0, sys.argv[1])\nfrom standin import certs\n"
             "certs.make_standin_set(sys.argv[2])\n",
             ZYN_APPLIANCE_DIR, ca});
        Run({"cp", ca + "/ca.crt", m_dir + "/agent/"});
        m_applianceCert = ReadText(ca + "/appliance.crt");
        m_applianceKey = ReadText(ca + "/appliance.key");
        // In a mount namespace of its own with a tmpfs over /var/lib: the
        // self-upgrade's private directory stays off this machine.
        std::vector<std::string> argv{
            "unshare",
            "-m",
            "--propagation",
            "private",
            "--",
            "sh",
            "-c",
            "mount -t tmpfs -o size=1g,mode=0755 tmpfs /var/lib && exec \"$0\" \"$@\"",
            m_dir + "/agent/Tollimer"};
        for (const char* id : {"config", "log", "database", "temp", "resources", "parts"})
        {
            Run({"mkdir", "-p", m_dir + "/" + id});
            argv.push_back(std::string("-") + id + "=" + m_dir + "/" + id);
        }
        m_port = ZynTest::FreePort();
        std::ofstream(m_dir + "/config/config.ini")
            << "[configuration]\nport=" << m_port << "\ndebugOutput=CRITICAL\n";
        m_pid = ::fork();
        if (m_pid == 0)
        {
            // A benchmark that dies without its destructors takes the host
            // with it, so that no agent outlives the run holding its output.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            std::vector<char*> pointers = ZynTest::Detail::ArgumentPointers(argv);
            ::execvp(pointers[0], pointers.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadText(Path("log") + "/kvtrace.txt").find("Listening on ") == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the host did not listen");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Host()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        ZynTest::RunProgram({"rm", "-rf", m_dir});
    }

    unsigned short Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    std::string Path(const std::string& id) const { return m_dir + "/" + id; }
    const std::string& Dir() const { return m_dir; }
    // The agent's own TLS certificate and key, made at its first start.
    std::string CertPath() const { return Path("config") + "/noauth_ecdsa.crt"; }
    std::string KeyPath() const { return Path("config") + "/noauth_ecdsa.key"; }
    const std::string& ApplianceCert() const { return m_applianceCert; }
    std::string ApplianceCertPath() const { return m_dir + "/ca/appliance.crt"; }
    std::string ApplianceKeyPath() const { return m_dir + "/ca/appliance.key"; }
    const std::string& ApplianceKey() const { return m_applianceKey; }

    // A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
    long long StatusKb(const std::string& field) const
    {
        std::istringstream status(ReadText("/proc/" + std::to_string(m_pid) + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, field.size() + 1, field + ":") == 0)
                return std::stoll(line.substr(field.size() + 1));
        return 0;
    }
    // Starts the peak resident size afresh from the current one.
    void ResetPeak() const
    {
        std::ofstream("/proc/" + std::to_string(m_pid) + "/clear_refs") << "5";
    }

private:
    static void Run(const std::vector<std::string>& argv)
    {
        const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
        if (result.exitStatus != 0)
            throw std::runtime_error(argv[0] + " failed: " + result.output);
    }

    std::string m_dir;
    std::string m_applianceCert;
    std::string m_applianceKey;
    unsigned short m_port = 0;
    pid_t m_pid = -1;
};

// The client side: its I/O service and the task layer. Each of its four
// threads runs the connections given to it alone, as the agent's do: with
// one io_context shared by the four, every completion woke another thread,
// which cost every server measured the same client time per round trip.
struct Client
{
    Client()
    {
        Zyn::Thread::InitializeTaskLayer();
        service.Initialize(4, true);
    }
    Zyn::IO::YService service;
};

inline Client& GetClient()
{
    static Client* client = new Client();
    return *client;
}

const Zyn::Time::YDuration s_timeout(Zyn::Time::PRECISION_SECOND, 600);

// Sends one request and waits for its reply; raises its error.
inline YCommand::Ptr Call(YSession& session, const std::string& method,
                          const Zyn::JSON::YObject& params = Zyn::JSON::YObject())
{
    YCommand::Ptr request = YCommand::CreateRequest(method);
    request->Set<Zyn::JSON::YObject>("params", Zyn::JSON::YObject(params));
    session.ProcessRequest(request, s_timeout, YSession::ReplyCallback());
    return request;
}

inline Zyn::JSON::YObject Result(const YCommand::Ptr& reply)
{
    return reply->Get<Zyn::JSON::YObject>("result", 15);
}

// A TLS session to 127.0.0.1:port with the agent's suite; with an appliance
// certificate it presents it.
inline boost::shared_ptr<YSession> Connect(unsigned short port, const std::string& cert = "",
                                           const std::string& key = "")
{
    boost::shared_ptr<Zyn::IO::YSslContext> context =
        boost::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12_CLIENT);
    if (!cert.empty())
    {
        context->SetCertificate(Bytes(cert), false);
        context->SetPrivateKey(Bytes(key), "");
    }
    context->SetCipherList(kSuite);
    context->SetVerifyMode(Zyn::IO::YSslContext::VERIFY_PEER_NONE,
                           Zyn::IO::YSslContext::NO_PEER_CERT_FAIL,
                           Zyn::IO::YSslContext::REQUEST_CERT_ONCE);
    const boost::shared_ptr<YIo> io = GetClient().service.MakeIo<Zyn::IO::YSslIo>(context);
    std::promise<unsigned int> connected;
    io->ConnectAsync(
        "127.0.0.1:" + std::to_string(port),
        [&connected](boost::shared_ptr<YIo>, const Zyn::Exception::YError& error) {
            connected.set_value(error.GetCcode());
        },
        s_timeout);
    if (connected.get_future().get() != 0)
        throw std::runtime_error("connect failed");
    io->SetSocketOptions();
    const boost::shared_ptr<YSession> session = boost::make_shared<YSession>(
        YSession::RequestHandler(), Zyn::Thread::GetGlobalTaskManager());
    session->Allocate(io);
    return session;
}

// A session on the host, authenticated one-way and registered.
inline boost::shared_ptr<YSession> Ready(const Host& host)
{
    const boost::shared_ptr<YSession> session =
        Connect(host.Port(), host.ApplianceCert(), host.ApplianceKey());
    Zyn::JSON::YObject identify;
    identify.Set<Zyn::YString>("certificate", host.ApplianceCert());
    const YCommand::Ptr challenge = Call(*session, "agent_auth_identify", identify);
    const Zyn::Crypto::YRsaCipher cipher(Heap(), Bytes(host.ApplianceKey()));
    const Heap plain = cipher.DecryptPrivate(
        Zyn::Crypto::Base64DecodeData(Result(challenge).Get<Zyn::YString>("challenge", 15)));
    Zyn::JSON::YObject verify;
    verify.Set<Zyn::YString>("challenge_response", Zyn::Crypto::Base64EncodeData(plain));
    Call(*session, "agent_auth_verify", verify);
    Zyn::JSON::YObject pid;
    pid.Set<unsigned int>("pid", static_cast<unsigned int>(::getpid()));
    Call(*session, "reconnect_session_new", pid);
    return session;
}

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
// True once the port takes a TCP connection (up to 10 seconds).
inline bool WaitForPort(unsigned short port)
{
    return ZynTest::WaitForLoopbackListener(port, 500, std::chrono::milliseconds(20));
}

} // namespace AgentBench
