// The basic loader, the encryption manager and its TLS contexts, run in a
// helper program copied beside a "ca.crt" of the test's own (the basic set's
// trust anchor lies beside the running executable) and driven line by line;
// the TLS peers are `openssl s_client` and Python's ssl module.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Encryption/Encryption.h"

#include "EncryptionTestSupport.h"
#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using namespace EncryptionTest;

namespace
{
// A Python TLS 1.2 client for argv[1] with the certificate <argv[2]>.crt/.key
// (none for "-"): prints the suite and what the server answered to "ping",
// or "failed".
const char* const s_pythonClient = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
if sys.argv[2] != "-":
    ctx.load_cert_chain(sys.argv[2] + ".crt", sys.argv[2] + ".key")
try:
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)) as s:
        s.sendall(b"ping")
        data = b""
        while len(data) < 4:
            more = s.recv(4 - len(data))
            if not more:
                break
            data += more
        print(s.cipher()[0], data.decode())
except (ssl.SSLError, OSError) as e:
    print("failed")
)";

class EncryptionAgentTest : public ::testing::Test
{
protected:
    EncryptionAgentTest()
        : m_base(m_dir / "config")
    {
        Tool({"cp", std::string(ZYN_TEST_HELPER_DIR) + "/corvane_Encryption_helper_EncryptionAgent",
              m_dir / "agent"});
        MakeCa(m_dir / "ca");
        m_agent.reset(new ZynTest::BackgroundProgram({m_dir / "agent"}));
    }

    ~EncryptionAgentTest() override
    {
        m_agent->WriteLine("quit");
        EXPECT_EQ(m_agent->Wait(), 0);
        EXPECT_EQ(Log().find("PRIVATE KEY"), std::string::npos);
    }

    std::string Send(const std::string& line)
    {
        m_agent->WriteLine(line);
        return m_agent->ReadLine();
    }

    std::string Log() const { return ReadFile(m_dir / "kvtrace.txt"); }

