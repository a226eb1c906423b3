// The TLS helpers on a real handshake between two OpenSSL endpoints in memory.
#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Crypto/TlsHelpers.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"

namespace
{

using namespace Zyn::Crypto;
using ZynTest::ToStdString;

// Holds a TLS server and a TLS client that talk through memory, so the helpers meet a real session
// without a socket. Contexts exist from construction; the two sessions appear when Handshake runs.
struct Endpoints
{
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    SSL* server = nullptr;
    SSL* client = nullptr;

    // SSL_free and SSL_CTX_free accept null, so a test that stops before Handshake is cleaned up
    // too. Freeing a session also frees the BIO it was given.
    ~Endpoints()
    {
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(serverContext);
        SSL_CTX_free(clientContext);
    }

    // Call this before Handshake, because SSL_new takes its certificate and key from the context
    // as it is at that moment.
    void UseCertificate(const KeyPair& pair, const PemBuffer& certificate)
    {
        BIO* c = BIO_new_mem_buf(certificate.Cast<unsigned char>(),
                                 static_cast<int>(certificate.Size()));
        X509* x = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
        BIO* k = BIO_new_mem_buf(pair.second.Cast<unsigned char>(),
                                 static_cast<int>(pair.second.Size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate(serverContext, x), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(serverContext, key), 1);
        // The context holds its own references after the two use calls, so the local ones are
        // dropped here.
        X509_free(x);
        EVP_PKEY_free(key);
        BIO_free(c);
        BIO_free(k);
    }

    // Runs both sides of a handshake over a BIO pair until both are done.
    bool Handshake()
    {
        server = SSL_new(serverContext);
        client = SSL_new(clientContext);
        BIO* serverBio = nullptr;
        BIO* clientBio = nullptr;
        // Size 0 selects OpenSSL's default buffer size; what one end writes, the other end reads.
        BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
        // The same BIO serves for reading and writing, and the session takes over its ownership.
        SSL_set_bio(server, serverBio, serverBio);
        SSL_set_bio(client, clientBio, clientBio);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
        bool serverDone = false;
        bool clientDone = false;
        // With one thread, a side that needs its peer's next message returns without success and
        // goes on in the next round. The limit of 50 ends a handshake that cannot complete, and
        // the result is then false.
        for (int round = 0; round < 50 && !(serverDone && clientDone); ++round)
        {
            clientDone = clientDone || SSL_do_handshake(client) == 1;
            serverDone = serverDone || SSL_do_handshake(server) == 1;
        }
        return serverDone && clientDone;
    }
};

TEST(TlsHelpers, ContextOffersTheCertificateCurveAndPeerCertificateIsRead)
{
    const KeyPair pair = GenerateEcdsaKeys();
    const PemBuffer certificate = GenerateEcdsaX509(pair.second, {{"CN", "server"}});
    Endpoints endpoints;
    endpoints.UseCertificate(pair, certificate);
    // This has to come before Handshake, since the server session copies the context's group
    // settings when it is created.
    SetContextEllipticCurveFromX509(endpoints.serverContext, certificate);
    ASSERT_TRUE(endpoints.Handshake());
    EXPECT_EQ(SSL_get_negotiated_group(endpoints.client), NID_secp521r1);
    EXPECT_EQ(ToStdString(GetPeerX509FromSsl(endpoints.client)), ToStdString(certificate));
}

TEST(TlsHelpers, RefusesNonEcCertificatesAndMissingSessions)
{
    const KeyPair rsa = GenerateRsaKeys(1024, 65537);
    const PemBuffer certificate = GenerateRsaX509(rsa.second, {});
    Endpoints endpoints;
    const ZynTest::CaughtError notEc = ZynTest::ExpectYError(
        [&] { SetContextEllipticCurveFromX509(endpoints.serverContext, certificate); });
    EXPECT_EQ(notEc.code, 58u);
    EXPECT_EQ(notEc.mask, 510u);
    EXPECT_EQ(notEc.info, "Cert is not an elliptic-curve type");
    // An empty buffer must fail with a different code than a readable certificate of the wrong key
    // type.
    EXPECT_EQ(ZynTest::CatchYError([&] {
                  SetContextEllipticCurveFromX509(endpoints.serverContext, PemBuffer());
              }).code,
              17u);

    // This session has had no handshake, so it has no peer certificate to return.
    SSL* fresh = SSL_new(endpoints.clientContext);
    EXPECT_EQ(ZynTest::CatchYError([&] { GetPeerX509FromSsl(fresh); }).code, 47u);
    SSL_free(fresh);
    // OpenSSL keeps errors in a queue per thread; emptying it keeps these failures out of later
    // tests.
    ERR_clear_error();
}

} // namespace
