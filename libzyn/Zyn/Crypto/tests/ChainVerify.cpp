// Chain verification against a trusted authority, with certificates made by
// Python's cryptography package and checked against the openssl tool's verdict.
#include "Zyn/Crypto/Certificates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace Zyn::Crypto;
using ZynTest::ToBytes;

// Writes into argv[1]: ca and other (authorities), and leaves issued by ca
// (good, expired, future, ec) or by other (foreign), each as <name>.crt.
const char* const s_makeSet = R"(
import datetime, os, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID
out = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)
def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def build(subject, issuer, public, signer, start, end, ca):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public)
         .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    return b.sign(signer, hashes.SHA256())
def save(n, cert):
    open(os.path.join(out, n + ".crt"), "wb").write(cert.public_bytes(serialization.Encoding.PEM))
cas = {}
for n in ("ca", "other"):
    key = rsa.generate_private_key(65537, 2048)
    cert = build(name(n), name(n), key.public_key(), key, now - day, now + 30 * day, True)
    cas[n] = (cert, key)
    save(n, cert)
leaf = rsa.generate_private_key(65537, 2048)
for n, issuer, start, end, public in (
        ("good", "ca", now - day, now + day, leaf.public_key()),
        ("expired", "ca", now - 3 * day, now - day, leaf.public_key()),
        ("future", "ca", now + day, now + 3 * day, leaf.public_key()),
        ("ec", "ca", now - day, now + day, ec.generate_private_key(ec.SECP256R1()).public_key()),
        ("foreign", "other", now - day, now + day, leaf.public_key())):
    save(n, build(name(n), cas[issuer][0].subject, public, cas[issuer][1], start, end, False))
)";

// Reads one certificate of the set as PEM text; the script must have filled dir first. Returning
// text lets a caller join two certificates into one trusted buffer.
std::string Crt(const ZynTest::TempDir& dir, const std::string& name)
{
    return ZynTest::ReadFile(dir.Path() + "/" + name + ".crt");
}
} // namespace

TEST(ChainVerify, VerdictsAsOneTableAgreeWithOpenssl)
{
    ZynTest::TempDir dir;
    // The script dates its certificates from the moment it runs, so the expired and future leaves
    // keep their meaning on whatever day the test runs.
    ZynTest::RunPython(s_makeSet, "", {dir.Path()});
    const PemBuffer ca = ToBytes(Crt(dir, "ca"));

    // A row ends in one of two ways. With code 0 the call returns and verdict is compared; with
    // another code it raises and text must occur in the error's info, while the row's verdict is
    // ignored.
    struct Case
    {
        std::string name;
        unsigned int code;
        X509ChainVerdict verdict;
        std::string text;
        bool opensslAccepts;
    };
    // The future leaf starts a day from now and is the one row where the two sides differ:
    // VerifyX509Chain returns a verdict without raising, while the tool rejects it. The authority
    // ca passes as its own leaf because it is in the trusted buffer; other, equally self-signed,
    // is not there and fails.
    const std::vector<Case> cases = {
        {"good", 0, X509_CHAIN_VALID, "", true},
        {"ec", 0, X509_CHAIN_VALID, "", true},
        {"future", 0, X509_CHAIN_NOT_YET_VALID, "", false},
        {"expired", 47, X509_CHAIN_VALID, "certificate has expired", false},
        {"foreign", 47, X509_CHAIN_VALID, "unable to get local issuer certificate", false},
        {"other", 47, X509_CHAIN_VALID, "self-signed certificate", false},
        {"ca", 0, X509_CHAIN_VALID, "", true},
    };
    for (const Case& c : cases)
    {
        // Keeps this value when the call raises, so it says nothing by itself and is compared only
        // for code 0.
        X509ChainVerdict verdict = X509_CHAIN_VALID;
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { verdict = VerifyX509Chain(ToBytes(Crt(dir, c.name)), ca); });
        EXPECT_EQ(e.code, c.code) << c.name;
        if (c.code == 0)
            EXPECT_EQ(verdict, c.verdict) << c.name;
        else
            EXPECT_NE(e.info.find(c.text), std::string::npos) << c.name << ": " << e.info;

        // The tool gets the same leaf and the same single authority. Its exit status alone
        // decides; the output is printed only when the expectation fails.
        const ZynTest::ProgramResult openssl =
            ZynTest::RunProgram({"openssl", "verify", "-CAfile", dir.Path() + "/ca.crt",
                                 dir.Path() + "/" + c.name + ".crt"});
        EXPECT_EQ(openssl.exitStatus == 0, c.opensslAccepts) << c.name << ": " << openssl.output;
    }

    // A trusted buffer with two authorities admits the leaves of either.
    const PemBuffer both = ToBytes(Crt(dir, "ca") + Crt(dir, "other"));
    // The same leaf raised 47 in the table with ca alone, so success here shows that the second
    // certificate in the buffer is read too.
    EXPECT_EQ(VerifyX509Chain(ToBytes(Crt(dir, "foreign")), both), X509_CHAIN_VALID);
}

TEST(ChainVerify, EmptyAndUnreadableBuffersRaise)
{
    ZynTest::TempDir dir;
    ZynTest::RunPython(s_makeSet, "", {dir.Path()});
    const PemBuffer ca = ToBytes(Crt(dir, "ca"));
    const PemBuffer good = ToBytes(Crt(dir, "good"));
    // An empty buffer on either side gives 58; the two calls after these pass text that holds no
    // certificate and give 47.
    EXPECT_EQ(ZynTest::CatchYError([&] { VerifyX509Chain(PemBuffer(), ca); }).code, 58u);
    EXPECT_EQ(ZynTest::CatchYError([&] { VerifyX509Chain(good, PemBuffer()); }).code, 58u);
    EXPECT_EQ(ZynTest::CatchYError([&] { VerifyX509Chain(ToBytes("not a certificate"), ca); }).code,
              47u);
    EXPECT_EQ(ZynTest::CatchYError([&] { VerifyX509Chain(good, ToBytes("no authority")); }).code,
              47u);
    // The verification leaves nothing queued for the next OpenSSL caller.
    VerifyX509Chain(good, ca);
    // The failing call stands between two that succeed, so an error it left behind could show in
    // the last verdict.
    EXPECT_EQ(ZynTest::CatchYError([&] { VerifyX509Chain(ToBytes(Crt(dir, "expired")), ca); }).code,
              47u);
    EXPECT_EQ(VerifyX509Chain(good, ca), X509_CHAIN_VALID);
}
