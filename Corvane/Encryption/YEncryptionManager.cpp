#include "Corvane/Encryption/YEncryptionManager.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include <boost/make_shared.hpp>

#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Crypto/PassPhrase.h"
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

// The curves of key exchange and of the peer's certificate, most preferred
// first: the agent's own curve, then the curves appliances' certificates
// commonly use. OpenSSL refuses a client certificate whose curve is not in
// the list, so the agent's curve alone would turn away P-256 and P-384
// appliances.
const char* const s_commonCurves[] = {"secp521r1", "secp384r1", "prime256v1"};

// The session-id context of each kind of context. A session (cached or in a
// ticket) resumes only in the context that made it, which verified its
// client certificate: the ticket keys and the cache belong to one context,
// and the id context tells the basic and paired contexts' sessions apart.
const unsigned char s_basicSessionContext[] = "Corvane command port, basic set";
const unsigned char s_pairedSessionContext[] = "Corvane command port, paired set";

struct X509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

[[noreturn]] void RaiseTls(unsigned int line)
{
    Zyn::Crypto::TranslateOpenSslError(line, kFile, "CreateContext");
}

// Key exchange prefers the agent's curve (the server's order decides), and
// client certificates on the common curves are accepted.
void SetCurves(SSL_CTX* context)
{
    // SetCertificate installed the certificate and checked that its key is
    // EC.
    X509* const certificate = SSL_CTX_get0_certificate(context);
    const EVP_PKEY* const key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
    char own[80] = "";
    std::size_t length = 0;
    if (key == nullptr || EVP_PKEY_get_group_name(key, own, sizeof own, &length) != 1)
        own[0] = '\0';
    Zyn::YString list(own);
    for (const char* curve : s_commonCurves)
    {
        if (Zyn::YString(curve) == own)
            continue;
        if (!list.empty())
            list += ":";
        list += curve;
    }
    if (SSL_CTX_set1_groups_list(context, list.c_str()) != 1)
        RaiseTls(__LINE__);
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

// Names the certificate in the CertificateRequest, so that a client with
// several certificates picks one this context trusts.
void AddClientCaName(SSL_CTX* context, const PemBuffer& pem)
{
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pem.Cast<unsigned char>(), static_cast<int>(pem.Size())));
    if (!bio)
        RaiseTls(__LINE__);
    const std::unique_ptr<X509, X509Free> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, &Zyn::Crypto::RefusePassPhrase, nullptr));
    if (!certificate || SSL_CTX_add_client_CA(context, certificate.get()) != 1)
        RaiseTls(__LINE__);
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
    SSL_CTX* const native = context->GetAsioSslContext().native_handle();
    SetCurves(native);
    AddClientCaName(native, m_certSet->trustedCertificate);
    if (m_certSet->twoWay)
    {
        context->AddTrustedCert(m_basicCertSet->trustedCertificate);
        AddClientCaName(native, m_basicCertSet->trustedCertificate);
        context->SetVerifyCallback(&ForgiveNotYetValid, false);
    }
    const unsigned char* const sessionContext =
        m_certSet->twoWay ? s_pairedSessionContext : s_basicSessionContext;
    const unsigned int sessionContextLength = static_cast<unsigned int>(
        m_certSet->twoWay ? sizeof s_pairedSessionContext - 1 : sizeof s_basicSessionContext - 1);
    if (SSL_CTX_set_session_id_context(native, sessionContext, sessionContextLength) != 1)
        RaiseTls(__LINE__);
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

boost::shared_ptr<YCertificateSet> YEncryptionManager::GetBasicCertSet() const
{
    const Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_basicCertSet;
}
} // namespace Encryption
} // namespace Corvane
