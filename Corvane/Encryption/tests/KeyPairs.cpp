#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Encryption/CipherJson.h"
#include "Corvane/Encryption/Encryption.h"
#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/JSON/Parser.h"

#include "EncryptionTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

using namespace EncryptionTest;
using Corvane::Encryption::Cipher;
using Corvane::Encryption::GenerateCertKeyPair;
using Corvane::Encryption::GetCertUuid;

namespace
{
// Checks a certificate file's dates against now: prints the whole days from
// notBefore to now and from now to notAfter, and notAfter's year.
const char* const s_dates = R"(
import datetime, sys
lines = dict(l.split("=", 1) for l in sys.stdin.read().splitlines())
parse = lambda t: datetime.datetime.strptime(t, "%b %d %H:%M:%S %Y GMT")
now = datetime.datetime.utcnow()
before, after = parse(lines["notBefore"]), parse(lines["notAfter"])
print((now - before).days, (after - now).days, after.year)
)";

// Prints the UUID's version, whether its variant is RFC 4122's, and its
// canonical text.
const char* const s_uuid = R"(
import sys, uuid
u = uuid.UUID(sys.argv[1])
print(u.version, u.variant == uuid.RFC_4122, str(u))
)";

TEST(KeyPairs, GeneratedPairIsWhatOpensslExpects)
{
    ZynTest::TempDir dir;
    std::set<std::string> uuids;
    for (int i = 0; i < 3; ++i)
    {
        const std::string out = dir / ("pair" + std::to_string(i));
        WritePair(GenerateCertKeyPair(true), out);
        const std::string text = Tool({"openssl", "x509", "-in", out + ".crt", "-noout", "-text"});
        EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
        EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
        EXPECT_NE(text.find("ASN1 OID: secp521r1"), std::string::npos);

        // 2^31 s is 24855 days and some hours, about 68 years.
        const std::string span =
            Tool({ZynTest::PythonProgram(), "-c", s_dates},
                 Tool({"openssl", "x509", "-in", out + ".crt", "-noout", "-dates"}));
        int sinceBefore = 0, untilAfter = 0, year = 0;
        ASSERT_EQ(std::sscanf(span.c_str(), "%d %d %d", &sinceBefore, &untilAfter, &year), 3);
        EXPECT_EQ(sinceBefore, 24855);
        EXPECT_EQ(untilAfter, 24855);
        EXPECT_GT(year, 2049);

        EXPECT_EQ(Tool({"openssl", "pkey", "-in", out + ".key", "-pubout"}),
                  Tool({"openssl", "x509", "-in", out + ".crt", "-noout", "-pubkey"}));
        EXPECT_EQ(Tool({"openssl", "verify", "-CAfile", out + ".crt", out + ".crt"}),
                  out + ".crt: OK\n");
        EXPECT_EQ(ReadFile(out + ".key").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);

        const std::string subject = SubjectOf(out + ".crt");
        const std::string prefix = "subject=CN=";
        ASSERT_EQ(subject.rfind(prefix, 0), 0u) << subject;
        const std::string uuid = subject.substr(prefix.size(), 36);
        EXPECT_EQ(subject.substr(prefix.size() + 36), ",O=Tarvik Networks\\, Inc.,C=US\n");
        EXPECT_EQ(Python(s_uuid, {uuid}), "4 True " + uuid + "\n");
        EXPECT_EQ(GetCertUuid(Pem(ReadFile(out + ".crt"))), uuid);
        uuids.insert(uuid);
    }
    EXPECT_EQ(uuids.size(), 3u);
}

TEST(KeyPairs, PairWithoutUuidHasOnlyCountryAndOrganisation)
{
    const Corvane::Encryption::CertKeyPair pair = GenerateCertKeyPair(false);
    const Zyn::Crypto::NamePairs subject = Zyn::Crypto::GetSubjectFromX509(pair.first);
    ASSERT_EQ(subject.size(), 2u);
    EXPECT_EQ(subject[0], std::make_pair(Zyn::YString("C"), Zyn::YString("US")));
    EXPECT_EQ(subject[1], std::make_pair(Zyn::YString("O"), Zyn::YString("Tarvik Networks, Inc.")));
    const ZynTest::CaughtError error = ZynTest::ExpectYError([&] { GetCertUuid(pair.first); });
    EXPECT_EQ(error.code, Zyn::ZYNERR_MISMATCH);
    EXPECT_EQ(error.mask, 15u);
    EXPECT_EQ(error.info, "No UUID found in common name(s) of certifcate");
}

