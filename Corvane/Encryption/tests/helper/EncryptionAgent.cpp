// The agent side of the certificate and TLS tests. The tests copy this
// program into a private directory beside a "ca.crt" of their own, since the
// basic loader reads "ca.crt" beside the running executable. It writes its
// log (CRITICAL and ZYN_EXC lines) to "kvtrace.txt" in its directory and
// takes one command per line on standard input, answering each with one line
// on standard output: "ok ..." or "error <code> <text>".
//
//   basic <base> <regenerate 0|1> <out>   basic loader; the set to <out>.*
//   manager <base> <cipher> <regenerate>  makes the encryption manager
//   set <out>                             current set to <out>.*; ok <twoWay>
//   cipher <name>                         SetCipher; ok <cipher> <list or ->
//   save <certificate> <key> <appliance>  SaveTwoWayAuthFiles of the files
//   listen                                a TLS listener on CreateContext's
//                                         context: ok <port>, or ok none
//   stress <rounds>                       8 readers against a saver
//   fault <step> <kill|fail>              the trio's next replacement: its
//                                         step <step> kills this program
//                                         or fails with EIO
//   fired                                 ok 1 once the fault was met
//   killsave <step> <certificate> <key> <appliance>
//                                         "save" in a child process that is
//                                         killed at the step: ok killed, or
//                                         ok saved when it got past its end
//   deadline <seconds>                    alarm(): a command that hangs ends
//                                         this program (0: none)
//
// A listener answers "ping" with "pong" on every connection it accepts.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Corvane/Encryption/KeyFiles.h"
#include "Corvane/Encryption/PublicKeys.h"
#include "Corvane/Encryption/YBasicCertificateLoader.h"
#include "Corvane/Encryption/YEncryptionManager.h"
#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Crypto/Keys.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/AcceptLoop.h"

namespace
{
using Corvane::Encryption::PemBuffer;
using Zyn::IO::YIo;

const Zyn::Time::YDuration s_timeout(Zyn::Time::PRECISION_SECOND, 10);

// The step of the trio's replacement that the fault meets, and how.
unsigned int s_faultStep = 0;
bool s_faultKills = false;
bool s_faultFired = false;

int MeetFault(unsigned int step, const char* /*description*/)
{
    if (step != s_faultStep || s_faultFired)
        return 0;
    s_faultFired = true;
    if (s_faultKills)
        ::kill(::getpid(), SIGKILL);
    return EIO;
}

// Appends every line to a file, as the host's trace log does.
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

Zyn::File::YPath Path(const std::string& text)
{
    return Zyn::File::YPath(Zyn::YString(text));
}

PemBuffer ReadPem(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string bytes = text.str();
    PemBuffer heap(bytes.size());
    if (!bytes.empty())
        heap.Copy(0, bytes.data(), bytes.size());
    return heap;
}

void WritePem(const std::string& path, const PemBuffer& pem)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(pem.Cast<unsigned char>()),
               static_cast<std::streamsize>(pem.Size()));
}

void WriteSet(const std::string& out, const Corvane::Encryption::YCertificateSet& set)
{
    WritePem(out + ".crt", set.certificate);
    WritePem(out + ".key", set.privateKey);
    WritePem(out + ".trusted", set.trustedCertificate);
}

// Serves one accepted connection: "ping" in, "pong" out, then closed. Each
// callback holds the connection's handle until it has run, since nothing
// else keeps it.
void Serve(const boost::shared_ptr<YIo>& io)
{
    io->ReadAsync(
        4,
        [io](boost::shared_ptr<YIo>, YIo::Heap&, unsigned long,
             const Zyn::Exception::YError& error) {
            if (error.GetCcode() != 0)
            {
                io->Close(true);
                return;
            }
            boost::shared_ptr<YIo::Heap> reply = boost::make_shared<YIo::Heap>(4);
            reply->Copy(0, "pong", 4);
            io->WriteAsync(
                reply,
                [io](boost::shared_ptr<YIo>, YIo::Heap&, unsigned long,
                     const Zyn::Exception::YError&) { io->Close(true); },
                s_timeout);
        },
        s_timeout);
}

// A trio that pairs: a new agent pair with a UUID and an appliance
// certificate (EC, self-signed) carrying the same UUID.
struct Trio
{
    PemBuffer certificate;
    PemBuffer privateKey;
    PemBuffer appliance;
};

