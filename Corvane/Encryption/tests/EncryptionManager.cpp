// The basic loader, the encryption manager and its TLS contexts, run in a
// helper program copied beside a "ca.crt" of the test's own (the basic set's
// trust anchor lies beside the running executable) and driven line by line;
// the TLS peers are `openssl s_client` and Python's ssl module.

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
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

// Six TLS 1.2 connections to argv[1] with the certificate <argv[2]>.crt/.key,
// each after the first offering the session of the one before: prints how
// many resumed and whether all got "pong", or where one failed.
const char* const s_pythonResume = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
ctx.load_cert_chain(sys.argv[2] + ".crt", sys.argv[2] + ".key")
session, reused, pongs = None, 0, 0
for attempt in range(6):
    try:
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10),
                             session=session) as s:
            s.sendall(b"ping")
            if s.recv(4) == b"pong":
                pongs += 1
            reused += 1 if s.session_reused else 0
            session = s.session
    except (ssl.SSLError, OSError) as e:
        print("failed", attempt, e)
        sys.exit(0)
print("reused", reused, "pongs", pongs)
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

    // `openssl s_client` with the client certificate and further options.
    std::string OpensslWith(const std::string& port, const std::string& client,
                            const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{"openssl",  "s_client",
                                      "-connect", "127.0.0.1:" + port,
                                      "-tls1_2",  "-ign_eof",
                                      "-cert",    m_dir / (client + ".crt"),
                                      "-key",     m_dir / (client + ".key")};
        argv.insert(argv.end(), options.begin(), options.end());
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
TEST_F(EncryptionAgentTest, ResumingClientsResumeInBothContexts)
{
    ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 1"), "ok");
    MakeClient("client");
    MakeTrio("t");
    for (const bool paired : {false, true})
    {
        SCOPED_TRACE(paired ? "paired" : "basic");
        if (paired)
        {
            ASSERT_EQ(Save("t"), "ok");
        }
        const std::string client = paired ? "t.qov" : "client";
        const std::string port = Listen();

        // Five reconnections offering the session (by ticket), and five by
        // session id alone: none meets an alert.
        for (const char* tickets : {"", "-no_ticket"})
        {
            SCOPED_TRACE(tickets);
            std::vector<std::string> options{"-reconnect"};
            if (*tickets != '\0')
                options.push_back(tickets);
            const std::string output = OpensslWith(port, client, options);
            EXPECT_EQ(output.find("alert"), std::string::npos) << output;
            std::size_t reused = 0;
            std::size_t connected = 0;
            for (const std::string& line : ZynTest::Lines(output))
            {
                reused += line.rfind("Reused, TLSv1.2", 0) == 0 ? 1 : 0;
                connected +=
                    line.rfind("Reused, TLSv1.2", 0) == 0 || line.rfind("New, TLSv1.2", 0) == 0 ? 1
                                                                                                : 0;
            }
            EXPECT_EQ(connected, 6u) << output;
            // A ticket always resumes. A session id resumes while the server
            // still caches the session: a connection closed without a
            // close_notify takes its session out of the cache (OpenSSL's
            // guard against truncation), and the next client then gets a
            // full handshake.
            if (*tickets == '\0')
            {
                EXPECT_EQ(reused, 5u) << output;
            }
        }
        EXPECT_EQ(Python(s_pythonResume, {port, m_dir / client}), "reused 5 pongs 6\n");
    }
    // A session of the basic context is not taken by the paired one: a full
    // handshake, and the paired context verifies the certificate itself.
    const std::string basicPort = Listen();
    const std::string session = m_dir / "basic.session";
    const std::string first = OpensslWith(basicPort, "t.qov", {"-sess_out", session});
    EXPECT_NE(first.find("pong"), std::string::npos) << first;
    ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 1"), "ok");
    const std::string again = OpensslWith(Listen(), "t.qov", {"-sess_in", session});
    EXPECT_NE(again.find("New, TLSv1.2"), std::string::npos) << again;
    EXPECT_NE(again.find("pong"), std::string::npos) << again;
}

TEST_F(EncryptionAgentTest, ClientCertificatesOnTheCommonCurvesAreAccepted)
{
    ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES256 1"), "ok");
    MakeCertificate(m_dir / "p256", "p256", "ec256", 0, 2, m_dir / "ca");
    MakeCertificate(m_dir / "p384", "p384", "ec384", 0, 2, m_dir / "ca");
    MakeCertificate(m_dir / "strange384", "strange", "ec384", 0, 2);
    const std::string port = Listen();
    EXPECT_TRUE(Accepted(port, "p256"));
    EXPECT_TRUE(Accepted(port, "p384"));
    EXPECT_FALSE(Accepted(port, "strange384"));

    // The agent's curve is chosen whenever the client offers it, whatever
    // the client prefers.
    const std::string preferring = OpensslWith(port, "p256", {"-groups", "P-256:P-384:P-521"});
    EXPECT_NE(preferring.find("Server Temp Key: ECDH, secp521r1, 521 bits"), std::string::npos)
        << preferring;
    EXPECT_NE(preferring.find("pong"), std::string::npos);
}

TEST_F(EncryptionAgentTest, CertificateRequestNamesTheTrustAnchors)
{
    ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 1"), "ok");
    MakeClient("client");
    const auto caNames = [](const std::string& output) {
        std::vector<std::string> names;
        const std::vector<std::string> lines = ZynTest::Lines(output);
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            if (lines[i] != "Acceptable client certificate CA names")
                continue;
            for (++i; i < lines.size() && lines[i].rfind("Requested Signature", 0) != 0 &&
                      lines[i].rfind("Client Certificate Types", 0) != 0;
                 ++i)
                names.push_back(lines[i]);
        }
        return names;
    };
    EXPECT_EQ(caNames(OpensslWith(Listen(), "client", {})),
              std::vector<std::string>({"CN = Test CA"}));

    MakeTrio("t");
    ASSERT_EQ(Save("t"), "ok");
    const std::string uuid = Corvane::Encryption::GetCertUuid(Pem(ReadFile(m_dir / "t.agent.crt")));
    std::string upper = uuid;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(caNames(OpensslWith(Listen(), "t.qov", {})),
              std::vector<std::string>({"O = Appliance, CN = " + upper, "CN = Test CA"}));
}

