#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/function.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace IO
{
// One TLS configuration (protocol method, peer verification, ciphers, own
// certificate and key, trusted certificates, DH parameters), shared by a
// listening TLS transport and every connection it accepts. Configured by
// its creator before transports use it; no lock of its own. Every failure
// raises a YError.
class YSslContext
{
public:
    typedef Memory::YHeap<unsigned char> Heap;

    // The adapter's method numbers: 0-2 SSL 2, 3-5 SSL 3, 6-8 TLS 1.0, 9-11
    // negotiated, 12-14 TLS 1.1, 15-17 TLS 1.2 (each: any role, client,
    // server).
    enum Method : int
    {
        METHOD_SSLV2 = 0,
        METHOD_SSLV3 = 3,
        METHOD_TLSV1 = 6,
        METHOD_SSLV23 = 9,
        METHOD_TLSV11 = 12,
        METHOD_TLSV12 = 15,
        METHOD_TLSV12_CLIENT = 16,
        METHOD_TLSV12_SERVER = 17,
        METHOD_LIMIT = 18
    };
    enum VerifyPeer : int
    {
        VERIFY_PEER_NONE = 0,
        VERIFY_PEER_CHAIN = 1
    };
    enum NoPeerCert : int
    {
        NO_PEER_CERT_FAIL = 0,
        NO_PEER_CERT_ACCEPT = 1
    };
    enum RequestCert : int
    {
        REQUEST_CERT_ONCE = 0,
        REQUEST_CERT_ALWAYS = 1
    };

    // A context for the method with verify mode 3 (verify the peer, fail
    // without its certificate) and the cipher list "AES256-GCM-SHA384". A
    // method the library does not have (SSL 2 and 3 here, 18 and above)
    // raises the translated invalid-argument error (58).
    explicit YSslContext(Method method);

    YSslContext(const YSslContext&) = delete;
    YSslContext& operator=(const YSslContext&) = delete;

    // Values other than 0 and 1 raise YError 58 (CRITICAL); with verifyPeer
    // 0 the other two are not examined.
    void SetVerifyMode(VerifyPeer verifyPeer, NoPeerCert noCertMode, RequestCert renegotiateMode);
    // OpenSSL cipher-string syntax; a refused list raises YError 47.
    void SetCipherList(const YString& list);
    boost::asio::ssl::context& GetAsioSslContext() { return m_context; }

    // Trusts the first PEM certificate of the buffer (others are ignored).
    void AddTrustedCert(const Heap& pem);
    // The ...Path forms read the whole file (flags 28 plus read) and call the
    // buffer form; an unreadable file raises the file layer's error.
    void AddTrustedCertPath(const File::YPath& path);
    void SetCertificatePath(const File::YPath& path, bool setEllipticCurve);
    void SetPrivateKeyPath(const File::YPath& path, const YString& passPhrase);
    void SetDiffieHellmanKeyPath(const File::YPath& path);
    // Installs the first PEM certificate as the own certificate; with
    // setEllipticCurve, key exchange then uses the curve of its key (a key
    // that is not EC raises YError 58 after the certificate is installed).
    void SetCertificate(const Heap& pem, bool setEllipticCurve);
    // Installs the PEM private key, decrypted with passPhrase when it is not
    // empty; with an empty one an encrypted key raises YError 47 at once
    // (no PEM read of the context ever asks on the terminal).
    void SetPrivateKey(const Heap& pem, const YString& passPhrase);
    // Installs PEM Diffie-Hellman parameters for DHE key exchange.
    void SetDiffieHellmanKey(const Heap& pem);
    // Installs the peer-verification callback, called with the library's
    // pre-verification result, error code and its text; with alwaysCall
    // false only for certificates that failed pre-verification. An empty
    // function raises YError 58. May run on several threads at once.
    void SetVerifyCallback(const boost::function<bool(bool, int, const char*)>& callback,
                           bool alwaysCall);
    // The installed verify mode (OpenSSL's flags).
    int GetVerifyMode() const;

private:
    boost::asio::ssl::context m_context;
};
} // namespace IO
} // namespace Zyn
