#pragma once

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

struct evp_cipher_ctx_st;

namespace Zyn
{
namespace Crypto
{
// AES-256 under one key and one 16-byte IV: CBC (with or without PKCS#7
// padding) and CTR with a caller-given 64-bit counter. Every call is an
// independent message that starts at the IV. At most one CBC encryption and
// one CBC decryption may run at a time on one cipher; the CTR operations and
// GetKey may run on any number of threads at once.
class YAesCipher
{
public:
    // The key is GenerateAesKey(passPhrase, salt, iterations). An IV that is not
    // 16 bytes raises YError 58; a failed derivation 47.
    YAesCipher(const YString& passPhrase, Memory::YHeap<unsigned char> iv, unsigned long long salt,
               unsigned int iterations);
    // A key that is not 32 bytes, then an IV that is not 16 bytes, raise YError 58.
    YAesCipher(Memory::YHeap<unsigned char> key, Memory::YHeap<unsigned char> iv);
    ~YAesCipher();

    YAesCipher(const YAesCipher&) = delete;
    YAesCipher& operator=(const YAesCipher&) = delete;

    // CBC encryption. With padding the result is 16 * (size / 16 + 1) bytes;
    // without, data must be whole blocks (else YError 58) and keeps its size.
    // Empty data raises 17; data of 2^31 bytes or more 111.
    Memory::YHeap<unsigned char> EncryptCBC(const Memory::YHeap<unsigned char>& data, bool padding);
    // CBC decryption; the same size rules. With padding, a last block that
    // does not end in valid padding (wrong key, damaged or cut text) raises
    // YError 47 instead of returning a partial plaintext.
    Memory::YHeap<unsigned char> DecryptCBC(const Memory::YHeap<unsigned char>& data, bool padding);

    // CTR: data XORed with the keystream that starts at the counter block made
    // of the IV's first 8 bytes and counter in big-endian order, the block
    // counting as one 128-bit big-endian number. Same size out as in; empty
    // data raises YError 17. Decryption is the same operation.
    Memory::YHeap<unsigned char> EncryptCTR(const Memory::YHeap<unsigned char>& data,
                                            unsigned long long counter) const;
    Memory::YHeap<unsigned char> DecryptCTR(const Memory::YHeap<unsigned char>& data,
                                            unsigned long long counter) const;

    // A copy of the 32-byte key.
    Memory::YHeap<unsigned char> GetKey() const;

    static unsigned int KeySize() { return 32; }
    static unsigned int BlockSize() { return 16; }

private:
    void Initialize(const YString& passPhrase, Memory::YHeap<unsigned char> iv,
                    unsigned long long salt, unsigned int iterations);
    void Initialize(Memory::YHeap<unsigned char> key, Memory::YHeap<unsigned char> iv);
    void InitializeContexts();

    Memory::YHeap<unsigned char> m_key;
    Memory::YHeap<unsigned char> m_iv;
    evp_cipher_ctx_st* m_encryption = nullptr;
    evp_cipher_ctx_st* m_decryption = nullptr;
};
} // namespace Crypto
} // namespace Zyn
