/*
 * Derives AES keys from pass phrases, generates RSA and EC key pairs, and recovers public keys
 * from private ones, through OpenSSL. Both generators end in WriteKeyPair, which turns the
 * finished key into two PEM buffers; both recovery calls share PublicFromPrivate, which parses,
 * checks and rewrites the key. Those paths start with an emptied error queue, because their
 * failures are reported from it. The AES derivation raises a fixed text instead.
 */
#include "Zyn/Crypto/Keys.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "Zyn/Crypto/OpenSslDetail.h"
#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Crypto
{
namespace
{
const char kFile[] = "libzyn/Zyn/Crypto/Keys";

using Detail::PkeyCtxPtr;
using Detail::PkeyPtr;

// Borrows key, which the caller still owns and frees. Each write uses a memory BIO of its own, so
// the two PEM texts cannot run together.
KeyPair WriteKeyPair(EVP_PKEY* key)
{
    PemBuffer publicKey = Detail::WritePublicKey(key);
    PemBuffer privateKey = Detail::WritePrivateKey(key);
    return KeyPair(std::move(publicKey), std::move(privateKey));
}

PemBuffer PublicFromPrivate(const PemBuffer& privateKey, int baseId, const char* function)
{
    // Refused before the parser runs, so an empty buffer is reported as a bad parameter and not as
    // a cipher failure.
    if (privateKey.Size() == 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                    __LINE__, kFile, function, YString());
    // The BIO refers to the bytes of privateKey without copying them, so that buffer must outlive
    // it.
    const Detail::BioPtr bio = Detail::ReadOnlyBio(privateKey);
    if (!bio)
        TranslateOpenSslError();
    const PkeyPtr key = Detail::ReadPrivateKey(bio.get(), baseId);
    if (!key)
        TranslateOpenSslError();
    const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!context)
        TranslateOpenSslError();
    // Parsing proves only that the PEM is well formed; this tests the key's own values. Failure
    // can be 0 or negative, hence the comparison with exactly 1.
    if (EVP_PKEY_check(context.get()) != 1)
        TranslateOpenSslError(__LINE__, kFile, function);
    return Detail::WritePublicKey(key.get());
}
} // namespace

Memory::YHeap<unsigned char> GenerateAesKey(const YString& passPhrase, unsigned long long salt,
                                            unsigned int iterations)
{
    const int passLength =
        Util::NumericCast<int>(Util::NumericCast<unsigned int>(passPhrase.size()));
    unsigned char saltBytes[8];
    for (unsigned char& byte : saltBytes)
    {
        // Shifting fixes the order whatever the machine: salt 0x0102030405060708 becomes the bytes
        // 08 07 06 05 04 03 02 01. Another order would derive a different key from the same pass
        // phrase.
        byte = static_cast<unsigned char>(salt & 0xFF);
        salt >>= 8;
    }
    // Stored keys were derived by an implementation that took a count of 0 as
    // one round; OpenSSL refuses 0.
    const int rounds = Util::NumericCast<int>(iterations == 0 ? 1u : iterations);
    // SHA-1 yields 20 bytes at a time, so the 32 bytes are one whole PBKDF2 block and 12 bytes of
    // a second.
    Memory::YHeap<unsigned char> key(32);
    if (PKCS5_PBKDF2_HMAC_SHA1(passPhrase.data(), passLength, saltBytes, sizeof saltBytes, rounds,
                               static_cast<int>(key.Size()), key.Cast<unsigned char>()) != 1)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_CYPHER_FAILURE,
                                    __LINE__, kFile, "GenerateAesKey",
                                    "Unexpected error generating AES key");
    return key;
}

KeyPair GenerateRsaKeys(unsigned int bits, unsigned int exponent)
{
    Detail::ClearOpenSslErrors();
    const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context)
        TranslateOpenSslError();
    const Detail::OpenSslPtr<BIGNUM> publicExponent(BN_new());
    if (!publicExponent)
        TranslateOpenSslError();
    // The key generation must be initialised before the size and exponent are set, since the
    // setters need a context with an operation chosen. The context takes a copy of the exponent,
    // so publicExponent still frees its own number.
    if (EVP_PKEY_keygen_init(context.get()) != 1 ||
        BN_set_word(publicExponent.get(), exponent) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), Util::NumericCast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), publicExponent.get()) != 1)
        TranslateOpenSslError(__LINE__, kFile, "GenerateRsaKeys");
    // Null asks OpenSSL to allocate the key; the PkeyPtr below then becomes its owner.
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_keygen(context.get(), &made) != 1)
        TranslateOpenSslError(__LINE__, kFile, "GenerateRsaKeys");
    const PkeyPtr key(made);
    return WriteKeyPair(key.get());
}

KeyPair GenerateEcdsaKeys()
{
    Detail::ClearOpenSslErrors();
    const PkeyPtr key(EVP_EC_gen("secp521r1"));
    if (!key)
        TranslateOpenSslError();
    return WriteKeyPair(key.get());
}

PemBuffer GetRsaPublicFromPrivate(const PemBuffer& privateKey)
{
    return PublicFromPrivate(privateKey, EVP_PKEY_RSA, "GetRsaPublicFromPrivate");
}

PemBuffer GetEcdsaPublicFromPrivate(const PemBuffer& privateKey)
{
    return PublicFromPrivate(privateKey, EVP_PKEY_EC, "GetEcdsaPublicFromPrivate");
}
} // namespace Crypto
} // namespace Zyn
