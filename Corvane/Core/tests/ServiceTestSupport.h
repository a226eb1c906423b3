#pragma once

// Shared by the command service tests that run the agent in process: the
// service on a port of the system's choice ([configuration] port=0), an
// appliance identity signed by the build's test authority with the openssl
// tool, and libZyn client sessions that authenticate as that appliance and
// call commands with chosen command ids.

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Corvane/Core/YServiceCommandManager.h"
#include "Corvane/Encryption/Encryption.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Crypto/Base64.h"
#include "Zyn/Crypto/YRsaCipher.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YService.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Thread/TaskLayer.h"
#include "libzyn/Zyn/IO/tests/IoTestSupport.h"

#include "ZynTest/AgentTest.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace ServiceTest
{
using Zyn::IO::YCommand;
using Zyn::IO::YIo;
using Zyn::IO::YSession;
typedef Zyn::Memory::YHeap<unsigned char> Heap;

inline Heap Bytes(const std::string& text)
{
    Heap heap(text.size());
    if (!text.empty())
        heap.Copy(0, text.data(), text.size());
    return heap;
}

inline std::string ReadFile(const std::string& path)
{
    return ZynTest::ReadFile(path);
}

// Sets a key of the system profile and writes the file.
inline void Configure(const std::string& section, const std::string& key, const std::string& value)
{
    const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
    profile->PutKeyValue(section, key, value);
    profile->Commit();
}

inline void Unconfigure(const std::string& section, const std::string& key)
{
    const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
    profile->DeleteKey(section, key);
    profile->Commit();
}

// An RSA appliance certificate signed by the build's test authority (the
// "ca.crt" beside the test program), made once per process.
struct Appliance
{
    std::string cert;
    std::string key;
    std::string certPath;
    std::string keyPath;

    static const Appliance& Get()
    {
        static const Appliance appliance = Make();
        return appliance;
    }

private:
    static Appliance Make()
    {
        const std::string authority =
            Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath() + "/../test-authority";
        const std::string dir = ZynTest::GetAgentTestDirectory();
        Appliance a;
        a.certPath = dir + "/appliance.crt";
        a.keyPath = dir + "/appliance.key";
        ZynTest::RunProgram({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
                             "/CN=Service Test Appliance/serialNumber=SIM0000042", "-keyout",
                             a.keyPath, "-out", dir + "/appliance.csr"});
        ZynTest::RunProgram({"openssl", "x509", "-req", "-in", dir + "/appliance.csr", "-CA",
                             authority + "/ca.crt", "-CAkey", authority + "/ca.key",
                             "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-days", "30", "-out",
                             a.certPath});
        a.cert = ZynTest::ReadFile(a.certPath);
        a.key = ZynTest::ReadFile(a.keyPath);
        return a;
    }
};

// The appliance's pairing identity: a self-signed RSA certificate whose CN
// is the UUID of the agent certificate it pairs with.
struct Pairing
{
    std::string cert;
    std::string key;
    std::string certPath;
    std::string keyPath;
};

// Removes the paired trio, so that an agent starts unpaired.
inline void ForgetPairing()
{
    const std::string dir = Zyn::File::GetPathMap(6).AsUnixPath();
    for (const char* name : {"agent.crt", "agent.key", "qov.crt"})
        ::unlink((dir + "/" + name).c_str());
}

struct Outcome
{
    unsigned int code = 0;
    std::string info;
    Zyn::JSON::YObject result;
    std::string json;
};

// The agent's command service in this process, with client sessions to it.
class ServiceFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Zyn::Thread::YTaskManager::Param param = Zyn::Thread::GetMasterTaskManagerParam();
        param.maxThreadCount = 16;
        Zyn::Thread::InitializeTaskLayer(param);
        Configure("configuration", "port", "0");
        ForgetPairing();
        m_client.reset(new Zyn::IO::YService());
        m_client->Initialize(2);
        Appliance::Get();
        m_service.reset(new YServiceCommandManager());
    }

    void TearDown() override
    {
        for (const boost::shared_ptr<YSession>& session : m_sessions)
            session->Release();
        m_sessions.clear();
        m_service.reset();
        m_client.reset();
        ForgetPairing();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    boost::shared_ptr<Zyn::IO::YSslContext> ClientContext(const Pairing* pairing) const
    {
        boost::shared_ptr<Zyn::IO::YSslContext> context =
            boost::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12_CLIENT);
        context->SetCertificate(Bytes(pairing ? pairing->cert : Appliance::Get().cert), false);
        context->SetPrivateKey(Bytes(pairing ? pairing->key : Appliance::Get().key), "");
        context->SetCipherList("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384");
        // The agent's own certificate is generated at its first start: the
        // test appliance takes it unverified.
        context->SetVerifyMode(Zyn::IO::YSslContext::VERIFY_PEER_NONE,
                               Zyn::IO::YSslContext::NO_PEER_CERT_FAIL,
                               Zyn::IO::YSslContext::REQUEST_CERT_ONCE);
        return context;
    }

    // A new client session on the agent, TLS or plain.
    boost::shared_ptr<YSession> Connect(bool tls, const Pairing* pairing = nullptr)
    {
        const boost::shared_ptr<YIo> io =
            tls ? m_client->MakeIo<Zyn::IO::YSslIo>(ClientContext(pairing))
                : m_client->MakeIo<Zyn::IO::YTcpIo>();
        IoTest::Results<IoTest::Outcome> connected;
        io->ConnectAsync("127.0.0.1:" + std::to_string(m_service->GetListeningPort()),
                         IoTest::CollectConnect(connected), IoTest::Ms(10000));
        if (!connected.WaitFor(1) || connected.Get().at(0).code != 0)
            throw std::runtime_error("connect failed: " +
                                     (connected.Get().empty()
                                          ? std::string("no answer")
                                          : std::to_string(connected.Get().at(0).code) + " " +
                                                connected.Get().at(0).info));
        const boost::shared_ptr<YSession> session = boost::make_shared<YSession>(
            YSession::RequestHandler(), Zyn::Thread::GetGlobalTaskManager());
        session->Allocate(io);
        m_sessions.push_back(session);
        return session;
    }

    static Outcome Call(YSession& session, const std::string& method,
                        const Zyn::JSON::YObject& params, unsigned int id = 0)
    {
        YCommand::Ptr request = YCommand::CreateRequest(method);
        request->Set<Zyn::JSON::YObject>("params", Zyn::JSON::YObject(params));
        if (id != 0)
            session.SetNextCommandId(id);
        Outcome outcome;
        const ZynTest::CaughtError error = ZynTest::CatchYError([&]() {
            session.ProcessRequest(request, IoTest::Ms(30000), YSession::ReplyCallback());
        });
        outcome.code = error.code;
        outcome.info = error.info;
        if (request->FindOpt("result") && request->FindOpt("result")->IsObject())
            outcome.result = request->Get<Zyn::JSON::YObject>("result", 15);
        outcome.json = outcome.result.AsString(false);
        return outcome;
    }

    static Outcome Call(YSession& session, const std::string& method)
    {
        return Call(session, method, Zyn::JSON::YObject());
    }

    // One-way identify and verify as the test appliance.
    static void Authenticate(YSession& session)
    {
        Prove(session, "agent_auth_identify", "agent_auth_verify", Appliance::Get().cert,
              Appliance::Get().key);
    }

    // Two-way identify and verify (plain connections) as the paired appliance.
    static void TwoWayAuthenticate(YSession& session, const Pairing& pairing)
    {
        Prove(session, "agent_auth_2way_identify", "agent_auth_2way_verify", pairing.cert,
              pairing.key);
    }

    static void Prove(YSession& session, const char* identifyMethod, const char* verifyMethod,
                      const std::string& cert, const std::string& key)
    {
        Zyn::JSON::YObject identify;
        identify.Set<Zyn::YString>("certificate", cert);
        const Outcome challenge = Call(session, identifyMethod, identify);
        ASSERT_EQ(challenge.code, 0u) << challenge.info;
        const Zyn::Crypto::YRsaCipher cipher(Heap(), Bytes(key));
        const Heap plain = cipher.DecryptPrivate(
            Zyn::Crypto::Base64DecodeData(challenge.result.Get<Zyn::YString>("challenge", 15)));
        Zyn::JSON::YObject verify;
        verify.Set<Zyn::YString>("challenge_response", Zyn::Crypto::Base64EncodeData(plain));
        const Outcome verified = Call(session, verifyMethod, verify);
        ASSERT_EQ(verified.code, 0u) << verified.info;
    }

    // Pairs the agent over an authenticated one-way session: the agent's
    // certificate requested, a pairing certificate made for its UUID with the
    // openssl tool, the two exchanged.
    static Pairing Pair(YSession& session)
    {
        const Outcome requested = Call(session, "agent_auth_request_cert");
        EXPECT_EQ(requested.code, 0u) << requested.info;
        const std::string agentCert = requested.result.Get<Zyn::YString>("agent_cert", 15);
        const std::string uuid = Corvane::Encryption::GetCertUuid(Bytes(agentCert));
        const std::string dir = ZynTest::GetAgentTestDirectory();
        Pairing pairing;
        pairing.certPath = dir + "/qov-" + uuid + ".crt";
        pairing.keyPath = dir + "/qov-" + uuid + ".key";
        ZynTest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                             "30", "-subj", "/CN=" + uuid, "-keyout", pairing.keyPath, "-out",
                             pairing.certPath});
        pairing.cert = ZynTest::ReadFile(pairing.certPath);
        pairing.key = ZynTest::ReadFile(pairing.keyPath);
        Zyn::JSON::YObject exchange;
        exchange.Set<Zyn::YString>("qov_cert", pairing.cert);
        const Outcome exchanged = Call(session, "agent_auth_exchange_cert", exchange);
        EXPECT_EQ(exchanged.code, 0u) << exchanged.info;
        EXPECT_NE(exchanged.json.find("\"exchange_success\":true"), std::string::npos);
        return pairing;
    }

    // A two-way session (TLS with the pairing certificate) registered with
    // the reconnect manager.
    boost::shared_ptr<YSession> ReadyTwoWay(const Pairing& pairing)
    {
        const boost::shared_ptr<YSession> session = Connect(true, &pairing);
        Zyn::JSON::YObject pid;
        pid.Set<unsigned int>("pid", 4242);
        EXPECT_EQ(Call(*session, "reconnect_session_new", pid).code, 0u);
        return session;
    }

    // A paired agent and a two-way session on it.
    boost::shared_ptr<YSession> PairedSession()
    {
        const boost::shared_ptr<YSession> first = Connect(true);
        Authenticate(*first);
        m_pairing = Pair(*first);
        return ReadyTwoWay(m_pairing);
    }

    // An authenticated session registered with the reconnect manager (TLS
    // while the listener is: its cipher is ECDHE_AES128 at start).
    boost::shared_ptr<YSession> Ready(bool tls = true)
    {
        const boost::shared_ptr<YSession> session = Connect(tls);
        Authenticate(*session);
        Zyn::JSON::YObject pid;
        pid.Set<unsigned int>("pid", 4242);
        EXPECT_EQ(Call(*session, "reconnect_session_new", pid).code, 0u);
        return session;
    }

    std::unique_ptr<Zyn::IO::YService> m_client;
    std::unique_ptr<YServiceCommandManager> m_service;
    std::vector<boost::shared_ptr<YSession>> m_sessions;
    Pairing m_pairing;
};
} // namespace ServiceTest