Trio MakeTrio()
{
    Corvane::Encryption::CertKeyPair agent = Corvane::Encryption::GenerateCertKeyPair(true);
    const Zyn::Crypto::KeyPair applianceKeys = Zyn::Crypto::GenerateEcdsaKeys();
    PemBuffer appliance = Zyn::Crypto::GenerateEcdsaX509(
        applianceKeys.second,
        {{"O", "Appliance"}, {"CN", Corvane::Encryption::GetCertUuid(agent.first)}});
    return Trio{std::move(agent.first), std::move(agent.second), std::move(appliance)};
}

class Agent
{
public:
    ~Agent()
    {
        for (const boost::shared_ptr<YIo>& listener : m_listeners)
            listener->Close(true);
        m_listeners.clear();
        if (m_service)
        {
            m_service->Deinitialize();
            m_service.reset();
            Zyn::Thread::DeinitializeTaskLayer();
        }
    }

    std::string Run(const std::vector<std::string>& words)
    {
        const std::string& command = words.at(0);
        if (command == "basic")
        {
            Corvane::Encryption::YBasicCertificateLoader loader(Path(words.at(1)),
                                                                words.at(2) == "1");
            WriteSet(words.at(3), *loader.Load());
            return "ok";
        }
        if (command == "manager")
        {
            m_manager.reset();
            m_manager.reset(new Corvane::Encryption::YEncryptionManager(
                Path(words.at(1)), Zyn::Util::FromString<Corvane::Encryption::Cipher>(words.at(2)),
                words.at(3) == "1"));
            return "ok";
        }
        if (command == "set")
        {
            const boost::shared_ptr<Corvane::Encryption::YCertificateSet> set =
                Manager().GetCertSet();
            WriteSet(words.at(1), *set);
            return set->twoWay ? "ok 1" : "ok 0";
        }
        if (command == "cipher")
        {
            Manager().SetCipher(Zyn::Util::FromString<Corvane::Encryption::Cipher>(words.at(1)));
            const Zyn::YString list = Manager().GetCipherList();
            return "ok " + Zyn::Util::ToString(Manager().GetCipher()) + " " +
                   (list.empty() ? std::string("-") : std::string(list));
        }
        if (command == "save")
        {
            Manager().SaveTwoWayAuthFiles(ReadPem(words.at(1)), ReadPem(words.at(2)),
                                          ReadPem(words.at(3)));
            return "ok";
        }
        if (command == "fault")
        {
            s_faultStep = static_cast<unsigned int>(std::stoul(words.at(1)));
            s_faultKills = words.at(2) == "kill";
            s_faultFired = false;
            Corvane::Encryption::Detail::SetReplaceStepHook(&MeetFault);
            return "ok";
        }
        if (command == "killsave")
        {
            // The manager of this process is untouched: a new one reads what
            // the killed one left.
            Manager();
            const pid_t child = ::fork();
            if (child < 0)
                throw std::runtime_error("fork failed");
            if (child == 0)
            {
                s_faultStep = static_cast<unsigned int>(std::stoul(words.at(1)));
                s_faultKills = true;
                s_faultFired = false;
                Corvane::Encryption::Detail::SetReplaceStepHook(&MeetFault);
                try
                {
                    Manager().SaveTwoWayAuthFiles(ReadPem(words.at(2)), ReadPem(words.at(3)),
                                                  ReadPem(words.at(4)));
                }
                catch (...)
                {
                    ::_exit(2);
                }
                ::_exit(0);
            }
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
            {
            }
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                return "ok killed";
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok saved"
                                                                 : "error 0 save failed";
        }
        if (command == "fired")
            return s_faultFired ? "ok 1" : "ok 0";
        if (command == "deadline")
        {
            ::alarm(static_cast<unsigned int>(std::stoul(words.at(1))));
            return "ok";
        }
        if (command == "listen")
            return Listen();
        if (command == "stress")
            return Stress(std::stoi(words.at(1)));
        return "error 0 unknown command " + command;
    }

private:
    Corvane::Encryption::YEncryptionManager& Manager()
    {
        if (!m_manager)
            throw std::runtime_error("no manager");
        return *m_manager;
    }

