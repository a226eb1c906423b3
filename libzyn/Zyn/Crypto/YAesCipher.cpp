/*
 * Encrypts and decrypts with AES-256 in CBC and CTR mode under one stored key and IV. Each
 * constructor runs an Initialize that checks sizes, stores the key and IV, and lets
 * InitializeContexts set up two lasting contexts, one per CBC direction. CBC calls meet in RunCbc,
 * which rewinds its context to the stored IV and so changes shared state. CTR calls only read the
 * key and IV and build their own context.
 */
#include "Zyn/Crypto/YAesCipher.h"

#include <algorithm>

#include <openssl/evp.h>

#include "Zyn/Crypto/Keys.h"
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
const char kFile[] = "libzyn/Zyn/Crypto/YAesCipher";

// Takes the caller's line and function, so that the error names the check that failed and not this
// helper.
[[noreturn]] void RaiseInvalid(unsigned int line, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, line,
                                kFile, function, YString());
}

// The cipher, fetched once for the process and never released.
const EVP_CIPHER* FetchCipher(const char* name)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr)
        TranslateOpenSslError();
    return cipher;
}

const EVP_CIPHER* Cbc()
{
    // A local static is initialised once even when threads race for it. If the fetch throws, it
    // stays uninitialised and the next call tries again.
    static const EVP_CIPHER* const s_cipher = FetchCipher("AES-256-CBC");
    return s_cipher;
}

const EVP_CIPHER* Ctr()
{
    static const EVP_CIPHER* const s_cipher = FetchCipher("AES-256-CTR");
    return s_cipher;
}

// The caller owns the raw pointer: the CBC contexts are freed by the destructor, the CTR one by a
// smart pointer.
EVP_CIPHER_CTX* NewContext()
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr)
        TranslateOpenSslError();
    return context;
}

// The largest piece handed to one CTR update (OpenSSL counts in int).
const unsigned long long kCtrPiece = 0x40000000ull;
} // namespace

YAesCipher::YAesCipher(const YString& passPhrase, Memory::YHeap<unsigned char> iv,
                       unsigned long long salt, unsigned int iterations)
{
    Initialize(passPhrase, std::move(iv), salt, iterations);
}

YAesCipher::YAesCipher(Memory::YHeap<unsigned char> key, Memory::YHeap<unsigned char> iv)
{
    Initialize(std::move(key), std::move(iv));
}

YAesCipher::~YAesCipher()
{
    EVP_CIPHER_CTX_free(m_encryption);
    EVP_CIPHER_CTX_free(m_decryption);
}

void YAesCipher::Initialize(const YString& passPhrase, Memory::YHeap<unsigned char> iv,
                            unsigned long long salt, unsigned int iterations)
{
    // Tested first, so a bad IV is refused before the deliberately slow key derivation runs.
    if (iv.Size() != BlockSize())
        RaiseInvalid(__LINE__, "Initialize");
    m_key = GenerateAesKey(passPhrase, salt, iterations);
    m_iv = std::move(iv);
    InitializeContexts();
}

void YAesCipher::Initialize(Memory::YHeap<unsigned char> key, Memory::YHeap<unsigned char> iv)
{
    // OpenSSL receives bare pointers and reads 32 key bytes and 16 IV bytes whatever the buffers
    // hold, so both sizes must be settled before InitializeContexts.
    if (key.Size() != KeySize())
        RaiseInvalid(__LINE__, "Initialize");
    if (iv.Size() != BlockSize())
        RaiseInvalid(__LINE__, "Initialize");
    m_key = std::move(key);
    m_iv = std::move(iv);
    InitializeContexts();
}

// Needs m_key and m_iv already set. The contexts keep the expanded key, which lets RunCbc restart
// them later with the IV alone.
void YAesCipher::InitializeContexts()
{
    Detail::ClearOpenSslErrors();
    const EVP_CIPHER* cipher = Cbc();
    m_encryption = NewContext();
    m_decryption = NewContext();
    if (EVP_EncryptInit_ex(m_encryption, cipher, nullptr, m_key.Cast<unsigned char>(),
                           m_iv.Cast<unsigned char>()) != 1 ||
        EVP_DecryptInit_ex(m_decryption, cipher, nullptr, m_key.Cast<unsigned char>(),
                           m_iv.Cast<unsigned char>()) != 1)
        TranslateOpenSslError(__LINE__, kFile, "InitializeContexts");
}

Memory::YHeap<unsigned char> YAesCipher::EncryptCBC(const Memory::YHeap<unsigned char>& data,
                                                    bool padding)
{
    return RunCbc(m_encryption, data, padding, true, "EncryptCBC");
}