    // The log lines that hold text.
    std::vector<std::string> LogLines(const std::string& text) const
    {
        std::vector<std::string> found;
        for (const std::string& line : ZynTest::Lines(Log()))
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    // <name>.crt/.key: an EC client certificate issued by the test's CA,
    // valid from `before` to `after` days from now.
    void MakeClient(const std::string& name, int before = 0, int after = 2)
    {
        MakeCertificate(m_dir / name, name, "ec", before, after, m_dir / "ca");
    }

    // What `openssl s_client -tls1_2` (or the protocol option given) reports
    // against the port with the client certificate <client> ("" for none).
    std::string OpensslClient(const std::string& port, const std::string& client,
                              const std::string& protocol = "-tls1_2")
    {
        std::vector<std::string> argv{"openssl",           "s_client", "-connect",
                                      "127.0.0.1:" + port, protocol,   "-ign_eof"};
        if (!client.empty())
        {
            argv.insert(argv.end(), {"-cert", m_dir / (client + ".crt")});
            argv.insert(argv.end(), {"-key", m_dir / (client + ".key")});
        }
        return ZynTest::RunProgram(argv, "ping").output;
    }

    std::string PythonClient(const std::string& port, const std::string& client)
    {
        return Python(s_pythonClient, {port, client.empty() ? "-" : m_dir / client});
    }

    // Whether both clients got through to "pong" with the certificate.
    bool Accepted(const std::string& port, const std::string& client)
    {
        const bool openssl = OpensslClient(port, client).find("pong") != std::string::npos;
        const std::string python = PythonClient(port, client);
        EXPECT_EQ(openssl, python.find(" pong\n") != std::string::npos) << python;
        return openssl;
    }

    std::string Listen()
    {
        const std::string reply = Send("listen");
        EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
        return reply.substr(3);
    }

    // A new agent pair with a UUID (<name>.agent.*) and an appliance
    // certificate (<name>.qov.*: a key of the kind, self-signed, UUID in
    // upper case) valid from `before` to `after` days from now.
    void MakeTrio(const std::string& name, int before = 0, int after = 30, const char* kind = "ec")
    {
        const Corvane::Encryption::CertKeyPair agent =
            Corvane::Encryption::GenerateCertKeyPair(true);
        WritePair(agent, m_dir / (name + ".agent"));
        std::string uuid = Corvane::Encryption::GetCertUuid(agent.first);
        for (char& c : uuid)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        MakeCertificate(m_dir / (name + ".qov"), uuid, kind, before, after);
    }

    std::string Save(const std::string& name)
    {
        return Send("save " + m_dir / (name + ".agent.crt") + " " + m_dir / (name + ".agent.key") +
                    " " + m_dir / (name + ".qov.crt"));
    }

    ZynTest::TempDir m_dir;
    std::string m_base;
    std::unique_ptr<ZynTest::BackgroundProgram> m_agent;
};

TEST_F(EncryptionAgentTest, FirstStartWritesTheUnauthorizedPair)
{
    EXPECT_EQ(Send("basic " + m_base + " 1 " + m_dir / "set"), "ok");
    const std::vector<std::string> lines = LogLines("Could not verify");
    ASSERT_EQ(lines.size(), 1u) << Log();
    EXPECT_NE(lines[0].find(" Corvane::Encryption::YBasicCertificateLoader: Could not verify "
                            "unauthorized certificate and private key ("),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 22), "); generating new ones");
    EXPECT_EQ(Mode(m_base + "/noauth_ecdsa.key"), "600\n");
    EXPECT_EQ(Mode(m_base + "/noauth_ecdsa.crt"), "644\n");
    EXPECT_EQ(SubjectOf(m_base + "/noauth_ecdsa.crt"), "subject=O=Tarvik Networks\\, Inc.,C=US\n");
    EXPECT_EQ(ReadFile(m_dir / "set.crt"), ReadFile(m_base + "/noauth_ecdsa.crt"));
    EXPECT_EQ(ReadFile(m_dir / "set.key"), ReadFile(m_base + "/noauth_ecdsa.key"));
    EXPECT_EQ(ReadFile(m_dir / "set.trusted"), ReadFile(m_dir / "ca.crt"));
    EXPECT_EQ(Tool({"openssl", "pkey", "-in", m_base + "/noauth_ecdsa.key", "-pubout"}),
              Tool({"openssl", "x509", "-in", m_base + "/noauth_ecdsa.crt", "-noout", "-pubkey"}));

    // The stored pair now loads as it is, without regeneration and silently.
    EXPECT_EQ(Send("basic " + m_base + " 0 " + m_dir / "again"), "ok");
    EXPECT_EQ(ReadFile(m_dir / "again.crt"), ReadFile(m_dir / "set.crt"));
    EXPECT_EQ(ReadFile(m_dir / "again.key"), ReadFile(m_dir / "set.key"));
    EXPECT_EQ(LogLines("Could not verify").size(), 1u);
}

TEST_F(EncryptionAgentTest, WithoutRegenerationABrokenPairFailsAndNothingIsWritten)
{
    const std::string reply = Send("basic " + m_base + " 0 " + m_dir / "set");
    EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
    EXPECT_FALSE(Exists(m_base));
    const std::vector<std::string> lines = LogLines("Could not verify");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Could not verify unauthorized certificate and private key ("),
              std::string::npos);
    EXPECT_EQ(lines[0].back(), ')');
}

TEST_F(EncryptionAgentTest, KeyOfAnotherPairIsAMismatch)
{
    ASSERT_EQ(Send("basic " + m_base + " 1 " + m_dir / "set"), "ok");
    const std::string certificate = ReadFile(m_base + "/noauth_ecdsa.crt");
    Tool({"openssl", "ecparam", "-name", "secp521r1", "-genkey", "-noout", "-out",
          m_base + "/noauth_ecdsa.key"});
    const std::string before = ReadFile(m_base + "/noauth_ecdsa.key");
    EXPECT_EQ(Send("basic " + m_base + " 0 " + m_dir / "set"),
              "error 73 Private key and certificate do not match");
    EXPECT_EQ(LogLines("private key (Private key and certificate do not match)").size(), 1u);
    EXPECT_EQ(ReadFile(m_base + "/noauth_ecdsa.key"), before);

    EXPECT_EQ(Send("basic " + m_base + " 1 " + m_dir / "set"), "ok");
    EXPECT_EQ(
        LogLines("private key (Private key and certificate do not match); generating new ones")
            .size(),
        1u);
    EXPECT_NE(ReadFile(m_base + "/noauth_ecdsa.key"), before);
    EXPECT_NE(ReadFile(m_base + "/noauth_ecdsa.crt"), certificate);
    EXPECT_EQ(Tool({"openssl", "pkey", "-in", m_base + "/noauth_ecdsa.key", "-pubout"}),
              Tool({"openssl", "x509", "-in", m_base + "/noauth_ecdsa.crt", "-noout", "-pubkey"}));
}

