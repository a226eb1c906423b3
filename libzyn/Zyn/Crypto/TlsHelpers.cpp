/*
 * Links TLS objects with PEM certificates. One function parses a certificate and restricts a
 * context to the curve of its key; the other takes the peer's certificate from a live connection
 * and prints it as PEM.
 */
#include "Zyn/Crypto/TlsHelpers.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "Zyn/Crypto/OpenSslDetail.h"
#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Crypto/PassPhrase.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Crypto
{
namespace
{
const char kFile[] = "libzyn/Zyn/Crypto/TlsHelpers";
}

void SetContextEllipticCurveFromX509(ssl_ctx_st* context, const PemBuffer& certificate)
{
    // The buffer's own non-empty check (YError 17).
    static_cast<void>(static_cast<const unsigned char*>(certificate));
    const Detail::BioPtr bio = Detail::ReadOnlyBio(certificate);
    if (!bio)
        TranslateOpenSslError();
    const Detail::OpenSslPtr<X509> x(
        PEM_read_bio_X509(bio.get(), nullptr, &RefusePassPhrase, nullptr));
    if (!x)
        TranslateOpenSslError();
    // This is a reference of its own, released by PkeyPtr separately from the certificate.
    const Detail::PkeyPtr key(X509_get_pubkey(x.get()));
    if (!key)
        TranslateOpenSslError();
    // Checked before the group name is asked for, because an RSA key has none.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, kFile, "SetContextEllipticCurveFromX509",
                                    "Cert is not an elliptic-curve type");
    char group[80];
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) != 1)
        TranslateOpenSslError(__LINE__, kFile, "SetContextEllipticCurveFromX509");
    // The list holds a single name and replaces the context's earlier groups. A curve that OpenSSL
    // cannot use as a TLS group fails here.
    if (SSL_CTX_set1_groups_list(context, group) != 1)
        TranslateOpenSslError(__LINE__, kFile, "SetContextEllipticCurveFromX509");
}

PemBuffer GetPeerX509FromSsl(ssl_st* connection)
{
    const SSL_SESSION* session = SSL_get_session(connection);
    if (session == nullptr)
        TranslateOpenSslError(__LINE__, kFile, "GetPeerX509FromSsl");
    // Session and certificate are both borrowed from the connection, so neither is freed here. The
    // cast only satisfies the parameter type.
    X509* peer = SSL_SESSION_get0_peer(const_cast<SSL_SESSION*>(session));
    if (peer == nullptr)
        TranslateOpenSslError(__LINE__, kFile, "GetPeerX509FromSsl");
    const Detail::BioPtr bio = Detail::NewMemoryBio();
    // Writes just the peer's own certificate, without the rest of its chain.
    if (PEM_write_bio_X509(bio.get(), peer) != 1)
        TranslateOpenSslError(__LINE__, kFile, "GetPeerX509FromSsl");
    return Detail::DrainBio(bio.get());
}
} // namespace Crypto
} // namespace Zyn
