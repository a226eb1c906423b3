// Keys, certificates and DH parameters checked by the openssl command-line
// tool and Python's hashlib.
#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Crypto/DiffieHellman.h"
#include "Zyn/Crypto/Keys.h"
#include "Zyn/Crypto/OpenSslError.h"

#include <gtest/gtest.h>

#include <functional>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Zyn/Util/Util.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

using namespace Zyn::Crypto;
using Zyn::YString;
using ZynTest::Bytes;
using ZynTest::ToBytes;
using ZynTest::ToStdString;

const NamePairs kNames = {{"C", "US"}, {"O", "Tarvik Example"}, {"CN", "agent-7f3a"}};

// The key pairs take a moment to make: one of each kind for the whole program.
const KeyPair& EcdsaPair()
{
    static const KeyPair s_pair = GenerateEcdsaKeys();
    return s_pair;
}

const KeyPair& RsaPair()
{
    static const KeyPair s_pair = GenerateRsaKeys(2048, 65537);
    return s_pair;
}

ZynTest::ProgramResult Openssl(std::vector<std::string> args, const std::string& input = "")
{
    args.insert(args.begin(), "openssl");
    return ZynTest::RunProgram(args, input);
}

bool Contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

TEST(Keys, AesKeyIsPbkdf2HmacSha1AsPythonComputesIt)
{
    struct Case
    {
        std::string passPhrase;
        unsigned long long salt;
        unsigned int iterations;
    };
    const Case cases[] = {{"secret", 0x0102030405060708ull, 1000},
                          {"secret", 0x0807060504030201ull, 1000},
                          {"", 42, 1},
                          {"caf\xC3\xA9 \xE2\x82\xAC", 0xFFFFFFFFFFFFFFFFull, 7},
                          {"zero rounds", 5, 0}};
    std::string script = "import hashlib, sys\n"
                         "for a in sys.argv[1:]:\n"
                         "    p, s, n = a.split(':')\n"
                         "    k = hashlib.pbkdf2_hmac('sha1', bytes.fromhex(p),\n"
                         "        int(s).to_bytes(8, 'little'), max(int(n), 1), 32)\n"
                         "    print(k.hex())\n";
    std::vector<std::string> args;
    for (const Case& c : cases)
    {
        std::string hex;
        for (unsigned char b : c.passPhrase)
        {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        args.push_back(hex + ":" + std::to_string(c.salt) + ":" + std::to_string(c.iterations));
    }
    const std::vector<std::string> expected = ZynTest::Lines(ZynTest::RunPython(script, "", args));
    ASSERT_EQ(expected.size(), sizeof cases / sizeof *cases);
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const Bytes key = GenerateAesKey(cases[i].passPhrase, cases[i].salt, cases[i].iterations);
        ASSERT_EQ(key.Size(), 32u);
        EXPECT_EQ(Zyn::Util::DataToHex(key.Cast<unsigned char>(), 32), YString(expected[i]))
            << "case " << i;
    }
    // The salt enters least significant byte first: its byte-reversed image differs.
    EXPECT_NE(expected[0], expected[1]);
}