TEST_F(EncryptionAgentTest, TrustAnchorMustBeThereAndSelfSigned)
{
    ASSERT_EQ(Send("basic " + m_base + " 1 " + m_dir / "set"), "ok");
    const std::string pair =
        ReadFile(m_base + "/noauth_ecdsa.crt") + ReadFile(m_base + "/noauth_ecdsa.key");
    // An intermediate: issued by the CA, so not signed by its own key.
    MakeCertificate(m_dir / "intermediate", "Intermediate", "ec", 0, 2, m_dir / "ca");
    ASSERT_EQ(::rename((m_dir / "ca.crt").c_str(), (m_dir / "root.crt").c_str()), 0);
    for (const char* anchor : {"", "intermediate.crt"})
    {
        SCOPED_TRACE(anchor);
        if (*anchor != '\0')
            ZynTest::WriteFile(m_dir / "ca.crt", ReadFile(m_dir / anchor));
        const std::string reply = Send("basic " + m_base + " 1 " + m_dir / "set");
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
        EXPECT_EQ(ReadFile(m_base + "/noauth_ecdsa.crt") + ReadFile(m_base + "/noauth_ecdsa.key"),
                  pair);
    }
    EXPECT_EQ(LogLines("Could not verify trusted certificate (").size(), 2u);
    EXPECT_EQ(LogLines("generating new ones").size(), 1u);
}

TEST_F(EncryptionAgentTest, ExpiredButWellSignedPairLoadsSilently)
{
    ASSERT_EQ(::mkdir(m_base.c_str(), 0700), 0);
    MakeCertificate(m_base + "/noauth_ecdsa", "-", "ec", -30, -1);
    EXPECT_EQ(Send("basic " + m_base + " 0 " + m_dir / "set"), "ok");
    EXPECT_EQ(ReadFile(m_dir / "set.crt"), ReadFile(m_base + "/noauth_ecdsa.crt"));
    EXPECT_TRUE(LogLines("Could not verify").empty()) << Log();
}

TEST_F(EncryptionAgentTest, NoCipherMeansNoContext)
{
    EXPECT_EQ(Send("manager " + m_base + " NONE 1"), "ok");
    EXPECT_EQ(Send("listen"), "ok none");
    EXPECT_EQ(Send("cipher off"), "ok NONE -");
    EXPECT_EQ(Send("set " + m_dir / "set"), "ok 0");
    // The pairing files are missing: one line from the two-way loader.
    EXPECT_EQ(LogLines("Could not verify authorized certificate").size(), 1u);
}

