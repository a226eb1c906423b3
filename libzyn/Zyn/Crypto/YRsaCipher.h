#pragma once

#include <utility>

#include "Zyn/Memory/YHeap.h"

struct evp_pkey_st;

namespace Zyn
{
namespace Crypto
{
// RSA with PKCS#1 v1.5 padding: encrypts one short message to a public key and
// decrypts one block with the private key. Either key may be absent. After
// construction the cipher only reads its keys and may be used from any number
// of threads at once.
class YRsaCipher
{
public:
    // Reads the keys given: the public key as SubjectPublicKeyInfo PEM, the
    // private key as PKCS#1 or unencrypted PKCS#8 PEM; an empty buffer leaves
    // that key absent. A buffer without an RSA key of that form raises YError
    // 58 with OpenSSL's text.
    YRsaCipher(const Memory::YHeap<unsigned char>& publicKey,
               const Memory::YHeap<unsigned char>& privateKey);
    // The same with (public PEM, private PEM), as GenerateRsaKeys returns them.
    explicit YRsaCipher(
        const std::pair<Memory::YHeap<unsigned char>, Memory::YHeap<unsigned char>>& keys);
    ~YRsaCipher();

    YRsaCipher(const YRsaCipher&) = delete;
    YRsaCipher& operator=(const YRsaCipher&) = delete;

    // One ciphertext block of the key's size. Raises YError 22 without a public
    // key; 58 for empty data or data of key size - 11 bytes or more.
    Memory::YHeap<unsigned char> EncryptPublic(const Memory::YHeap<unsigned char>& data) const;

    // The plaintext of one block. Raises YError 22 without a private key; 58
    // for data that is empty or not exactly the key's size, and with OpenSSL's
    // text for a block that does not decrypt to valid padding.
    Memory::YHeap<unsigned char> DecryptPrivate(const Memory::YHeap<unsigned char>& data) const;

private:
    // Reads one key into its slot.
    void InitializeInternal(const Memory::YHeap<unsigned char>& pem, bool isPublic);

    evp_pkey_st* m_publicKey = nullptr;
    evp_pkey_st* m_privateKey = nullptr;
};
} // namespace Crypto
} // namespace Zyn
