#pragma once

#include <utility>
#include <vector>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Crypto
{
// PEM text exactly as OpenSSL writes it, without a terminating zero byte.
using PemBuffer = Memory::YHeap<unsigned char>;
// A key pair: first the public key PEM, second the private key PEM.
using KeyPair = std::pair<PemBuffer, PemBuffer>;
// An X.509 name, entry by entry in the name's order: the attribute's short
// name ("C", "O", "CN" ...) and its value.
using NamePairs = std::vector<std::pair<YString, YString>>;

// The 32-byte AES key of PBKDF2-HMAC-SHA1 over the pass phrase's UTF-8 bytes,
// with the 8 bytes of salt least significant first. An iteration count of 0
// counts as 1. Raises YError 47 (CRITICAL) when the derivation fails, 111
// for a pass phrase of 2^32 bytes or more.
Memory::YHeap<unsigned char> GenerateAesKey(const YString& passPhrase, unsigned long long salt,
                                            unsigned int iterations);

// A new RSA key pair: SubjectPublicKeyInfo public PEM and PKCS#1 private PEM.
// Raises YError 47 with OpenSSL's text when OpenSSL refuses the size or the
// exponent.
KeyPair GenerateRsaKeys(unsigned int bits, unsigned int exponent);

// A new ECDSA key pair on secp521r1, curve named by its OID: SubjectPublicKeyInfo
// public PEM and SEC 1 private PEM. Raises YError 47 on failure.
KeyPair GenerateEcdsaKeys();

// The public key PEM of a private key PEM (traditional or PKCS#8 form), after
// checking the key. An empty buffer raises YError 58; a buffer without a key of
// the kind, or a key that fails the check, raises 47.
PemBuffer GetRsaPublicFromPrivate(const PemBuffer& privateKey);
PemBuffer GetEcdsaPublicFromPrivate(const PemBuffer& privateKey);
} // namespace Crypto
} // namespace Zyn
