#pragma once

#include "Zyn/Crypto/Keys.h"

namespace Zyn
{
namespace Crypto
{
// A self-signed version 1 certificate for the private key: serial 1, valid
// from 2^31 s before to 2^31 - 1 s after now, subject and issuer both the name
// built from names in order (empty without names), signed with SHA-256, no
// extensions. An empty key buffer raises YError 58; a buffer without an RSA
// (or EC) private key, or any OpenSSL failure, raises 47.
PemBuffer GenerateRsaX509(const PemBuffer& privateKey, const NamePairs& names);
PemBuffer GenerateEcdsaX509(const PemBuffer& privateKey, const NamePairs& names);

// The public key of the first certificate in the buffer as SubjectPublicKeyInfo
// PEM. Raises YError 58 for an empty buffer and, with "Certificate validation
// supports only RSA and ECDSA", for a key that is neither; 47 when OpenSSL fails.
PemBuffer GetPublicFromX509(const PemBuffer& certificate);

// The issuer (subject) name of the certificate, entry by entry, values as
// stored without character-set conversion. Errors as GetPublicFromX509.
NamePairs GetIssuerFromX509(const PemBuffer& certificate);
NamePairs GetSubjectFromX509(const PemBuffer& certificate);

// Checks only the certificate's signature: with an empty publicKey against the
// certificate's own key, otherwise against publicKey, which must be of the
// same kind (RSA or EC) as the certificate's key. Neither validity period nor
// chain nor usage is checked. Raises YError 47 when the signature does not
// verify or the key cannot be read, 58 as GetPublicFromX509.
void VerifyX509(const PemBuffer& certificate, const PemBuffer& publicKey);

// What VerifyX509Chain found.
enum X509ChainVerdict
{
    // Every check passed.
    X509_CHAIN_VALID = 0,
    // Every check passed but a validity period that has not started yet.
    X509_CHAIN_NOT_YET_VALID = 1
};

// Verifies the first certificate of the buffer against a store that holds
// only the certificates of trusted: the chain up to one of them, every
// signature and every validity period at the current time. A certificate
// (of the chain) that is not yet valid is the only fault reported rather
// than raised, so that the caller decides whether a peer's clock running
// behind is acceptable. Raises YError 58 for an empty buffer, 47 with
// OpenSSL's verify text for any other fault (another issuer, a bad
// signature, an expired certificate), and 47 when a buffer cannot be read.
X509ChainVerdict VerifyX509Chain(const PemBuffer& certificate, const PemBuffer& trusted);
} // namespace Crypto
} // namespace Zyn
