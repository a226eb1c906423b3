#pragma once

// Shared by the certificate and TLS tests: PEM buffers and files, and
// certificates made by tools nobody here wrote (the openssl tool and
// Python's cryptography package).

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Encryption/Encryption.h"
#include "Zyn/File/YPath.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace EncryptionTest
{
using Corvane::Encryption::PemBuffer;

inline Zyn::File::YPath Path(const std::string& text)
{
    return Zyn::File::YPath(Zyn::YString(text));
}

inline PemBuffer Pem(const std::string& text)
{
    PemBuffer heap(text.size());
    if (!text.empty())
        heap.Copy(0, text.data(), text.size());
    return heap;
}

inline std::string Text(const PemBuffer& heap)
{
    if (heap.Size() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(heap.Cast<unsigned char>()), heap.Size());
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// The permission bits as `stat -c %a` prints them, of the file a link
// leads to.
inline std::string Mode(const std::string& path)
{
    return ZynTest::RunProgram({"stat", "-L", "-c", "%a", path}).output;
}

// Runs the program; its standard output. Fails the test unless it exits 0.
inline std::string Tool(const std::vector<std::string>& argv, const std::string& input = "")
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv, input);
    EXPECT_EQ(result.exitStatus, 0) << argv[0] << " " << argv[1];
    return result.output;
}

// The system's interpreter, which has Debian's python3-cryptography.
inline std::string Python(const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ZynTest::PythonProgram(), "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return Tool(argv);
}

// Writes <out>.crt and <out>.key (PKCS#8): a certificate with the subject
// O=Appliance and, unless cn is "-", CN=cn, for a new key of the kind ("rsa"
// "ec": P-521, the agent's own curve, "ec384" or "ec256"), valid from
// `before` days from now to `after` days from now
// (negative: in the past); self-signed, or issued by the certificate and key
// <ca>.crt/<ca>.key when a sixth argument names ca.
const char* const s_makeCertificate = R"(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID
out, cn, kind, before, after = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
curves = {"ec": ec.SECP521R1(), "ec384": ec.SECP384R1(), "ec256": ec.SECP256R1()}
key = rsa.generate_private_key(65537, 2048) if kind == "rsa" else ec.generate_private_key(curves[kind])
attributes = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Appliance")]
if cn != "-":
    attributes.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
subject = x509.Name(attributes)
issuer, signer = subject, key
if len(sys.argv) > 6:
    ca = x509.load_pem_x509_certificate(open(sys.argv[6] + ".crt", "rb").read())
    issuer = ca.subject
    signer = serialization.load_pem_private_key(open(sys.argv[6] + ".key", "rb").read(), None)
now = datetime.datetime.utcnow()
certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
    .public_key(key.public_key()).serial_number(x509.random_serial_number())
    .not_valid_before(now + datetime.timedelta(days=before))
    .not_valid_after(now + datetime.timedelta(days=after))
    .sign(signer, hashes.SHA256()))
open(out + ".crt", "wb").write(certificate.public_bytes(serialization.Encoding.PEM))
open(out + ".key", "wb").write(key.private_bytes(serialization.Encoding.PEM,
    serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
)";

inline void MakeCertificate(const std::string& out, const std::string& cn, const std::string& kind,
                            int before, int after, const std::string& ca = "")
{
    std::vector<std::string> args{out, cn, kind, std::to_string(before), std::to_string(after)};
    if (!ca.empty())
        args.push_back(ca);
    Python(s_makeCertificate, args);
}

// A self-signed CA (<out>.crt, <out>.key) made by `openssl req`.
inline void MakeCa(const std::string& out, const std::string& name = "Test CA")
{
    Tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", out + ".key", "-out",
          out + ".crt"});
}

// Writes the pair's certificate and key as <out>.crt and <out>.key.
inline void WritePair(const Corvane::Encryption::CertKeyPair& pair, const std::string& out)
{
    ZynTest::WriteFile(out + ".crt", Text(pair.first));
    ZynTest::WriteFile(out + ".key", Text(pair.second));
}

// "subject=" and the certificate's subject as the openssl tool prints it
// (RFC 2253: last entry first).
inline std::string SubjectOf(const std::string& certificate)
{
    return Tool(
        {"openssl", "x509", "-in", certificate, "-noout", "-subject", "-nameopt", "RFC2253"});
}
} // namespace EncryptionTest