// Writes the pair and its certificate and runs the openssl checks every
// certificate of ours must pass. check is "ec" or "rsa".
void CheckWithOpenssl(const KeyPair& pair, const PemBuffer& certificate, const std::string& check)
{
    ZynTest::TempDir dir;
    const std::string certPath = dir / "cert.pem";
    const std::string keyPath = dir / "key.pem";
    ZynTest::WriteFile(certPath, ToStdString(certificate));
    ZynTest::WriteFile(keyPath, ToStdString(pair.second));

    const ZynTest::ProgramResult text = Openssl({"x509", "-text", "-noout", "-in", certPath});
    ASSERT_EQ(text.exitStatus, 0);
    EXPECT_TRUE(Contains(text.output, "Serial Number: 1 (0x1)")) << text.output;
    EXPECT_TRUE(Contains(text.output, "Subject: C = US, O = Tarvik Example, CN = agent-7f3a"))
        << text.output;
    EXPECT_TRUE(Contains(text.output, "Issuer: C = US, O = Tarvik Example, CN = agent-7f3a"));
    EXPECT_TRUE(Contains(text.output, "Version: 1 (0x0)"));
    EXPECT_TRUE(
        Contains(text.output, check == "ec" ? "ecdsa-with-SHA256" : "sha256WithRSAEncryption"));
    if (check == "ec")
    {
        EXPECT_TRUE(Contains(text.output, "ASN1 OID: secp521r1")) << text.output;
    }
    EXPECT_FALSE(Contains(text.output, "X509v3 extensions"));

    const ZynTest::ProgramResult verify = Openssl({"verify", "-CAfile", certPath, certPath});
    EXPECT_EQ(verify.exitStatus, 0);
    EXPECT_EQ(verify.output, certPath + ": OK\n");

    const ZynTest::ProgramResult pubout = Openssl({"pkey", "-pubout", "-in", keyPath});
    ASSERT_EQ(pubout.exitStatus, 0);
    EXPECT_EQ(pubout.output, ToStdString(pair.first));
    const ZynTest::ProgramResult certKey = Openssl({"x509", "-pubkey", "-noout", "-in", certPath});
    EXPECT_EQ(certKey.output, ToStdString(pair.first));

    const ZynTest::ProgramResult checked = Openssl({check, "-check", "-noout", "-in", keyPath});
    EXPECT_EQ(checked.exitStatus, 0);
    if (check == "rsa")
    {
        EXPECT_TRUE(Contains(checked.output, "RSA key ok")) << checked.output;
    }
}

TEST(Keys, EcdsaPairAndCertificatePassOpensslChecks)
{
    const KeyPair& pair = EcdsaPair();
    EXPECT_TRUE(Contains(ToStdString(pair.first), "-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_EQ(ToStdString(pair.second).rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
    const PemBuffer certificate = GenerateEcdsaX509(pair.second, kNames);
    CheckWithOpenssl(pair, certificate, "ec");

    // What the agent compares byte for byte.
    EXPECT_EQ(ToStdString(GetPublicFromX509(certificate)), ToStdString(pair.first));
    EXPECT_EQ(ToStdString(GetEcdsaPublicFromPrivate(pair.second)), ToStdString(pair.first));
    EXPECT_EQ(GetSubjectFromX509(certificate), kNames);
    EXPECT_EQ(GetIssuerFromX509(certificate), kNames);
}

TEST(Keys, RsaPairAndCertificatePassOpensslChecks)
{
    const KeyPair& pair = RsaPair();
    EXPECT_EQ(ToStdString(pair.second).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    const PemBuffer certificate = GenerateRsaX509(pair.second, kNames);
    CheckWithOpenssl(pair, certificate, "rsa");
    EXPECT_EQ(ToStdString(GetPublicFromX509(certificate)), ToStdString(pair.first));
    EXPECT_EQ(ToStdString(GetRsaPublicFromPrivate(pair.second)), ToStdString(pair.first));
    EXPECT_EQ(GetSubjectFromX509(certificate), kNames);
}

TEST(Keys, ReadsPkcs8PrivateKeysThatOpensslWrites)
{
    ZynTest::TempDir dir;
    const std::string keyPath = dir / "key.pem";
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out",
                       keyPath})
                  .exitStatus,
              0);
    const std::string pkcs8 = ZynTest::ReadFile(keyPath);
    ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const std::string expected = Openssl({"pkey", "-pubout", "-in", keyPath}).output;
    EXPECT_EQ(ToStdString(GetEcdsaPublicFromPrivate(ToBytes(pkcs8))), expected);
    const PemBuffer certificate = GenerateEcdsaX509(ToBytes(pkcs8), {});
    EXPECT_EQ(ToStdString(GetPublicFromX509(certificate)), expected);
}

TEST(Keys, CertificateWithoutNamesHasEmptySubjectAndIssuer)
{
    const PemBuffer certificate = GenerateEcdsaX509(EcdsaPair().second, {});
    EXPECT_TRUE(GetSubjectFromX509(certificate).empty());
    EXPECT_TRUE(GetIssuerFromX509(certificate).empty());
    VerifyX509(certificate, PemBuffer());
}

