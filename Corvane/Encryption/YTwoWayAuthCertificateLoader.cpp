/*
 * Keeps the paired certificate trio on disk and hands it out as one set. The file name getters are
 * the single source of the three names, and loading, saving and the path getters all build on
 * them. Loading reads the trio under the lock, checks it and moves the buffers into a new set.
 * Saving runs the same check first and only then takes the lock to replace the files, so both
 * directions accept exactly the same trios.
 */
#include "Corvane/Encryption/YTwoWayAuthCertificateLoader.h"

#include <boost/make_shared.hpp>

#include "Corvane/Encryption/ErrorText.h"
#include "Corvane/Encryption/KeyFiles.h"
#include "Corvane/Encryption/PublicKeys.h"
#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Crypto/Keys.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/Log/Log.h"

namespace Corvane
{
namespace Encryption
{
namespace
{
const char kFile[] = "Corvane/Encryption/YTwoWayAuthCertificateLoader";
// The generations of the trio are ".pairing.*" in the base directory.
const char kSetName[] = "pairing";

// The caller passes its own __LINE__, so the error tells which check failed. The function name in
// the error is fixed, so this fits calls from VerifyAuthFiles only.
[[noreturn]] void RaiseMismatch(unsigned int line, const char* text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, Zyn::ZYNERR_MISMATCH,
                                     line, kFile, "VerifyAuthFiles", text);
}
} // namespace

YTwoWayAuthCertificateLoader::YTwoWayAuthCertificateLoader(Zyn::File::YPath basePath)
    : m_basePath(std::move(basePath))
{
}

const char* YTwoWayAuthCertificateLoader::GetCertificateFileName() const
{
    return "agent.crt";
}

const char* YTwoWayAuthCertificateLoader::GetPrivateKeyFileName() const
{
    return "agent.key";
}

const char* YTwoWayAuthCertificateLoader::GetTrustedCertFileName() const
{
    return "qov.crt";
}

Zyn::File::YPath YTwoWayAuthCertificateLoader::GetBasePath() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_basePath;
}

// Shares the lock with Load and SaveAuthFiles, so a call from another thread waits until their
// file work is done.
Zyn::File::YPath YTwoWayAuthCertificateLoader::GetCertificatePath() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_basePath + Zyn::YString(GetCertificateFileName());
}

Zyn::File::YPath YTwoWayAuthCertificateLoader::GetPrivateKeyPath() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_basePath + Zyn::YString(GetPrivateKeyFileName());
}

Zyn::File::YPath YTwoWayAuthCertificateLoader::GetTrustedCertPath() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_basePath + Zyn::YString(GetTrustedCertFileName());
}

boost::shared_ptr<YCertificateSet> YTwoWayAuthCertificateLoader::Load()
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // Declared outside the try block because the set is built from them after it.
    PemBuffer certificate;
    PemBuffer privateKey;
    PemBuffer trusted;
    try
    {
        // The order of the names decides what trio[0], trio[1] and trio[2] hold below; change both
        // together.
        std::vector<PemBuffer> trio = ReadKeyFileSet(
            m_basePath, kSetName,
            {GetCertificateFileName(), GetPrivateKeyFileName(), GetTrustedCertFileName()});
        certificate = std::move(trio[0]);
        privateKey = std::move(trio[1]);
        trusted = std::move(trio[2]);
        VerifyAuthFiles(certificate, privateKey, trusted);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(510, Zyn::Log::GetLogPrefix(*this),
                "Could not verify authorized certificate and private key (" << ErrorText(error)
                                                                            << ")");
        throw;
    }
    return boost::make_shared<YCertificateSet>(std::move(certificate), std::move(privateKey),
                                               std::move(trusted), true);
}

void YTwoWayAuthCertificateLoader::VerifyAuthFiles(const PemBuffer& certificate,
                                                   const PemBuffer& privateKey,
                                                   const PemBuffer& trustedCertificate) const
{
    // All three keys are extracted before anything is compared, so an unreadable input raises its
    // own error rather than a mismatch.
    const PemBuffer publicKey = Zyn::Crypto::GetEcdsaPublicFromPrivate(privateKey);
    const PemBuffer certificateKey = Zyn::Crypto::GetPublicFromX509(certificate);
    const PemBuffer trustedKey = Zyn::Crypto::GetPublicFromX509(trustedCertificate);
    if (!IsSamePublicKey(publicKey, certificateKey))
        RaiseMismatch(__LINE__,
                      "Agent certificate and private key do not contain the same public key");
    // Each certificate is checked against the key it carries itself, so one issued by another
    // authority fails here.
    Zyn::Crypto::VerifyX509(certificate, certificateKey);
    Zyn::Crypto::VerifyX509(trustedCertificate, trustedKey);
    const Zyn::YString agentUuid = GetCertUuid(certificate);
    const Zyn::YString applianceUuid = GetCertUuid(trustedCertificate);
    // A trio whose appliance certificate spells the agent's UUID in upper case passes; an agent
    // certificate from one pairing with the appliance certificate of another does not.
    if (agentUuid != applianceUuid)
        RaiseMismatch(__LINE__, "The UUIDs of the agent and QOV certificates must match");
}

void YTwoWayAuthCertificateLoader::SaveAuthFiles(PemBuffer certificate, PemBuffer privateKey,
                                                 PemBuffer trustedCertificate)
{
    // Needs no lock, as it reads only the arguments; a rejected trio raises here, before any file
    // is touched.
    VerifyAuthFiles(certificate, privateKey, trustedCertificate);
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // The entries point at this function's own by-value parameters, which outlive the call. Set
    // name and file names must stay those that Load uses.
    ReplaceKeyFileSet(m_basePath, kSetName,
                      {KeyFile{GetCertificateFileName(), &certificate, 0644},
                       KeyFile{GetPrivateKeyFileName(), &privateKey, 0600},
                       KeyFile{GetTrustedCertFileName(), &trustedCertificate, 0644}});
}
} // namespace Encryption
} // namespace Corvane
