// No PEM read asks for a pass phrase: encrypted keys (and PEM blocks with an
// encryption header) fail at once, in a child without a controlling
// terminal whose standard input is an open pipe that nothing is written to.
#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Crypto/DiffieHellman.h"
#include "Zyn/Crypto/Keys.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/IO/YSslContext.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ZynTest/RunProgram.h"

namespace
{
using Zyn::Crypto::PemBuffer;

PemBuffer Pem(const std::string& text)
{
    PemBuffer heap(text.size());
    heap.Copy(0, text.data(), text.size());
    return heap;
}

std::string Text(const PemBuffer& heap)
{
    return std::string(reinterpret_cast<const char*>(heap.Cast<unsigned char>()), heap.Size());
}

std::string Openssl(std::vector<std::string> args, const std::string& input)
{
    args.insert(args.begin(), "openssl");
    const ZynTest::ProgramResult result = ZynTest::RunProgram(args, input);
    EXPECT_EQ(result.exitStatus, 0) << args[1];
    return result.output;
}

// The PEM block with an encryption header after its first line, as an
// encrypting writer puts it: a reader must ask for a pass phrase to go on.
std::string WithEncryptionHeader(const std::string& pem)
{
    const std::string::size_type end = pem.find('\n') + 1;
    return pem.substr(0, end) +
           "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
           pem.substr(end);
}

typedef std::pair<std::string, std::function<void()>> Read;

// Runs each read in a child process (a new session, so no terminal; standard
// input a pipe held open here) and returns one line per read: its name and
// the YError code it raised, or "ok". Fails the test when the child does not
// finish within 20 seconds (a read waiting for input).
std::string RunWithoutTerminal(const std::vector<Read>& reads)
{
    int input[2];
    int output[2];
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::setsid();
        ::dup2(input[0], STDIN_FILENO);
        ::close(output[0]);
        bool written = true;
        for (const Read& entry : reads)
        {
            std::string outcome = "ok";
            try
            {
                entry.second();
            }
            catch (const Zyn::Exception::YError& error)
            {
                outcome = std::to_string(error.GetCcode());
            }
            const std::string line = entry.first + " " + outcome + "\n";
            written = ::write(output[1], line.data(), line.size()) ==
                          static_cast<ssize_t>(line.size()) &&
                      written;
        }
        ::_exit(written ? 0 : 1);
    }
    ::close(output[1]);
    std::string result;
    pollfd poll{output[0], POLLIN, 0};
    for (;;)
    {
        if (::poll(&poll, 1, 20000) <= 0)
        {
            ADD_FAILURE() << "a read waited for input; so far:\n" << result;
            ::kill(child, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(output[0]);
    ::close(input[0]);
    ::close(input[1]);
    return result;
}

TEST(PassPhrase, EncryptedPemFailsAtOnceInEveryReader)
{
    const Zyn::Crypto::KeyPair ec = Zyn::Crypto::GenerateEcdsaKeys();
    const Zyn::Crypto::KeyPair rsa = Zyn::Crypto::GenerateRsaKeys(2048, 65537);
    const PemBuffer certificate = Zyn::Crypto::GenerateEcdsaX509(ec.second, {{"CN", "agent"}});
    const std::string secret = "pass:secret";
    const PemBuffer ecTraditional =
        Pem(Openssl({"ec", "-aes256", "-passout", secret}, Text(ec.second)));
    const PemBuffer ecPkcs8 =
        Pem(Openssl({"pkcs8", "-topk8", "-v2", "aes256", "-passout", secret}, Text(ec.second)));
    const PemBuffer rsaPkcs8 =
        Pem(Openssl({"pkcs8", "-topk8", "-v2", "aes256", "-passout", secret}, Text(rsa.second)));
    const PemBuffer headerCertificate = Pem(WithEncryptionHeader(Text(certificate)));
    const PemBuffer parameters = Pem(Openssl(
        {"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "dh_param:ffdhe2048"}, ""));
    const PemBuffer headerParameters = Pem(WithEncryptionHeader(Text(parameters)));
    const PemBuffer headerPublic = Pem(WithEncryptionHeader(Text(ec.first)));
    ASSERT_NE(Text(ecTraditional).find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    ASSERT_NE(Text(ecPkcs8).find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);

    const auto context = []() {
        return std::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12);
    };
    const std::vector<Read> reads{
        {"ec-traditional", [&]() { Zyn::Crypto::GetEcdsaPublicFromPrivate(ecTraditional); }},
        {"ec-pkcs8", [&]() { Zyn::Crypto::GetEcdsaPublicFromPrivate(ecPkcs8); }},
        {"rsa-pkcs8", [&]() { Zyn::Crypto::GetRsaPublicFromPrivate(rsaPkcs8); }},
        {"certificate", [&]() { Zyn::Crypto::GetPublicFromX509(headerCertificate); }},
        {"verify", [&]() { Zyn::Crypto::VerifyX509(headerCertificate, ec.first); }},
        {"public-key", [&]() { Zyn::Crypto::VerifyX509(certificate, headerPublic); }},
        {"parameters", [&]() { Zyn::Crypto::VerifyDiffieHellmanParam(headerParameters); }},
        {"plain-parameters", [&]() { Zyn::Crypto::VerifyDiffieHellmanParam(parameters); }},
        {"context-key", [&]() { context()->SetPrivateKey(ecTraditional, Zyn::YString()); }},
        {"context-pkcs8", [&]() { context()->SetPrivateKey(ecPkcs8, Zyn::YString()); }},
        {"context-certificate", [&]() { context()->SetCertificate(headerCertificate, false); }},
        {"context-trusted", [&]() { context()->AddTrustedCert(headerCertificate); }},
        {"context-parameters", [&]() { context()->SetDiffieHellmanKey(headerParameters); }},
        // A pass phrase given on purpose still decrypts, and the next key
        // without one is not offered it.
        {"phrase",
         [&]() {
             const auto made = context();
             made->SetCertificate(certificate, true);
             made->SetPrivateKey(ecTraditional, "secret");
             made->SetDiffieHellmanKey(parameters);
         }},
        {"context-after-phrase",
         [&]() {
             const auto made = context();
             made->SetPrivateKey(ecTraditional, "secret");
             made->SetPrivateKey(ecPkcs8, Zyn::YString());
         }},
    };
    const std::string outcomes = RunWithoutTerminal(reads);
    const std::vector<std::string> lines = ZynTest::Lines(outcomes);
    ASSERT_EQ(lines.size(), reads.size()) << outcomes;
    for (const std::string& line : lines)
    {
        const std::string name = line.substr(0, line.find(' '));
        const std::string code = line.substr(line.find(' ') + 1);
        // The crypto layer's error in the crypto functions; the TLS layer's
        // own error in the context.
        if (name == "phrase" || name == "plain-parameters")
            EXPECT_EQ(code, "ok") << line;
        else if (name.rfind("context-", 0) == 0)
            EXPECT_NE(code, "ok") << line;
        else
            EXPECT_EQ(code, "47") << line;
    }
}
} // namespace