TEST(Keys, VerifyChecksTheSignatureAgainstTheRightKeyOnly)
{
    const PemBuffer ecCert = GenerateEcdsaX509(EcdsaPair().second, kNames);
    const PemBuffer rsaCert = GenerateRsaX509(RsaPair().second, kNames);
    VerifyX509(ecCert, PemBuffer());
    VerifyX509(ecCert, EcdsaPair().first);
    VerifyX509(rsaCert, RsaPair().first);

    const KeyPair otherEc = GenerateEcdsaKeys();
    const KeyPair otherRsa = GenerateRsaKeys(1024, 3);
    struct Case
    {
        const PemBuffer* certificate;
        const PemBuffer* key;
    };
    const Case wrong[] = {{&ecCert, &otherEc.first},
                          {&rsaCert, &otherRsa.first},
                          {&ecCert, &RsaPair().first},
                          {&rsaCert, &EcdsaPair().first}};
    for (const Case& c : wrong)
    {
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { VerifyX509(*c.certificate, *c.key); });
        EXPECT_EQ(e.code, 47u);
        EXPECT_EQ(e.mask, 15u);
        EXPECT_FALSE(e.info.empty());
    }

    // One flipped byte of the signature.
    std::string damaged = ToStdString(ecCert);
    const std::size_t end = damaged.find("-----END");
    damaged[end - 10] = damaged[end - 10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(ZynTest::CatchYError([&] { VerifyX509(ToBytes(damaged), PemBuffer()); }).code, 47u);
}

TEST(Keys, VerifyAcceptsAnExpiredCertificate)
{
    // An expired self-signed certificate, made here with OpenSSL itself.
    const PemBuffer& privatePem = EcdsaPair().second;
    BIO* in =
        BIO_new_mem_buf(privatePem.Cast<unsigned char>(), static_cast<int>(privatePem.Size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 9);
    X509_gmtime_adj(X509_getm_notBefore(x), -7200);
    X509_gmtime_adj(X509_getm_notAfter(x), -3600);
    X509_set_pubkey(x, key);
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, x);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    const std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    BIO_free(in);

    VerifyX509(ToBytes(pem), PemBuffer());
    VerifyX509(ToBytes(pem), EcdsaPair().first);
}

TEST(Keys, CertificatesOfOtherKeyKindsAreRefused)
{
    ZynTest::TempDir dir;
    ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", dir / "k.pem",
                       "-out", dir / "c.pem", "-subj", "/CN=other", "-days", "1"})
                  .exitStatus,
              0);
    const Bytes certificate = ToBytes(ZynTest::ReadFile(dir / "c.pem"));
    for (int which = 0; which < 2; ++which)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&] {
            if (which == 0)
                GetPublicFromX509(certificate);
            else
                VerifyX509(certificate, PemBuffer());
        });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.info, "Certificate validation supports only RSA and ECDSA");
    }
    // Subject and issuer do not depend on the key.
    const NamePairs expected = {{"CN", "other"}};
    EXPECT_EQ(GetSubjectFromX509(certificate), expected);
}

TEST(Keys, EmptyDamagedAndMismatchedInputsRaise)
{
    const Bytes empty;
    const std::vector<std::function<void()>> emptyCalls = {
        [&] { GenerateRsaX509(empty, kNames); },   [&] { GenerateEcdsaX509(empty, kNames); },
        [&] { GetPublicFromX509(empty); },         [&] { GetIssuerFromX509(empty); },
        [&] { GetSubjectFromX509(empty); },        [&] { GetRsaPublicFromPrivate(empty); },
        [&] { GetEcdsaPublicFromPrivate(empty); }, [&] { VerifyX509(empty, empty); },
        [&] { VerifyDiffieHellmanParam(empty); }};
    for (const std::function<void()>& call : emptyCalls)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError(call);
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.mask, 15u);
        EXPECT_EQ(e.info, "");
    }

    const Bytes garbage = ToBytes("-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
    const std::vector<std::function<void()>> wrongCalls = {
        [&] { GetPublicFromX509(garbage); },
        [&] { GetSubjectFromX509(EcdsaPair().first); },
        [&] { GenerateRsaX509(EcdsaPair().second, kNames); },
        [&] { GenerateEcdsaX509(RsaPair().second, kNames); },
        [&] { GetRsaPublicFromPrivate(EcdsaPair().second); },
        [&] { GetEcdsaPublicFromPrivate(garbage); },
        [&] { VerifyDiffieHellmanParam(garbage); },
        [&] { GenerateRsaKeys(2048, 4); }};
    for (const std::function<void()>& call : wrongCalls)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError(call);
        EXPECT_EQ(e.code, 47u);
        EXPECT_FALSE(e.info.empty());
    }
    ERR_clear_error();
}