TEST_F(EncryptionAgentTest, EncryptedKeysFailAtOnceWithoutReadingInput)
{
    // Whatever hangs ends the agent, and the test with it.
    ASSERT_EQ(Send("deadline 20"), "ok");
    ASSERT_EQ(Send("basic " + m_base + " 1 " + m_dir / "set"), "ok");
    const std::string key = m_base + "/noauth_ecdsa.key";
    const std::string plain = ReadFile(key);
    // The traditional form with an encryption header, and encrypted PKCS#8.
    const std::vector<std::vector<std::string>> encryptions{
        {"openssl", "ec", "-aes256", "-passout", "pass:secret"},
        {"openssl", "pkcs8", "-topk8", "-v2", "aes256", "-passout", "pass:secret"}};
    for (const std::vector<std::string>& encrypt : encryptions)
    {
        SCOPED_TRACE(encrypt[1]);
        const std::string encrypted = Tool(encrypt, plain);
        ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
        ZynTest::WriteFile(m_dir / "encrypted.key", encrypted);
        ZynTest::WriteFile(key, encrypted);
        // The next line would be taken for the pass phrase if anything read
        // standard input; the replies show that nothing did.
        m_agent->WriteLine("basic " + m_base + " 0 " + m_dir / "set");
        m_agent->WriteLine("fired");
        const std::string reply = m_agent->ReadLine();
        EXPECT_EQ(reply.rfind("error 47 ", 0), 0u) << reply;
        EXPECT_EQ(m_agent->ReadLine(), "ok 0");
        ZynTest::WriteFile(key, plain);
    }
    // With a manager: a stored encrypted agent.key leaves the agent unpaired,
    // a new one is refused.
    MakeTrio("t");
    ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 0"), "ok");
    ASSERT_EQ(Save("t"), "ok");
    const std::string encrypted = Tool(encryptions[0], ReadFile(m_dir / "t.agent.key"));
    ZynTest::WriteFile(m_dir / "encrypted.key", encrypted);
    m_agent->WriteLine("save " + m_dir / "t.agent.crt" + " " + m_dir / "encrypted.key" + " " +
                       m_dir / "t.qov.crt");
    m_agent->WriteLine("fired");
    const std::string refused = m_agent->ReadLine();
    EXPECT_EQ(refused.rfind("error 47 ", 0), 0u) << refused;
    EXPECT_EQ(m_agent->ReadLine(), "ok 0");
    ZynTest::WriteFile(m_base + "/agent.key", encrypted);
    m_agent->WriteLine("manager " + m_base + " ECDHE_AES128 0");
    m_agent->WriteLine("set " + m_dir / "set");
    EXPECT_EQ(m_agent->ReadLine(), "ok");
    EXPECT_EQ(m_agent->ReadLine(), "ok 0");
    // One line from the first manager (not paired yet), one for the key.
    EXPECT_EQ(LogLines("Could not verify authorized certificate and private key (").size(), 2u);
    EXPECT_EQ(Send("deadline 0"), "ok");
}
// The trio's replacement, stopped by SIGKILL or failed (EIO) at each of its
// steps in turn, from each starting point: no pairing yet, a pairing saved
// by this version, and plain files of an earlier one. The next start always
// loads one whole trio, the old or the new one (a failure reported to the
// caller leaves the old one, in memory too), what the file names show is
// that trio, and no other copy of a private key is left.
class TrioReplacementTest
    : public EncryptionAgentTest,
      public ::testing::WithParamInterface<std::tuple<const char*, const char*>>
{
protected:
    // Which trio the files hold: "a", "b" or "none" (unpaired); fails the
    // test when the loaded set is no whole trio.
    std::string Loaded(const std::string& set)
    {
        const std::string paired = Send("set " + m_dir / set);
        if (paired == "ok 0")
            return "none";
        EXPECT_EQ(paired, "ok 1");
        for (const char* trio : {"a", "b"})
        {
            const std::string name(trio);
            if (ReadFile(m_dir / (set + ".crt")) == ReadFile(m_dir / (name + ".agent.crt")))
            {
                EXPECT_EQ(ReadFile(m_dir / (set + ".key")),
                          ReadFile(m_dir / (name + ".agent.key")));
                EXPECT_EQ(ReadFile(m_dir / (set + ".trusted")),
                          ReadFile(m_dir / (name + ".qov.crt")));
                return name;
            }
        }
        ADD_FAILURE() << "the loaded certificate is of neither trio";
        return "?";
    }

    static std::vector<std::string> Names(const std::string& directory)
    {
        std::vector<std::string> names;
        DIR* entries = ::opendir(directory.c_str());
        if (entries == nullptr)
            return names;
        while (const dirent* entry = ::readdir(entries))
        {
            const std::string name(entry->d_name);
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(entries);
        return names;
    }

    // The entries of the base directory that are not the two sets' own.
    std::vector<std::string> Strays() const
    {
        std::vector<std::string> strays;
        int noauthGenerations = 0;
        int pairingGenerations = 0;
        for (const std::string& name : Names(m_base))
        {
            if (name == "noauth_ecdsa.crt" || name == "noauth_ecdsa.key" || name == "agent.crt" ||
                name == "agent.key" || name == "qov.crt" || name == ".noauth" || name == ".pairing")
                continue;
            if (name.rfind(".noauth.", 0) == 0 && name.size() == 24 && ++noauthGenerations == 1)
                continue;
            if (name.rfind(".pairing.", 0) == 0 && name.size() == 25 && ++pairingGenerations == 1)
                continue;
            strays.push_back(name);
        }
        return strays;
    }

    // How many plain files in the base directory and the directories in it
    // hold a private key.
    int KeyFiles() const
    {
        int found = 0;
        std::vector<std::string> directories{m_base};
        for (const std::string& name : Names(m_base))
        {
            // Not through the links to the generations.
            struct stat status;
            const std::string path = m_base + "/" + name;
            if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                directories.push_back(path);
        }
        for (const std::string& directory : directories)
        {
            for (const std::string& name : Names(directory))
            {
                struct stat status;
                const std::string path = directory + "/" + name;
                if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                    ReadFile(path).find("PRIVATE KEY") != std::string::npos)
                    ++found;
            }
        }
        return found;
    }
};

