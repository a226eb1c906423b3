#pragma once

#include <boost/shared_ptr.hpp>

#include "Corvane/Encryption/Encryption.h"
#include "Corvane/Encryption/YBasicCertificateLoader.h"
#include "Corvane/Encryption/YCertificateSet.h"
#include "Corvane/Encryption/YTwoWayAuthCertificateLoader.h"
#include "Zyn/File/YPath.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/Thread/YMutex.h"

namespace Corvane
{
namespace Encryption
{
// The agent's certificate material and session cipher: the current set (the
// paired set once there is one, else the basic set), the cipher with its
// OpenSSL list, and the TLS contexts of the command listener made from them.
// Every public operation but CreateCipherList holds the manager's lock; the
// lock comes before the two-way loader's.
class YEncryptionManager
{
public:
    // Loads the basic set (its failure is raised) and then the paired set
    // (a failure, logged by the loader, leaves the agent unpaired).
    // allowRegenerate lets the basic loader replace a broken unauthorized
    // pair.
    YEncryptionManager(const Zyn::File::YPath& basePath, Cipher cipher, bool allowRegenerate);
    ~YEncryptionManager();

    YEncryptionManager(const YEncryptionManager&) = delete;
    YEncryptionManager& operator=(const YEncryptionManager&) = delete;

    // "" for NONE, "ECDHE-ECDSA-AES128-GCM-SHA256" for ECDHE_AES128,
    // "ECDHE-ECDSA-AES256-GCM-SHA384" for ECDHE_AES256; any other value
    // raises YError 58 (CRITICAL) "Unknown cipher value " and the value.
    static Zyn::YString CreateCipherList(Cipher cipher);

    // The current set; never empty. A set never changes once handed out.
    boost::shared_ptr<YCertificateSet> GetCertSet() const;
    Cipher GetCipher() const;
    Zyn::YString GetCipherList() const;

    // A new TLS 1.2 server context on copies of the current set and cipher
    // list, or an empty pointer for NONE: it demands a client certificate
    // that chains to the trusted certificate and names that certificate to
    // the client as an acceptable CA. ECDHE uses the curve of the agent's
    // key when the client offers it (the server's order decides); client
    // certificates on P-256, P-384 and P-521 are accepted. A paired set's
    // context also trusts (and names) "ca.crt" and forgives a client
    // certificate that is not yet valid (one CRITICAL line each time).
    // Sessions resume (by id or ticket) in the context that made them only,
    // keeping the client certificate verified then. Later changes leave the
    // context alone. Raises the TLS layer's errors.
    boost::shared_ptr<Zyn::IO::YSslContext> CreateContext() const;

    // Changes the cipher for contexts made from now on.
    void SetCipher(Cipher cipher);

    // Checks and writes a new paired trio, reads it back and makes it the
    // current set. A failure leaves the current set as it was (and, when the
    // trio does not check out, every file). With onlyWhenUnpaired, a current
    // set that is two-way already raises YError 66 (CRITICAL) "Cert exchange
    // has already taken place" under the same hold of the lock, and nothing
    // is written.
    void SaveTwoWayAuthFiles(PemBuffer certificate, PemBuffer privateKey,
                             PemBuffer trustedCertificate, bool onlyWhenUnpaired = false);

    // The set the agent was installed with ("ca.crt" and its own pair),
    // read at start; the authority that one-way identification verifies
    // appliance certificates against is its trusted certificate, as for the
    // TLS contexts, so an identification opens no file.
    boost::shared_ptr<YCertificateSet> GetBasicCertSet() const;

private:
    // Guards every member below.
    Zyn::Thread::YMutex m_mutex;
    YBasicCertificateLoader m_basicLoader;
    YTwoWayAuthCertificateLoader m_twoWayLoader;
    boost::shared_ptr<YCertificateSet> m_certSet;
    boost::shared_ptr<YCertificateSet> m_basicCertSet;
    boost::shared_ptr<YCertificateSet> m_twoWayCertSet;
    Cipher m_cipher;
    Zyn::YString m_cipherList;
};
} // namespace Encryption
} // namespace Corvane