TEST(Keys, TranslationTakesTheEarliestErrorAndEmptiesTheQueue)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_A_EC_KEY);
    const ZynTest::CaughtError first = ZynTest::CatchYError([] { TranslateOpenSslError(); });
    EXPECT_EQ(first.code, 47u);
    EXPECT_EQ(first.mask, 15u);
    EXPECT_TRUE(Contains(first.info, "expecting an rsa key")) << first.info;
    EXPECT_EQ(first.function, "TranslateOpenSslError");
    // The rest belonged to the same failure: nothing is left to be taken
    // for the cause of a later one.
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_A_EC_KEY);
    const ZynTest::CaughtError second =
        ZynTest::CatchYError([] { TranslateOpenSslError(12, "caller", "Caller"); });
    EXPECT_TRUE(Contains(second.info, "expecting an ec key")) << second.info;
    EXPECT_EQ(second.line, 12u);
    EXPECT_EQ(second.function, "Caller");
}

TEST(Keys, DiffieHellmanParametersPassOpensslAndAreMadeOncePerSize)
{
    const PemBuffer parameters = GenerateDiffieHellmanParam(512);
    EXPECT_EQ(ToStdString(parameters).rfind("-----BEGIN DH PARAMETERS-----\n", 0), 0u);
    VerifyDiffieHellmanParam(parameters);
    const ZynTest::ProgramResult checked =
        Openssl({"dhparam", "-check", "-noout", "-text"}, ToStdString(parameters));
    EXPECT_EQ(checked.exitStatus, 0);
    EXPECT_TRUE(Contains(checked.output, "DH Parameters: (512 bit)")) << checked.output;
    EXPECT_TRUE(Contains(checked.output, "G:    2 (0x2)")) << checked.output;
    EXPECT_EQ(ToStdString(GenerateDiffieHellmanParam(512)), ToStdString(parameters));
}

TEST(Keys, DiffieHellmanParametersThatFailTheCheckNameTheProblem)
{
    // p = 2^1024 - 1 (odd, not prime), g = 2, as PKCS#3 DER made by Python.
    const std::string pem =
        ZynTest::RunPython("import base64\n"
                           "def integer(v):\n"
                           "    b = v.to_bytes((v.bit_length() + 8) // 8, 'big')\n"
                           "    return b'\\x02' + length(len(b)) + b\n"
                           "def length(n):\n"
                           "    return bytes([n]) if n < 128 else bytes([0x82, n >> 8, n & 255])\n"
                           "body = integer(2**1024 - 1) + integer(2)\n"
                           "der = b'\\x30' + length(len(body)) + body\n"
                           "t = base64.b64encode(der).decode()\n"
                           "print('-----BEGIN DH PARAMETERS-----')\n"
                           "for i in range(0, len(t), 64): print(t[i:i+64])\n"
                           "print('-----END DH PARAMETERS-----')\n");
    const ZynTest::CaughtError e =
        ZynTest::ExpectYError([&] { VerifyDiffieHellmanParam(ToBytes(pem)); });
    EXPECT_EQ(e.code, 47u);
    EXPECT_EQ(e.mask, 510u);
    EXPECT_EQ(e.info.rfind("Generated Diffie Hellman parameters invalid: 0x", 0), 0u) << e.info;
}

} // namespace