TEST_F(EncryptionAgentTest, BasicContextTrustsOnlyTheCa)
{
    ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 1"), "ok");
    const std::string port = Listen();
    MakeClient("client");
    MakeCertificate(m_dir / "stranger", "stranger", "ec", 0, 2);
    MakeClient("early", 1, 3);
    MakeClient("late", -3, -1);

    const std::string session = OpensslClient(port, "client");
    EXPECT_NE(session.find("New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"),
              std::string::npos)
        << session;
    EXPECT_NE(session.find("Server Temp Key: ECDH, secp521r1, 521 bits"), std::string::npos);
    EXPECT_NE(session.find("pong"), std::string::npos);
    EXPECT_EQ(PythonClient(port, "client"), "ECDHE-ECDSA-AES128-GCM-SHA256 pong\n");

    EXPECT_FALSE(Accepted(port, "stranger"));
    EXPECT_FALSE(Accepted(port, "early"));
    EXPECT_FALSE(Accepted(port, "late"));
    EXPECT_FALSE(Accepted(port, ""));
    EXPECT_EQ(OpensslClient(port, "client", "-tls1_3").find("pong"), std::string::npos);
    EXPECT_TRUE(LogLines("not yet valid").empty());

    // A new cipher is for new contexts only.
    EXPECT_EQ(Send("cipher ECDHE_AES256"), "ok ECDHE_AES256 ECDHE-ECDSA-AES256-GCM-SHA384");
    const std::string newPort = Listen();
    EXPECT_EQ(PythonClient(newPort, "client"), "ECDHE-ECDSA-AES256-GCM-SHA384 pong\n");
    EXPECT_EQ(PythonClient(port, "client"), "ECDHE-ECDSA-AES128-GCM-SHA256 pong\n");
}

TEST_F(EncryptionAgentTest, PairedContextTrustsTheApplianceAndTheCa)
{
    ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 1"), "ok");
    MakeTrio("t", 0, 30, "rsa");
    MakeTrio("other");
    EXPECT_EQ(Send("save " + m_dir / "t.agent.crt" + " " + m_dir / "t.agent.key" + " " +
                   m_dir / "other.qov.crt"),
              "error 73 The UUIDs of the agent and QOV certificates must match");
    EXPECT_EQ(Send("set " + m_dir / "set"), "ok 0");
    EXPECT_FALSE(Exists(m_base + "/agent.crt"));

    EXPECT_EQ(Save("t"), "ok");
    EXPECT_EQ(Send("set " + m_dir / "set"), "ok 1");
    EXPECT_EQ(ReadFile(m_dir / "set.crt"), ReadFile(m_dir / "t.agent.crt"));
    EXPECT_EQ(ReadFile(m_dir / "set.trusted"), ReadFile(m_dir / "t.qov.crt"));

    MakeClient("client");
    MakeCertificate(m_dir / "stranger", "stranger", "ec", 0, 2);
    const std::string port = Listen();
    EXPECT_TRUE(Accepted(port, "t.qov"));
    EXPECT_TRUE(Accepted(port, "client"));
    EXPECT_FALSE(Accepted(port, "stranger"));
    EXPECT_FALSE(Accepted(port, ""));
    EXPECT_FALSE(Accepted(port, "other.qov"));
    const std::string session = OpensslClient(port, "t.qov");
    EXPECT_NE(session.find("Server Temp Key: ECDH, secp521r1, 521 bits"), std::string::npos);
    // The agent now shows its paired certificate.
    EXPECT_NE(session.find(Corvane::Encryption::GetCertUuid(Pem(ReadFile(m_dir / "t.agent.crt")))),
              std::string::npos);
    EXPECT_TRUE(LogLines("not yet valid").empty());

    // An appliance whose clock runs ahead: forgiven here, once per handshake.
    MakeTrio("early", 1, 30);
    EXPECT_EQ(Save("early"), "ok");
    const std::string earlyPort = Listen();
    EXPECT_NE(OpensslClient(earlyPort, "early.qov").find("pong"), std::string::npos);
    const std::vector<std::string> lines =
        LogLines("Ignoring 'not yet valid' cert verification error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" Critical: Ignoring"), std::string::npos) << lines[0];
    EXPECT_EQ(PythonClient(earlyPort, "early.qov"), "ECDHE-ECDSA-AES128-GCM-SHA256 pong\n");
    EXPECT_EQ(LogLines("Ignoring 'not yet valid'").size(), 2u);
    // Only that error is forgiven.
    MakeTrio("late", -30, -1);
    EXPECT_EQ(Save("late"), "ok");
    EXPECT_FALSE(Accepted(Listen(), "late.qov"));
    EXPECT_EQ(LogLines("Ignoring 'not yet valid'").size(), 2u);
}

TEST_F(EncryptionAgentTest, ReadersSeeWholeSetsWhileTriosAreSaved)
{
    ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES256 1"), "ok");
    const std::string reply = Send("stress 6");
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
}
} // namespace
