#include "Zyn/Crypto/PassPhrase.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>

namespace Zyn
{
namespace Crypto
{
int RefusePassPhrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userData*/)
{
    // Negative: no pass phrase could be had, which OpenSSL reports as
    // PEM_R_BAD_PASSWORD_READ without trying to decrypt.
    return -1;
}

EVP_PKEY* ReadPemParameters(BIO* bio)
{
    EVP_PKEY* parameters = nullptr;
    OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
        &parameters, "PEM", nullptr, nullptr, EVP_PKEY_KEY_PARAMETERS, nullptr, nullptr);
    if (decoder == nullptr)
        return nullptr;
    if (OSSL_DECODER_CTX_set_pem_password_cb(decoder, &RefusePassPhrase, nullptr) != 1 ||
        OSSL_DECODER_from_bio(decoder, bio) != 1)
    {
        EVP_PKEY_free(parameters);
        parameters = nullptr;
    }
    OSSL_DECODER_CTX_free(decoder);
    return parameters;
}
} // namespace Crypto
} // namespace Zyn
