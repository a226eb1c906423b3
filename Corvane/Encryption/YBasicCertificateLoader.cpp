/*
 * Builds the basic certificate set from a trusted certificate beside the executable and a
 * certificate and key in the base directory. Load works in two stages: a failure of the trusted
 * certificate ends it, while a failure of the pair can be repaired by generating and storing a new
 * one. The file name getters feed both the path getters and the calls that read and replace the
 * pair, so the names stay in step.
 */
#include "Corvane/Encryption/YBasicCertificateLoader.h"

#include <boost/make_shared.hpp>

#include "Corvane/Encryption/ErrorText.h"
#include "Corvane/Encryption/KeyFiles.h"
#include "Corvane/Encryption/PublicKeys.h"
#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Crypto/Keys.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"

namespace Corvane
{
namespace Encryption
{
namespace
{
const char kFile[] = "Corvane/Encryption/YBasicCertificateLoader";
// The generations of the pair are ".noauth.*" in the base directory.
const char kSetName[] = "noauth";
} // namespace

YBasicCertificateLoader::YBasicCertificateLoader(Zyn::File::YPath basePath, bool generateIfInvalid)
    : m_basePath(std::move(basePath))
    , m_generateIfInvalid(generateIfInvalid)
{
}

const char* YBasicCertificateLoader::GetCertificateFileName() const
{
    return "noauth_ecdsa.crt";
}

const char* YBasicCertificateLoader::GetPrivateKeyFileName() const
{
    return "noauth_ecdsa.key";
}

const char* YBasicCertificateLoader::GetTrustedCertFileName() const
{
    return "ca.crt";
}

Zyn::File::YPath YBasicCertificateLoader::GetBasePath() const
{
    return m_basePath;
}

Zyn::File::YPath YBasicCertificateLoader::GetCertificatePath() const
{
    return m_basePath + Zyn::YString(GetCertificateFileName());
}

Zyn::File::YPath YBasicCertificateLoader::GetPrivateKeyPath() const
{
    return m_basePath + Zyn::YString(GetPrivateKeyFileName());
}

Zyn::File::YPath YBasicCertificateLoader::GetTrustedCertPath() const
{
    return Zyn::Environment::GetPathToSelf().RemoveFile() + Zyn::YString(GetTrustedCertFileName());
}

boost::shared_ptr<YCertificateSet> YBasicCertificateLoader::Load()
{
    PemBuffer trusted;
    try
    {
        trusted = Zyn::File::GetContents(GetTrustedCertPath());
        Zyn::Crypto::VerifyX509(trusted, PemBuffer());
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(510, Zyn::Log::GetLogPrefix(*this),
                "Could not verify trusted certificate (" << ErrorText(error) << ")");
        throw;
    }

    PemBuffer certificate;
    PemBuffer privateKey;
    try
    {
        // The result follows the order of the names given here: the certificate is first, the
        // private key second.
        std::vector<PemBuffer> pair = ReadKeyFileSet(
            m_basePath, kSetName, {GetCertificateFileName(), GetPrivateKeyFileName()});
        certificate = std::move(pair[0]);
        privateKey = std::move(pair[1]);
        // The public half is derived from the private key, so the comparison below ties the key to
        // the certificate without trusting the file names.
        const PemBuffer publicKey = Zyn::Crypto::GetEcdsaPublicFromPrivate(privateKey);
        // This error is thrown inside the try block and lands in the handler below, so a
        // mismatched pair is treated like a missing or unreadable one.
        if (!IsSamePublicKey(publicKey, Zyn::Crypto::GetPublicFromX509(certificate)))
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                             Zyn::ZYNERR_MISMATCH, __LINE__, kFile, "Load",
                                             "Private key and certificate do not match");
        // Checking the signature with the pair's own public key accepts only a certificate signed
        // by that key.
        Zyn::Crypto::VerifyX509(certificate, publicKey);
    }
    catch (const Zyn::Exception::YError& error)
    {
        if (!m_generateIfInvalid)
        {
            ZYN_LOG(510, Zyn::Log::GetLogPrefix(*this),
                    "Could not verify unauthorized certificate and private key ("
                        << ErrorText(error) << ")");
            throw;
        }
        ZYN_LOG(510, Zyn::Log::GetLogPrefix(*this),
                "Could not verify unauthorized certificate and private key ("
                    << ErrorText(error) << "); generating new ones");
        // Both halves are replaced together, even if only one was bad, since an old half would not
        // match a new one.
        CertKeyPair pair = GenerateCertKeyPair(false);
        certificate = std::move(pair.first);
        privateKey = std::move(pair.second);
        Zyn::File::CreatePath(m_basePath, true);
        // The entries hold pointers to the two local buffers, so these may be moved into the
        // result only after this call returns. An error raised here is not caught by the handler
        // it occurs in: it leaves Load, and the new pair is not returned.
        ReplaceKeyFileSet(m_basePath, kSetName,
                          {KeyFile{GetCertificateFileName(), &certificate, 0644},
                           KeyFile{GetPrivateKeyFileName(), &privateKey, 0600}});
    }
    // The final false marks the set as basic, not two-way; YEncryptionManager chooses its trust
    // and session settings by this flag.
    return boost::make_shared<YCertificateSet>(std::move(certificate), std::move(privateKey),
                                               std::move(trusted), false);
}
} // namespace Encryption
} // namespace Corvane
