// The agent side of the session tests: authenticated sessions on a listener,
// with a next stage that only says what reached it. The tests copy this
// program into a private directory beside a "ca.crt" of their own (the basic
// loader reads "ca.crt" beside the running executable). Its log (CRITICAL
// and ZYN_EXC lines) goes to "kvtrace.txt" in its directory.
//
//   AuthAgent <cipher> [trustedQovList]
//
// It prints "PORT <port>" once it listens on 127.0.0.1 (TLS unless the
// cipher is NONE, on the encryption manager's context) and runs until its
// standard input ends. A pairing restarts the listener on the same port. The
// line "reset" on standard input ends every session, removes the paired
// files, makes a new encryption manager with the first cipher and listens
// again, printing "PORT <port>".
//
// The next stage answers every request it is given with {"handed_on": true}
// and, for "test_decrypt", also "plain": DecryptString of params.encrypted,
// and for "test_pid", "pid": the client process id it then sets from
// params.pid.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Corvane/Core/YAuthConnectionSession.h"
#include "Corvane/Encryption/YEncryptionManager.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/AcceptLoop.h"

namespace
{
using Zyn::IO::YCommand;
using Zyn::IO::YIo;

const Zyn::Time::YDuration s_timeout(Zyn::Time::PRECISION_SECOND, 0);

class FileLogger : public Zyn::Log::YLogBase
{
public:
    explicit FileLogger(const std::string& path)
        : YLogBase([this]() { return new Zyn::Log::YLogCtx(this); })
        , m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600))
    {
    }
    ~FileLogger() override { ::close(m_fd); }

    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        const std::string line = Zyn::YString(ctx) + "\n";
        ctx.Reset();
        const Zyn::Thread::YMutex::YLock lock = GetMutex().Lock();
        if (::write(m_fd, line.data(), line.size()) < 0)
            std::cerr << "log write failed\n";
    }

private:
    int m_fd;
};

YCommand::Ptr NextStage(Zyn::IO::YSession* session, const YCommand::Ptr& request)
{
    const YCommand::Ptr reply = YCommand::CreateReply(request, true);
    reply->SetReplyResult<bool>("handed_on", true);
    auto* const auth = dynamic_cast<YAuthConnectionSession*>(session);
    if (request->GetMethod() == "test_decrypt")
        reply->SetReplyResult<Zyn::YString>(
            "plain",
            auth->DecryptString(request->GetRequestParam<Zyn::JSON::YObject>("encrypted")));
    if (request->GetMethod() == "test_pid")
    {
        reply->SetReplyResult<unsigned int>("pid", auth->GetClientPid());
        auth->SetClientPid(request->GetRequestParam<unsigned int>("pid"));
    }
    return reply;
}

class Host : public IAuthSessionHost
{
public:
    Host(const std::string& directory, Corvane::Encryption::Cipher cipher,
         std::set<Zyn::YString> trusted)
        : m_directory(directory)
        , m_cipher(cipher)
        , m_manager(new Corvane::Encryption::YEncryptionManager(ConfigPath(), cipher, true))
        , m_trusted(std::move(trusted))
    {
        m_service.Initialize(2);
    }

    ~Host() { Stop(); }

    Corvane::Encryption::YEncryptionManager& GetEncryptionManager() override { return *m_manager; }

    void RestartListener(Corvane::Encryption::Cipher cipher) override
    {
        m_manager->SetCipher(cipher);
        Listen();
    }

    // Back to an unpaired agent with no session.
    unsigned short Reset()
    {
        Stop();
        for (const char* name : {"/config/agent.crt", "/config/agent.key", "/config/qov.crt"})
            ::unlink((m_directory + name).c_str());
        m_manager.reset(new Corvane::Encryption::YEncryptionManager(ConfigPath(), m_cipher, true));
        return Listen();
    }

