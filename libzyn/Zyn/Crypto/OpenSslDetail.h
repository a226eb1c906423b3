#pragma once

// Ownership and PEM plumbing shared by the OpenSSL wrappers of this module.
// Not part of the module's interface.

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
struct OpenSslDeleter
{
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter>;
using BioPtr = OpenSslPtr<BIO>;
using PkeyPtr = OpenSslPtr<EVP_PKEY>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX>;

// OpenSSL's text for the earliest error of the calling thread's queue; the
// queue is emptied.
YString TakeOpenSslErrorText();
// Empties the calling thread's queue: called before each operation, so that
// its failure is reported with its own error, never a stale one.
void ClearOpenSslErrors();

// A read-only memory BIO over all of pem, or null with an OpenSSL error
// queued. A buffer of 2^31 bytes or more raises YError 111 first.
BioPtr ReadOnlyBio(const Memory::YHeap<unsigned char>& pem);

// A new, empty memory BIO. Raises YError 47 when none can be made.
BioPtr NewMemoryBio();

// The bytes written into a memory BIO, exactly as many as are pending. Raises
// YError 47 when they cannot be read.
Memory::YHeap<unsigned char> DrainBio(BIO* bio);

// Reads the first private key (PKCS#1/SEC 1 or unencrypted PKCS#8) or public
// key (SubjectPublicKeyInfo) from bio. The key must be of kind baseId
// (EVP_PKEY_RSA or EVP_PKEY_EC); otherwise, or when there is none, null is
// returned with an OpenSSL error queued.
PkeyPtr ReadPrivateKey(BIO* bio, int baseId);
PkeyPtr ReadPublicKey(BIO* bio, int baseId);

// The public key as SubjectPublicKeyInfo PEM, or the private key in its
// traditional form (PKCS#1 RSAPrivateKey, SEC 1 ECPrivateKey). Raise YError
// 47 on failure.
Memory::YHeap<unsigned char> WritePublicKey(EVP_PKEY* key);
Memory::YHeap<unsigned char> WritePrivateKey(EVP_PKEY* key);
} // namespace Detail
} // namespace Crypto
} // namespace Zyn