Memory::YHeap<unsigned char> YAesCipher::DecryptCBC(const Memory::YHeap<unsigned char>& data,
                                                    bool padding)
{
    return RunCbc(m_decryption, data, padding, false, "DecryptCBC");
}

// Context and encrypt must belong together: m_encryption with true, m_decryption with false. The
// function name serves only the error reports.
Memory::YHeap<unsigned char> YAesCipher::RunCbc(evp_cipher_ctx_st* context,
                                                const Memory::YHeap<unsigned char>& data,
                                                bool padding, bool encrypt, const char* function)
{
    Detail::ClearOpenSslErrors();
    // Without padding, 20 bytes leave a remainder of 4 and are refused. With padding, encryption
    // fills them up to 32, while decryption of 20 bytes passes here and fails at the final step.
    if (!padding && data.Size() % BlockSize() != 0)
        RaiseInvalid(__LINE__, function);
    // The conversion to a pointer is also the buffer's non-empty check, so empty data is refused
    // here.
    const unsigned char* in = data;
    const int size = Util::NumericCast<int>(data.Size());
    // OpenSSL wants a block of room beyond the input in both directions.
    Memory::YHeap<unsigned char> out(data.Size() + BlockSize());
    unsigned char* const result = out;
    int updated = 0;
    int finished = 0;
    // Restarting at the stored IV makes every call an independent message.
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, m_iv.Cast<unsigned char>(),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) != 1 ||
        EVP_CipherUpdate(context, result, &updated, in, size) != 1)
        TranslateOpenSslError(__LINE__, kFile, function);
    // A last block without valid padding means a wrong key or a damaged text:
    // what the update produced is not the plaintext.
    if (EVP_CipherFinal_ex(context, result + updated, &finished) != 1)
        TranslateOpenSslError(__LINE__, kFile, function);
    // Encrypting 20 bytes with padding gives 16 from the update and 16 from the final step, 32 in
    // all. Decrypting those 32 gives 16, as the last block is held back until its padding is
    // checked, then 4, so the buffer shrinks from 48 to 20.
    out.Resize(static_cast<unsigned long long>(updated) +
               static_cast<unsigned long long>(finished));
    return out;
}

// A 40-byte message at counter 5 uses the blocks for 5, 6 and 7. Another message starting at 7
// under the same key and IV would share keystream with it.
Memory::YHeap<unsigned char> YAesCipher::EncryptCTR(const Memory::YHeap<unsigned char>& data,
                                                    unsigned long long counter) const
{
    Detail::ClearOpenSslErrors();
    const unsigned char* in = data;
    unsigned char block[16];
    for (unsigned int i = 0; i < 8; ++i)
        block[i] = m_iv[i];
    // Fills the block from its end: counter 0x0102 puts 02 in block[15], 01 in block[14] and zeros
    // in block[8] to block[13]. The last 8 bytes of the IV play no part in CTR.
    for (unsigned int i = 0; i < 8; ++i)
        block[15 - i] = static_cast<unsigned char>(counter >> (8 * i));

    // A context per call: CTR calls may run on many threads at once.
    const Detail::OpenSslPtr<EVP_CIPHER_CTX> context(NewContext());
    if (EVP_EncryptInit_ex(context.get(), Ctr(), nullptr, m_key.Cast<unsigned char>(), block) != 1)
        TranslateOpenSslError(__LINE__, kFile, "EncryptCTR");
    Memory::YHeap<unsigned char> out(data.Size());
    unsigned char* const result = out;
    // The context carries the counter from piece to piece, so the result equals that of one long
    // update. Data of 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    for (unsigned long long done = 0; done < data.Size();)
    {
        const unsigned long long piece = std::min(kCtrPiece, data.Size() - done);
        int produced = 0;
        // CTR needs no padding and holds nothing back: each update must return as many bytes as it
        // was given, and no final step follows.
        if (EVP_EncryptUpdate(context.get(), result + done, &produced, in + done,
                              static_cast<int>(piece)) != 1 ||
            static_cast<unsigned long long>(produced) != piece)
            TranslateOpenSslError(__LINE__, kFile, "EncryptCTR");
        done += piece;
    }
    return out;
}

Memory::YHeap<unsigned char> YAesCipher::DecryptCTR(const Memory::YHeap<unsigned char>& data,
                                                    unsigned long long counter) const
{
    // XOR with the same keystream undoes itself, so counter must be the one used for encryption.
    return EncryptCTR(data, counter);
}

Memory::YHeap<unsigned char> YAesCipher::GetKey() const
{
    return m_key;
}
} // namespace Crypto
} // namespace Zyn