TEST(KeyPairs, UuidComesFromTheFirstCommonNameThatHoldsOne)
{
    const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const std::string upperA = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Case
    {
        const char* tool;
        std::string subject;  // for openssl req; the CN for Python
        std::string expected; // empty: no UUID
    };
    const std::vector<Case> cases{
        {"openssl", "/CN=agent.example.com/CN=" + b, b},
        {"openssl", "/CN=" + a + "/CN=" + b, a},
        {"openssl", "/CN=" + upperA, a},
        {"openssl", "/O=Tarvik/OU=" + a, ""},
        {"openssl", "/CN=not-a-uuid/CN=" + a.substr(1), ""},
        {"python", upperA, a},
        {"python", "-", ""},
    };
    ZynTest::TempDir dir;
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.subject);
        const std::string out = dir / ("c" + std::to_string(index++));
        if (std::string(c.tool) == "openssl")
            Tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-days", "1", "-subj", c.subject, "-keyout", out + ".key", "-out",
                  out + ".crt"});
        else
            MakeCertificate(out, c.subject, "rsa", 0, 1);
        const PemBuffer certificate = Pem(ReadFile(out + ".crt"));
        if (c.expected.empty())
        {
            const ZynTest::CaughtError error =
                ZynTest::ExpectYError([&] { GetCertUuid(certificate); });
            EXPECT_EQ(error.code, Zyn::ZYNERR_MISMATCH);
            EXPECT_EQ(error.info, "No UUID found in common name(s) of certifcate");
        }
        else
        {
            EXPECT_EQ(GetCertUuid(certificate), c.expected);
        }
    }
    // Not a certificate at all: the crypto layer's error.
    EXPECT_EQ(ZynTest::ExpectYError([] { GetCertUuid(Pem("-----BEGIN CERTIFICATE-----\n")); }).code,
              Zyn::ZYNERR_CYPHER_FAILURE);
}

TEST(KeyPairs, CipherNamesConvertBothWays)
{
    struct Case
    {
        const char* text;
        Cipher cipher;
    };
    const Case accepted[] = {
        {"NONE", Corvane::Encryption::NONE},
        {"off", Corvane::Encryption::NONE},
        {"Disabled", Corvane::Encryption::NONE},
        {"nO", Corvane::Encryption::NONE},
        {"ECDHE_AES128", Corvane::Encryption::ECDHE_AES128},
        {"ecdhe_aes128", Corvane::Encryption::ECDHE_AES128},
        {"AES128", Corvane::Encryption::ECDHE_AES128},
        {"128", Corvane::Encryption::ECDHE_AES128},
        {"ECDHE_AES256", Corvane::Encryption::ECDHE_AES256},
        {"AES256", Corvane::Encryption::ECDHE_AES256},
        {"256", Corvane::Encryption::ECDHE_AES256},
    };
    for (const Case& c : accepted)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Zyn::Util::FromString<Cipher>(c.text), c.cipher);
    }
    for (const char* text : {"aes 128", " 128", "128 ", "", "ECDHE-AES128", "aes1", "NONE\n",
                             "ECDHE_AES256x", "nonE_"})
    {
        SCOPED_TRACE(text);
        const ZynTest::CaughtError error =
            ZynTest::ExpectYError([&] { Zyn::Util::FromString<Cipher>(text); });
        EXPECT_EQ(error.code, Zyn::ZYNERR_INVALID_PARAM);
        EXPECT_EQ(error.mask, 510u);
        EXPECT_EQ(error.info, std::string("Unknown session cipher ") + text);
    }

    EXPECT_EQ(Zyn::Util::ToString(Corvane::Encryption::NONE), "NONE");
    EXPECT_EQ(Zyn::Util::ToString(Corvane::Encryption::ECDHE_AES128), "ECDHE_AES128");
    EXPECT_EQ(Zyn::Util::ToString(Zyn::Util::FromString<Cipher>("256")), "ECDHE_AES256");
    const ZynTest::CaughtError error =
        ZynTest::ExpectYError([] { Zyn::Util::ToString(static_cast<Cipher>(3)); });
    EXPECT_EQ(error.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(error.mask, 510u);
    EXPECT_EQ(error.info, "Unknown cipher value 3");
}

TEST(KeyPairs, CipherTravelsInJsonAsItsName)
{
    const std::string written =
        Zyn::JSON::YValue::Create<Cipher>(Corvane::Encryption::ECDHE_AES256)->Stringify(false);
    EXPECT_EQ(Python("import json, sys; print(json.loads(sys.argv[1]))", {written}),
              "ECDHE_AES256\n");
    EXPECT_EQ(ZynTest::ExpectYError([] {
                  Zyn::JSON::YValue::Create<Cipher>(static_cast<Cipher>(7));
              }).info,
              "Unknown cipher value 7");

    const boost::shared_ptr<Zyn::JSON::YValue> name = Zyn::JSON::Parse("\"Aes128\"");
    EXPECT_EQ(name->Convert<Cipher>(), Corvane::Encryption::ECDHE_AES128);
    const Cipher& cached = name->Get<Cipher>();
    EXPECT_EQ(&name->Get<Cipher>(), &cached);
    EXPECT_EQ(cached, Corvane::Encryption::ECDHE_AES128);

    const ZynTest::CaughtError number =
        ZynTest::ExpectYError([] { Zyn::JSON::Parse("2")->Convert<Cipher>(); });
    EXPECT_EQ(number.code, Zyn::ZYNERR_JSON_DECODE_FAILURE);
    EXPECT_EQ(number.mask, 15u);
    EXPECT_EQ(number.info, "Unable to convert json type to string");
    const ZynTest::CaughtError unknown =
        ZynTest::ExpectYError([] { Zyn::JSON::Parse("\"aes 256\"")->Get<Cipher>(); });
    EXPECT_EQ(unknown.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(unknown.info, "Unknown session cipher aes 256");
}
} // namespace