TEST_P(TrioReplacementTest, EveryStepKilledOrFailedLeavesOneWholeTrio)
{
    const std::string start = std::get<0>(GetParam());
    const std::string mode = std::get<1>(GetParam());
    MakeTrio("a");
    MakeTrio("b");
    const std::string old = start == "none" ? "none" : "a";
    bool finished = false;
    for (unsigned int step = 0; !finished && step < 60; ++step)
    {
        SCOPED_TRACE(mode + " at step " + std::to_string(step));
        Tool({"rm", "-rf", m_base});
        ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 1"), "ok");
        if (start == "paired")
        {
            ASSERT_EQ(Save("a"), "ok");
        }
        if (start == "legacy")
        {
            for (const char* name : {"agent.crt", "agent.key"})
                ZynTest::WriteFile(m_base + "/" + name, ReadFile(m_dir / "a." + name));
            ZynTest::WriteFile(m_base + "/qov.crt", ReadFile(m_dir / "a.qov.crt"));
            ASSERT_EQ(::chmod((m_base + "/agent.key").c_str(), 0600), 0);
            // A temporary copy that an earlier version's replacement left.
            ZynTest::WriteFile(m_base + "/.agent.key.0123456789abcdef.tmp",
                               ReadFile(m_dir / "b.agent.key"));
            ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 1"), "ok");
            EXPECT_FALSE(Exists(m_base + "/.agent.key.0123456789abcdef.tmp"));
        }
        ASSERT_EQ(Loaded("before"), old);

        const std::string files =
            m_dir / "b.agent.crt" + " " + m_dir / "b.agent.key" + " " + m_dir / "b.qov.crt";
        std::string inMemory = "?";
        if (mode == "kill")
        {
            // A child of the agent saves and is killed at the step.
            const std::string reply = Send("killsave " + std::to_string(step) + " " + files);
            EXPECT_TRUE(reply == "ok killed" || reply == "ok saved") << reply;
            finished = reply == "ok saved";
            if (finished)
                inMemory = "b";
        }
        else
        {
            ASSERT_EQ(Send("fault " + std::to_string(step) + " fail"), "ok");
            const std::string reply = Send("save " + files);
            // A failure is reported only when the old trio stays.
            inMemory = Loaded("memory");
            EXPECT_EQ(inMemory, reply == "ok" ? "b" : old) << reply;
            finished = Send("fired") == "ok 0";
        }

        // The next start: a new manager reads the files afresh.
        ASSERT_EQ(Send("manager " + m_base + " ECDHE_AES128 0"), "ok");
        const std::string loaded = Loaded("after");
        EXPECT_TRUE(loaded == old || loaded == "b") << loaded;
        if (inMemory != "?")
        {
            EXPECT_EQ(loaded, inMemory);
        }
        if (loaded != "none")
        {
            // What a reader of the names sees is that trio.
            EXPECT_EQ(ReadFile(m_base + "/agent.crt"), ReadFile(m_dir / (loaded + ".agent.crt")));
            EXPECT_EQ(ReadFile(m_base + "/agent.key"), ReadFile(m_dir / (loaded + ".agent.key")));
            EXPECT_EQ(ReadFile(m_base + "/qov.crt"), ReadFile(m_dir / (loaded + ".qov.crt")));
            struct stat status;
            ASSERT_EQ(::stat((m_base + "/agent.key").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0600u);
        }
        const std::vector<std::string> strays = Strays();
        EXPECT_TRUE(strays.empty()) << strays.front();
        // The unauthorized key and the paired key in force, no other.
        EXPECT_EQ(KeyFiles(), loaded == "none" ? 1 : 2);
    }
    EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(StartsAndFaults, TrioReplacementTest,
                         ::testing::Combine(::testing::Values("none", "paired", "legacy"),
                                            ::testing::Values("kill", "fail")));
} // namespace
