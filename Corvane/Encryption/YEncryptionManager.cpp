#include "Corvane/Encryption/YEncryptionManager.h"

#include <openssl/x509_vfy.h>

#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Util/Numbers.h"

namespace Corvane
{
namespace Encryption
{
namespace
{
const char kFile[] = "Corvane/Encryption/YEncryptionManager";

// The verdict of a paired context on a client certificate that OpenSSL
// refused: only a certificate that is not yet valid is let through, since an
// appliance's clock may run behind the agent's.
bool ForgiveNotYetValid(bool preverified, int error, const char* /*errorText*/)
{
    if (error == X509_V_ERR_CERT_NOT_YET_VALID)
    {
        ZYN_LOG_TYPE(510, "Ignoring 'not yet valid' cert verification error");
        return true;
    }
    return preverified;
}
} // namespace

YEncryptionManager::YEncryptionManager(const Zyn::File::YPath& basePath, Cipher cipher,
                                       bool allowRegenerate)
    : m_basicLoader(basePath, allowRegenerate)
    , m_twoWayLoader(basePath)
    , m_cipher(cipher)
{
    m_basicCertSet = m_basicLoader.Load();
    try
    {
        m_twoWayCertSet = m_twoWayLoader.Load();
        m_certSet = m_twoWayCertSet;
    }
    catch (const Zyn::Exception::YError&)
    {
        // Logged by the loader: the agent is not paired (yet).
        m_certSet = m_basicCertSet;
    }
    m_cipherList = CreateCipherList(m_cipher);
}

YEncryptionManager::~YEncryptionManager() = default;

Zyn::YString YEncryptionManager::CreateCipherList(Cipher cipher)
{
    switch (cipher)
    {
    case NONE:
        return Zyn::YString();
    case ECDHE_AES128:
        return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case ECDHE_AES256:
        return "ECDHE-ECDSA-AES256-GCM-SHA384";
    }
    throw Zyn::Exception::MakeYError(
        Zyn::Exception::EXCEPTION_TYPE_CCODE, 510, Zyn::ZYNERR_INVALID_PARAM, __LINE__, kFile,
        "CreateCipherList",
        "Unknown cipher value " + Zyn::Util::NumberToString(static_cast<unsigned int>(cipher)));
}

boost::shared_ptr<YCertificateSet> YEncryptionManager::GetCertSet() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_certSet;
}

Cipher YEncryptionManager::GetCipher() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_cipher;
}

Zyn::YString YEncryptionManager::GetCipherList() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_cipherList;
}

boost::shared_ptr<Zyn::IO::YSslContext> YEncryptionManager::CreateContext() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_cipher == NONE)
        return boost::shared_ptr<Zyn::IO::YSslContext>();
    boost::shared_ptr<Zyn::IO::YSslContext> context =
        boost::make_shared<Zyn::IO::YSslContext>(Zyn::IO::YSslContext::METHOD_TLSV12);
    context->SetCertificate(m_certSet->certificate, true);
    context->SetPrivateKey(m_certSet->privateKey, Zyn::YString());
    context->AddTrustedCert(m_certSet->trustedCertificate);
    context->SetCipherList(m_cipherList);
    if (m_certSet->twoWay)
    {
        context->AddTrustedCert(m_basicCertSet->trustedCertificate);
        context->SetVerifyCallback(&ForgiveNotYetValid, false);
    }
    return context;
}

void YEncryptionManager::SetCipher(Cipher cipher)
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    Zyn::YString list = CreateCipherList(cipher);
    m_cipher = cipher;
    m_cipherList = std::move(list);
}

void YEncryptionManager::SaveTwoWayAuthFiles(PemBuffer certificate, PemBuffer privateKey,
                                             PemBuffer trustedCertificate, bool onlyWhenUnpaired)
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (onlyWhenUnpaired && m_certSet->twoWay)
        throw Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, 510, Zyn::ZYNERR_NOT_FOUND, __LINE__, kFile,
            "SaveTwoWayAuthFiles", "Cert exchange has already taken place");
    m_twoWayLoader.SaveAuthFiles(std::move(certificate), std::move(privateKey),
                                 std::move(trustedCertificate));
    m_twoWayCertSet = m_twoWayLoader.Load();
    m_certSet = m_twoWayCertSet;
}

Zyn::File::YPath YEncryptionManager::GetBasicTrustedCertPath() const
{
    return m_basicLoader.GetTrustedCertPath();
}
} // namespace Encryption
} // namespace Corvane
