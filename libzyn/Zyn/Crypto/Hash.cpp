/*
 * Computes HMAC-SHA-256 through OpenSSL's EVP_MAC interface and gives hashes their hexadecimal
 * text form. HmacSha256 fetches the algorithm, creates a context for it, then goes through init,
 * update and final in that order; the owning pointers release both objects on every way out.
 * RaiseHashSize builds the error for hash data of the wrong length.
 */
#include "Zyn/Crypto/Hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
// The size put into the message is the required one, not the size that was received.
void RaiseHashSize(unsigned int size)
{
    YStream text;
    text << "Hash data must be of size " << size;
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, __LINE__,
                                "libzyn/Zyn/Crypto/Hash", "Hash", YString(text));
}
} // namespace Detail

Hash<32> HmacSha256(const void* key, std::size_t keySize, const void* data, std::size_t dataSize)
{
    static const char kFile[] = "libzyn/Zyn/Crypto/Hash";
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          &EVP_MAC_free);
    if (!mac)
        TranslateOpenSslError(__LINE__, kFile, "HmacSha256");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(mac.get()),
                                                                      &EVP_MAC_CTX_free);
    if (!context)
        TranslateOpenSslError(__LINE__, kFile, "HmacSha256");
    char digest[] = "SHA256";
    // Length 0 tells OpenSSL to measure the string itself. The array is not const because the
    // constructor function takes a plain char pointer.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is passed as one byte of length 0: OpenSSL refuses a null key.
    static const unsigned char kNoKey = 0;
    const unsigned char* keyBytes = keySize != 0 ? static_cast<const unsigned char*>(key) : &kNoKey;
    if (EVP_MAC_init(context.get(), keyBytes, keySize, params) != 1)
        TranslateOpenSslError(__LINE__, kFile, "HmacSha256");
    // Empty data skips the update, so data may be null when dataSize is 0; the result is then the
    // code of the empty message.
    if (dataSize != 0 &&
        EVP_MAC_update(context.get(), static_cast<const unsigned char*>(data), dataSize) != 1)
        TranslateOpenSslError(__LINE__, kFile, "HmacSha256");
    Hash<32> result;
    std::size_t written = 0;
    // The 32 is the room in result, and SHA-256 fills exactly that; any other count is treated as
    // a failure.
    if (EVP_MAC_final(context.get(), result.Cast<unsigned char>(), &written, 32) != 1 ||
        written != 32)
        TranslateOpenSslError(__LINE__, kFile, "HmacSha256");
    return result;
}
} // namespace Crypto

namespace Util
{
// These full specializations give ToString the hexadecimal form for hashes of 16, 20 and 36 bytes.
template <>
YString ToString<Crypto::Hash<16u>>(const Crypto::Hash<16u>& hash)
{
    return hash.AsHex();
}

template <>
YString ToString<Crypto::Hash<20u>>(const Crypto::Hash<20u>& hash)
{
    return hash.AsHex();
}

template <>
YString ToString<Crypto::Hash<36u>>(const Crypto::Hash<36u>& hash)
{
    return hash.AsHex();
}
} // namespace Util
} // namespace Zyn
