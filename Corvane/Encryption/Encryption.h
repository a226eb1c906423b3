#pragma once

#include <utility>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/FromString.h"

namespace Corvane
{
namespace Encryption
{
// The session ciphers of the command listener.
enum Cipher : unsigned int
{
    // No TLS: the listener accepts plain TCP.
    NONE = 0,
    // TLS 1.2 with ECDHE-ECDSA-AES128-GCM-SHA256.
    ECDHE_AES128 = 1,
    // TLS 1.2 with ECDHE-ECDSA-AES256-GCM-SHA384.
    ECDHE_AES256 = 2
};

typedef Zyn::Memory::YHeap<unsigned char> PemBuffer;
// First the certificate's PEM text, second its unencrypted EC private key's.
typedef std::pair<PemBuffer, PemBuffer> CertKeyPair;

// A new secp521r1 key with a self-signed certificate (serial 1, SHA-256,
// valid from 2^31 s before to 2^31 - 1 s after now) whose subject is C=US,
// O="Tarvik Networks, Inc." and, with withUuid, CN = a fresh random version-4
// UUID in lower case. Raises the crypto layer's YError 47 on failure. Any
// thread.
CertKeyPair GenerateCertKeyPair(bool withUuid);

// The canonical (lower-case) text of the first subject CN of the certificate
// that holds a UUID. Raises YError 73 (log type 15) "No UUID found in common
// name(s) of certifcate" when none does, and the crypto layer's error for a
// certificate that cannot be read. Any thread.
Zyn::YString GetCertUuid(const PemBuffer& certificate);
} // namespace Encryption
} // namespace Corvane

namespace Zyn
{
namespace Util
{
// "NONE", "ECDHE_AES128" or "ECDHE_AES256"; any other value raises YError 58
// (CRITICAL) "Unknown cipher value " and the value.
template <>
YString ToString<Corvane::Encryption::Cipher>(const Corvane::Encryption::Cipher& cipher);

// The whole text compared, ASCII letters without case, with "NONE", "off",
// "disabled", "no" (NONE), "ECDHE_AES128", "aes128", "128" (ECDHE_AES128),
// "ECDHE_AES256", "aes256", "256" (ECDHE_AES256); nothing is trimmed. Any
// other text raises YError 58 (CRITICAL) "Unknown session cipher " and the
// text.
template <>
Corvane::Encryption::Cipher FromString<Corvane::Encryption::Cipher>(const YString& text);
} // namespace Util
} // namespace Zyn
