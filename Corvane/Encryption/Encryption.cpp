/*
 * Creates a self-signed certificate with its private key, finds the UUID in a certificate's
 * subject, and converts session ciphers to and from text. The UUID that GenerateCertKeyPair can
 * put in the common name is the one GetCertUuid reads back. The name table serves parsing only;
 * ToString has its own fixed names, which the table must also hold so that its output parses back
 * to the same cipher.
 */
#include "Corvane/Encryption/Encryption.h"

#include "Zyn/Crypto/Certificates.h"
#include "Zyn/Crypto/Keys.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/Ascii.h"
#include "Zyn/Type/YUuid.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/Util/Random.h"

#include <boost/uuid/uuid.hpp>

namespace Corvane
{
namespace Encryption
{
namespace
{
const char kFile[] = "Corvane/Encryption/Encryption";

// A version-4 (random) UUID from the operating system's random source: the
// UUID becomes the pairing name that an appliance's certificate must carry.
Zyn::Type::YUuid MakeRandomUuid()
{
    boost::uuids::uuid bytes;
    Zyn::Util::GetSecureRandomBytes(bytes.data, sizeof bytes.data);
    // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xAB
    // becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8. The other 122 bits stay random.
    bytes.data[6] = static_cast<std::uint8_t>((bytes.data[6] & 0x0F) | 0x40);
    bytes.data[8] = static_cast<std::uint8_t>((bytes.data[8] & 0x3F) | 0x80);
    return Zyn::Type::YUuid(bytes);
}

struct CipherName
{
    const char* name;
    Cipher cipher;
};

// In the order FromString tries them.
const CipherName s_cipherNames[] = {
    {"NONE", NONE},
    {"off", NONE},
    {"disabled", NONE},
    {"no", NONE},
    {"ECDHE_AES128", ECDHE_AES128},
    {"aes128", ECDHE_AES128},
    {"128", ECDHE_AES128},
    {"ECDHE_AES256", ECDHE_AES256},
    {"aes256", ECDHE_AES256},
    {"256", ECDHE_AES256},
};
} // namespace

CertKeyPair GenerateCertKeyPair(bool withUuid)
{
    PemBuffer privateKey = Zyn::Crypto::GenerateEcdsaKeys().second;
    Zyn::Crypto::NamePairs subject{{"C", "US"}, {"O", "Tarvik Networks, Inc."}};
    if (withUuid)
        subject.emplace_back("CN", MakeRandomUuid().GetString());
    // The certificate is made from the private key, so the key is moved into the result only
    // afterwards.
    PemBuffer certificate = Zyn::Crypto::GenerateEcdsaX509(privateKey, subject);
    return CertKeyPair(std::move(certificate), std::move(privateKey));
}

Zyn::YString GetCertUuid(const PemBuffer& certificate)
{
    for (const auto& entry : Zyn::Crypto::GetSubjectFromX509(certificate))
    {
        if (entry.first != "CN")
            continue;
        try
        {
            // Parsing and writing the text again gives one canonical form, whatever case the
            // certificate used.
            return Zyn::Type::YUuid(entry.second).GetString();
        }
        catch (const Zyn::Exception::YError&)
        {
            // A common name that is no UUID (a host name): try the next one.
        }
    }
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, Zyn::ZYNERR_MISMATCH,
                                     __LINE__, kFile, "GetCertUuid",
                                     "No UUID found in common name(s) of certifcate");
}
} // namespace Encryption
} // namespace Corvane

namespace Zyn
{
namespace Util
{
template <>
YString ToString<Corvane::Encryption::Cipher>(const Corvane::Encryption::Cipher& cipher)
{
    switch (cipher)
    {
    case Corvane::Encryption::NONE:
        return "NONE";
    case Corvane::Encryption::ECDHE_AES128:
        return "ECDHE_AES128";
    case Corvane::Encryption::ECDHE_AES256:
        return "ECDHE_AES256";
    }
    // Reached only by a number cast to Cipher that matches no enumerator. Without a default label,
    // compilers can warn when a new cipher is not handled above.
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                __LINE__, Corvane::Encryption::kFile, "ToString",
                                "Unknown cipher value " +
                                    NumberToString(static_cast<unsigned int>(cipher)));
}

template <>
Corvane::Encryption::Cipher FromString<Corvane::Encryption::Cipher>(const YString& text)
{
    for (const Corvane::Encryption::CipherName& entry : Corvane::Encryption::s_cipherNames)
    {
        // The whole text must match: "None" gives NONE, but "non" matches no entry.
        if (String::EqualsIgnoringAsciiCase(text, entry.name))
            return entry.cipher;
    }
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                __LINE__, Corvane::Encryption::kFile, "FromString",
                                "Unknown session cipher " + text);
}
} // namespace Util
} // namespace Zyn