    // Listens (again) on the same port; the port.
    unsigned short Listen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_listener)
            m_listener->Close(true);
        const std::string address = "127.0.0.1:" + std::to_string(m_port);
        const boost::shared_ptr<Zyn::IO::YSslContext> context = m_manager->CreateContext();
        // The closed listener leaves on the service's closer: until it has,
        // the port may still be taken.
        for (int attempt = 0;; ++attempt)
        {
            try
            {
                if (context)
                {
                    boost::shared_ptr<Zyn::IO::YSslIo> transport =
                        m_service.MakeInternalIo<Zyn::IO::YSslIo>(context);
                    m_listener = boost::make_shared<YIo>(&m_service, transport);
                    m_listener->Listen(address);
                    m_port = transport->GetAcceptor().local_endpoint().port();
                }
                else
                {
                    boost::shared_ptr<Zyn::IO::YTcpIo> transport =
                        m_service.MakeInternalIo<Zyn::IO::YTcpIo>();
                    m_listener = boost::make_shared<YIo>(&m_service, transport);
                    m_listener->Listen(address);
                    m_port = transport->GetAcceptor().local_endpoint().port();
                }
                break;
            }
            catch (const Zyn::Exception::YError&)
            {
                if (attempt == 500)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ZynTest::AcceptEach(
            m_listener, [this](const boost::shared_ptr<YIo>& io) { Serve(io); }, s_timeout);
        return m_port;
    }

private:
    Zyn::File::YPath ConfigPath() const
    {
        return Zyn::File::YPath(Zyn::YString(m_directory + "/config"));
    }

    void Stop()
    {
        std::vector<boost::shared_ptr<YAuthConnectionSession>> sessions;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_listener)
                m_listener->Close(true);
            m_listener.reset();
            sessions.swap(m_sessions);
        }
        for (const boost::shared_ptr<YAuthConnectionSession>& session : sessions)
            session->Release();
    }

    void Serve(const boost::shared_ptr<YIo>& io)
    {
        const boost::shared_ptr<YAuthConnectionSession> session =
            boost::make_shared<YAuthConnectionSession>(this, &NextStage, m_trusted);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions.push_back(session);
        }
        try
        {
            session->Allocate(io);
        }
        catch (const Zyn::Exception::YError& error)
        {
            std::cerr << "Allocate failed: " << error.GetSummary() << std::endl;
        }
    }

    const std::string m_directory;
    const Corvane::Encryption::Cipher m_cipher;
    std::unique_ptr<Corvane::Encryption::YEncryptionManager> m_manager;
    const std::set<Zyn::YString> m_trusted;
    Zyn::IO::YService m_service;
    std::mutex m_mutex;
    boost::shared_ptr<YIo> m_listener;
    unsigned short m_port = 0;
    std::vector<boost::shared_ptr<YAuthConnectionSession>> m_sessions;
};
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: AuthAgent NONE|ECDHE_AES128|ECDHE_AES256 [trustedQovList]\n";
        return 2;
    }
    const std::string directory = Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath();
    Zyn::Log::InstallGlobalLogger(std::make_unique<FileLogger>(directory + "/kvtrace.txt"));
    Zyn::Log::GetGlobalRegistrar().EnableMessage(510);
    Zyn::Log::GetGlobalRegistrar().EnableMessage(15);
    Zyn::Thread::InitializeTaskLayer();
    int status = 0;
    try
    {
        Host host(
            directory, Zyn::Util::FromString<Corvane::Encryption::Cipher>(Zyn::YString(argv[1])),
            YAuthConnectionSession::ParseTrustedQovList(Zyn::YString(argc > 2 ? argv[2] : "")));
        std::cout << "PORT " << host.Listen() << std::endl;
        std::string line;
        while (std::getline(std::cin, line))
            if (line == "reset")
                std::cout << "PORT " << host.Reset() << std::endl;
    }
    catch (const Zyn::Exception::YError& error)
    {
        std::cout << "error " << error.GetCcode() << " " << error.GetSummary() << std::endl;
        status = 1;
    }
    // The workers end, and with them OpenSSL's state of each thread.
    Zyn::Thread::DeinitializeTaskLayer();
    return status;
}
