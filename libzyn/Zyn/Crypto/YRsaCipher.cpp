/*
 * Encrypts with an RSA public key and decrypts with a private one, both read from buffers when the
 * object is built. An empty buffer leaves that side without a key, and the operation that needs it
 * raises ZYNERR_NOT_INITIALIZED. Each operation checks its input against the key's size, makes a
 * context of its own through PaddedContext and cuts the output to the length OpenSSL reports.
 */
#include "Zyn/Crypto/YRsaCipher.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "Zyn/Crypto/OpenSslDetail.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Crypto
{
namespace
{
const char kFile[] = "libzyn/Zyn/Crypto/YRsaCipher";

// This class reports OpenSSL's failures as invalid parameters (58), not as
// the cipher failures (47) of TranslateOpenSslError.
[[noreturn]] void TranslateError()
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, __LINE__,
                                kFile, "TranslateError", Detail::TakeOpenSslErrorText());
}

// For failures found here before OpenSSL is called, so the error carries no text; function and
// line are the caller's.
[[noreturn]] void Raise(unsigned int code, unsigned int line, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, code, line, kFile, function,
                                YString());
}

// A context for one operation on key with PKCS#1 v1.5 padding.
Detail::PkeyCtxPtr PaddedContext(EVP_PKEY* key, bool encrypt)
{
    // TranslateError reports the text OpenSSL has left, so errors from earlier calls must go
    // first.
    Detail::ClearOpenSslErrors();
    Detail::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!context)
        TranslateError();
    if ((encrypt ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get())) !=
            1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        TranslateError();
    return context;
}
} // namespace

YRsaCipher::YRsaCipher(const Memory::YHeap<unsigned char>& publicKey,
                       const Memory::YHeap<unsigned char>& privateKey)
{
    try
    {
        if (publicKey.Size() != 0)
            InitializeInternal(publicKey, true);
        if (privateKey.Size() != 0)
            InitializeInternal(privateKey, false);
    }
    catch (...)
    {
        // Only the public key can be held at this point: storing the private key is the last thing
        // the try block does. The destructor does not run after a throw here.
        EVP_PKEY_free(m_publicKey);
        throw;
    }
}

YRsaCipher::YRsaCipher(
    const std::pair<Memory::YHeap<unsigned char>, Memory::YHeap<unsigned char>>& keys)
    : YRsaCipher(keys.first, keys.second)
{
}

YRsaCipher::~YRsaCipher()
{
    // Freeing accepts null, so a side without a key needs no test.
    EVP_PKEY_free(m_publicKey);
    EVP_PKEY_free(m_privateKey);
}

void YRsaCipher::InitializeInternal(const Memory::YHeap<unsigned char>& pem, bool isPublic)
{
    Detail::ClearOpenSslErrors();
    const Detail::BioPtr bio = Detail::ReadOnlyBio(pem);
    if (!bio)
        TranslateError();
    Detail::PkeyPtr key = isPublic ? Detail::ReadPublicKey(bio.get(), EVP_PKEY_RSA)
                                   : Detail::ReadPrivateKey(bio.get(), EVP_PKEY_RSA);
    if (!key)
        TranslateError();
    // The old key goes only after the new one has been read, and release hands ownership to the
    // member.
    EVP_PKEY_free(isPublic ? m_publicKey : m_privateKey);
    (isPublic ? m_publicKey : m_privateKey) = key.release();
}

Memory::YHeap<unsigned char>
YRsaCipher::EncryptPublic(const Memory::YHeap<unsigned char>& data) const
{
    if (m_publicKey == nullptr)
        Raise(ZYNERR_NOT_INITIALIZED, __LINE__, "EncryptPublic");
    if (data.Size() == 0)
        Raise(ZYNERR_INVALID_PARAM, __LINE__, "EncryptPublic");
    const unsigned long long keySize =
        static_cast<unsigned long long>(EVP_PKEY_get_size(m_publicKey));
    // The padding takes at least 11 bytes of the block. With a 256-byte key the bound is 245, so
    // 244 bytes are accepted and 245 raise.
    if (data.Size() >= keySize - 11)
        Raise(ZYNERR_INVALID_PARAM, __LINE__, "EncryptPublic");

    const Detail::PkeyCtxPtr context = PaddedContext(m_publicKey, true);
    Memory::YHeap<unsigned char> out(keySize);
    // Goes in as the room in out and comes back as the bytes written.
    std::size_t length = keySize;
    if (EVP_PKEY_encrypt(context.get(), out, &length, data, data.Size()) != 1)
        TranslateError();
    out.Resize(length);
    return out;
}

Memory::YHeap<unsigned char>
YRsaCipher::DecryptPrivate(const Memory::YHeap<unsigned char>& data) const
{
    if (m_privateKey == nullptr)
        Raise(ZYNERR_NOT_INITIALIZED, __LINE__, "DecryptPrivate");
    if (data.Size() == 0)
        Raise(ZYNERR_INVALID_PARAM, __LINE__, "DecryptPrivate");
    const unsigned long long keySize =
        static_cast<unsigned long long>(EVP_PKEY_get_size(m_privateKey));
    // RSA ciphertext is exactly as long as the key's modulus: 256 bytes for a 2048-bit key.
    if (data.Size() != keySize)
        Raise(ZYNERR_INVALID_PARAM, __LINE__, "DecryptPrivate");

    const Detail::PkeyCtxPtr context = PaddedContext(m_privateKey, false);
    Memory::YHeap<unsigned char> out(keySize);
    std::size_t length = keySize;
    if (EVP_PKEY_decrypt(context.get(), out, &length, data, data.Size()) != 1)
        TranslateError();
    // The plaintext is shorter than the key, since the padding is gone, so the unused end is cut
    // off.
    out.Resize(length);
    return out;
}
} // namespace Crypto
} // namespace Zyn