    std::string Listen()
    {
        const boost::shared_ptr<Zyn::IO::YSslContext> context = Manager().CreateContext();
        if (!context)
            return "ok none";
        if (!m_service)
        {
            Zyn::Thread::InitializeTaskLayer();
            m_service.reset(new Zyn::IO::YService());
            m_service->Initialize(2);
        }
        boost::shared_ptr<Zyn::IO::YSslIo> transport =
            m_service->MakeInternalIo<Zyn::IO::YSslIo>(context);
        boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(m_service.get(), transport);
        listener->Listen("127.0.0.1:0");
        m_listeners.push_back(listener);
        ZynTest::AcceptEach(listener, &Serve, s_timeout);
        return "ok " + std::to_string(transport->GetAcceptor().local_endpoint().port());
    }

    // 8 threads take the current set and make contexts while this thread
    // saves new trios: every set must hold a key that matches its
    // certificate, and a paired set the trio saved last or one before.
    std::string Stress(int rounds)
    {
        std::vector<Trio> trios;
        for (int i = 0; i < rounds; ++i)
            trios.push_back(MakeTrio());
        std::atomic<bool> done(false);
        std::atomic<unsigned long> checks(0);
        std::atomic<bool> failed(false);
        std::mutex failureMutex;
        std::string failure;
        std::vector<std::thread> readers;
        for (int t = 0; t < 8; ++t)
        {
            readers.emplace_back([&]() {
                try
                {
                    while (!done.load())
                    {
                        const boost::shared_ptr<Corvane::Encryption::YCertificateSet> set =
                            Manager().GetCertSet();
                        if (!Corvane::Encryption::IsSamePublicKey(
                                Zyn::Crypto::GetEcdsaPublicFromPrivate(set->privateKey),
                                Zyn::Crypto::GetPublicFromX509(set->certificate)))
                            throw std::runtime_error("a set whose key is not its certificate's");
                        if (set->twoWay &&
                            Corvane::Encryption::GetCertUuid(set->certificate) !=
                                Corvane::Encryption::GetCertUuid(set->trustedCertificate))
                            throw std::runtime_error("a paired set of two trios");
                        // OpenSSL checks the key against the certificate too.
                        Manager().CreateContext();
                        ++checks;
                    }
                }
                catch (const std::exception& e)
                {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    failure = e.what();
                    failed = true;
                }
            });
        }
        for (Trio& trio : trios)
            Manager().SaveTwoWayAuthFiles(trio.certificate, trio.privateKey, trio.appliance);
        // Let the readers see the last set as well.
        const unsigned long seen = checks.load();
        while (checks.load() < seen + 8 && !failed.load())
            std::this_thread::yield();
        done = true;
        for (std::thread& reader : readers)
            reader.join();
        if (!failure.empty())
            return "error 0 " + failure;
        const PemBuffer& current = Manager().GetCertSet()->certificate;
        const PemBuffer& last = trios.back().certificate;
        if (current.Size() != last.Size() ||
            std::memcmp(current.Cast<unsigned char>(), last.Cast<unsigned char>(), last.Size()) !=
                0)
            return "error 0 the last saved trio is not current";
        return "ok " + std::to_string(checks.load());
    }

    std::unique_ptr<Corvane::Encryption::YEncryptionManager> m_manager;
    std::unique_ptr<Zyn::IO::YService> m_service;
    std::vector<boost::shared_ptr<YIo>> m_listeners;
};
} // namespace

int main()
{
    const std::string directory = Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath();
    Zyn::Log::InstallGlobalLogger(std::make_unique<FileLogger>(directory + "/kvtrace.txt"));
    Zyn::Log::GetGlobalRegistrar().EnableMessage(510);
    Zyn::Log::GetGlobalRegistrar().EnableMessage(15);
    int status = 0;
    {
        Agent agent;
        std::string line;
        while (std::getline(std::cin, line))
        {
            std::vector<std::string> words;
            std::istringstream split(line);
            for (std::string word; split >> word;)
                words.push_back(word);
            if (words.empty())
                continue;
            if (words[0] == "quit")
                break;
            std::string reply;
            try
            {
                reply = agent.Run(words);
            }
            catch (const Zyn::Exception::YError& error)
            {
                reply = "error " + std::to_string(error.GetCcode()) + " " + error.GetInfo();
            }
            catch (const std::exception& error)
            {
                reply = "error 0 " + std::string(error.what());
                status = 1;
            }
            for (char& c : reply)
            {
                if (c == '\n')
                    c = ' ';
            }
            std::cout << reply << std::endl;
        }
    }
    Zyn::Log::InstallGlobalLogger(nullptr);
    return status;
}
