/*
 * Decides whether two PEM texts hold one public key by bringing each into the same written form
 * and comparing the bytes. Reencode parses a text into an OpenSSL key, fixes the encoding choices
 * that EC keys leave open and writes the key out again; IsSamePublicKey does this for both
 * arguments. The OpenSSL objects sit in unique_ptr, so they are freed also when an error is raised
 * midway.
 */
#include "Corvane/Encryption/PublicKeys.h"

#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Crypto/PassPhrase.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Corvane
{
namespace Encryption
{
namespace
{
const char kFile[] = "Corvane/Encryption/PublicKeys";

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The key of the PEM text written in the one form keys are compared in.
PemBuffer Reencode(const PemBuffer& pem)
{
    const std::unique_ptr<BIO, BioFree> in(
        BIO_new_mem_buf(pem.Cast<unsigned char>(), Zyn::Util::NumericCast<int>(pem.Size())));
    if (!in)
        Zyn::Crypto::TranslateOpenSslError(__LINE__, kFile, "IsSamePublicKey");
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PUBKEY(in.get(), nullptr, &Zyn::Crypto::RefusePassPhrase, nullptr));
    if (!key)
        Zyn::Crypto::TranslateOpenSslError(__LINE__, kFile, "IsSamePublicKey");
    // An EC key can carry its curve by name or as explicit parameters, and its point compressed or
    // not. Without both settings two texts of one key could come out different. Keys of other
    // types skip this step.
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC &&
        (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                        OSSL_PKEY_EC_ENCODING_GROUP) != 1 ||
         EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                        OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1))
        Zyn::Crypto::TranslateOpenSslError(__LINE__, kFile, "IsSamePublicKey");
    const std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1)
        Zyn::Crypto::TranslateOpenSslError(__LINE__, kFile, "IsSamePublicKey");
    const char* data = nullptr;
    // The pointer leads into memory that out owns, so the bytes are copied into written before out
    // is freed on return.
    const long size = BIO_get_mem_data(out.get(), &data);
    PemBuffer written(Zyn::Util::NumericCast<unsigned long long>(size));
    if (size > 0)
        written.Copy(0, data, static_cast<unsigned long long>(size));
    return written;
}
} // namespace

bool IsSamePublicKey(const PemBuffer& first, const PemBuffer& second)
{
    const PemBuffer a = Reencode(first);
    const PemBuffer b = Reencode(second);
    // Comparing the sizes first keeps memcmp within both buffers.
    return a.Size() == b.Size() &&
           std::memcmp(a.Cast<unsigned char>(), b.Cast<unsigned char>(), a.Size()) == 0;
}
} // namespace Encryption
} // namespace Corvane
