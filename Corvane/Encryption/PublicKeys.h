#pragma once

#include "Corvane/Encryption/Encryption.h"

namespace Corvane
{
namespace Encryption
{
// Whether two SubjectPublicKeyInfo PEM texts hold the same key. Both are
// parsed and written again by one encoder (EC keys with a named curve and an
// uncompressed point), so keys read from a certificate, from a PKCS#8 or a
// traditional private key, or stored with explicit curve parameters compare
// alike. Raises the crypto layer's YError 47 for a text that holds no public
// key. Any thread.
bool IsSamePublicKey(const PemBuffer& first, const PemBuffer& second);
} // namespace Encryption
} // namespace Corvane
