#pragma once

// Shared by the session tests and benchmarks: connected pairs of handles
// over TCP and TLS on loopback, sessions on them, raw frames, and the test
// certificates made with the openssl tool.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

#include "IoTestSupport.h"
#include "ZynTest/Bytes.h"
#include "ZynTest/RunProgram.h"

namespace SessionTest
{
typedef Zyn::Memory::YHeap<unsigned char> Heap;
using Zyn::IO::YCommand;
using Zyn::IO::YIo;
using Zyn::IO::YSession;

// An RSA key and self-signed certificate made by the openssl tool once per
// process, in a private directory removed at exit. A second process of the
// same test uses the first one's files (UseDirectory) so that both sides
// trust the same certificate.
class Certificates
{
public:
    static Certificates& Get()
    {
        static Certificates certificates;
        return certificates;
    }
    std::string Directory() const { return m_dir; }
    void UseDirectory(const std::string& dir) { m_dir = dir; }
    std::string Cert() const { return m_dir + "/rsa.crt"; }
    std::string Key() const { return m_dir + "/rsa.key"; }

    ~Certificates()
    {
        ::unlink((m_own + "/rsa.crt").c_str());
        ::unlink((m_own + "/rsa.key").c_str());
        ::rmdir(m_own.c_str());
    }

private:
    Certificates()
    {
        char name[] = "/tmp/zynsession.XXXXXX";
        m_own = m_dir = ::mkdtemp(name);
        ZynTest::RunProgram({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days",
                             "2", "-subj", "/CN=session", "-keyout", Key(), "-out", Cert()});
    }
    std::string m_own;
    std::string m_dir;
};

inline std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

using ZynTest::ToBytes;
using ZynTest::ToStdString;

inline boost::shared_ptr<Zyn::IO::YSslContext> ServerContext()
{
    boost::shared_ptr<Zyn::IO::YSslContext> context =
        boost::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12_SERVER);
    context->SetCertificate(ToBytes(ReadText(Certificates::Get().Cert())), false);
    context->SetPrivateKey(ToBytes(ReadText(Certificates::Get().Key())), "");
    context->SetVerifyMode(Zyn::IO::YSslContext::VERIFY_PEER_NONE,
                           Zyn::IO::YSslContext::NO_PEER_CERT_FAIL,
                           Zyn::IO::YSslContext::REQUEST_CERT_ONCE);
    return context;
}

inline boost::shared_ptr<Zyn::IO::YSslContext> ClientContext()
{
    boost::shared_ptr<Zyn::IO::YSslContext> context =
        boost::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12_CLIENT);
    context->AddTrustedCert(ToBytes(ReadText(Certificates::Get().Cert())));
    return context;
}

// A listening handle on 127.0.0.1 with a system-chosen port, TCP or TLS.
inline boost::shared_ptr<YIo> Listen(Zyn::IO::YService& service, bool tls, unsigned short& port)
{
    boost::shared_ptr<YIo> io;
    if (tls)
    {
        boost::shared_ptr<Zyn::IO::YSslIo> transport =
            service.MakeInternalIo<Zyn::IO::YSslIo>(ServerContext());
        io = boost::make_shared<YIo>(&service, transport);
        io->Listen("127.0.0.1:0");
        port = transport->GetAcceptor().local_endpoint().port();
    }
    else
    {
        boost::shared_ptr<Zyn::IO::YTcpIo> transport = service.MakeInternalIo<Zyn::IO::YTcpIo>();
        io = boost::make_shared<YIo>(&service, transport);
        io->Listen("127.0.0.1:0");
        port = transport->GetAcceptor().local_endpoint().port();
    }
    return io;
}

inline boost::shared_ptr<YIo> Accept(const boost::shared_ptr<YIo>& listener)
{
    IoTest::Results<IoTest::Outcome> accepted;
    listener->AcceptAsync(IoTest::CollectAccept(accepted), IoTest::Ms(60000));
    if (!accepted.WaitFor(1) || accepted.Get().at(0).code != 0)
        throw std::runtime_error("accept failed");
    return accepted.Get().at(0).io;
}

inline boost::shared_ptr<YIo> Connect(Zyn::IO::YService& service, bool tls, unsigned short port)
{
    boost::shared_ptr<YIo> io =
        tls ? service.MakeIo<Zyn::IO::YSslIo>(ClientContext()) : service.MakeIo<Zyn::IO::YTcpIo>();
    IoTest::Results<IoTest::Outcome> connected;
    io->ConnectAsync("127.0.0.1:" + std::to_string(port), IoTest::CollectConnect(connected),
                     IoTest::Ms(10000));
    if (!connected.WaitFor(1) || connected.Get().at(0).code != 0)
        throw std::runtime_error("connect failed");
    return io;
}

// Two handles connected to each other: first the accepted, then the client.
inline std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>>
ConnectedPair(Zyn::IO::YService& service, bool tls)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(service, tls, port);
    IoTest::Results<IoTest::Outcome> accepted;
    listener->AcceptAsync(IoTest::CollectAccept(accepted), IoTest::Ms(60000));
    boost::shared_ptr<YIo> client = Connect(service, tls, port);
    if (!accepted.WaitFor(1) || accepted.Get().at(0).code != 0)
        throw std::runtime_error("accept failed");
    listener->Close(true);
    return std::make_pair(accepted.Get().at(0).io, client);
}

// A session bound to io whose requests run on the global task manager.
inline boost::shared_ptr<YSession> Bind(const boost::shared_ptr<YIo>& io,
                                        YSession::RequestHandler handler)
{
    boost::shared_ptr<YSession> session =
        boost::make_shared<YSession>(std::move(handler), Zyn::Thread::GetGlobalTaskManager());
    session->Allocate(io);
    return session;
}

// Answers each request with its params as the result, attachments included
// (received bytes are read out and set again: a received list travels
// only with the object it came with).
inline YSession::RequestHandler Echo()
{
    return [](YSession*, const YCommand::Ptr& request) {
        YCommand::Ptr reply = YCommand::CreateReply(request, true);
        if (!request->FindOpt("params"))
            return reply;
        const Zyn::JSON::YObject& params = request->Get<Zyn::JSON::YObject>("params", 15);
        Zyn::JSON::YObject result;
        for (const Zyn::JSON::YObject::Members::value_type& member : params.GetMembers())
        {
            if (member.second->IsString() &&
                member.second->AsString().compare(0, 12, "BinaryIndex-") == 0)
                result.Set<Heap>(member.first, request->GetRequestParam<Heap>(member.first));
            else
                result.Put(member.first, member.second);
        }
        reply->Set<Zyn::JSON::YObject>("result", std::move(result));
        return reply;
    };
}

// The bytes of one frame: header, text and NUL, and each blob after its size.
inline std::string Frame(const std::string& json, const std::vector<std::string>& blobs = {})
{
    auto be = [](unsigned int value) {
        std::string out(4, '\0');
        out[0] = static_cast<char>(value >> 24);
        out[1] = static_cast<char>(value >> 16);
        out[2] = static_cast<char>(value >> 8);
        out[3] = static_cast<char>(value);
        return out;
    };
    std::string body = json + std::string(1, '\0');
    for (const std::string& blob : blobs)
        body += be(static_cast<unsigned int>(blob.size())) + blob;
    return std::string(1, '\x01') + be(static_cast<unsigned int>(8 + body.size())) +
           be(static_cast<unsigned int>(json.size() + 1)) +
           be(static_cast<unsigned int>(blobs.size())) + body;
}

// The task layer and an I/O service with two threads.
class SessionFixture : public IoTest::ServiceTest
{
};

} // namespace SessionTest
