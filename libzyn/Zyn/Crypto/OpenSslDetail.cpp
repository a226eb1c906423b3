/*
 * Moves keys between PEM text and OpenSSL objects by way of memory BIOs. Reading wraps the given
 * bytes, parses a key and drops it if it is of the wrong kind; writing prints a key into a fresh
 * BIO and copies the bytes out. The readers report failure as null with an error queued, while the
 * writers throw. Making a BIO also empties the thread's error queue, so it belongs at the start of
 * an operation.
 */
#include "Zyn/Crypto/OpenSslDetail.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Crypto/PassPhrase.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
namespace
{
const char kFile[] = "libzyn/Zyn/Crypto/OpenSslDetail";

// Null, with "expecting an rsa key" (or an EC key) queued, when key is not of
// kind baseId.
PkeyPtr RequireKind(PkeyPtr key, int baseId)
{
    // A null key passes through untouched, which leaves the parser's own error in the queue.
    if (key && EVP_PKEY_get_base_id(key.get()) != baseId)
    {
        // Parsing succeeded, so without this the caller would find no error to report.
        ERR_raise(ERR_LIB_EVP,
                  baseId == EVP_PKEY_RSA ? EVP_R_EXPECTING_AN_RSA_KEY : EVP_R_EXPECTING_A_EC_KEY);
        key.reset();
    }
    return key;
}
} // namespace

BioPtr NewMemoryBio()
{
    ClearOpenSslErrors();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        TranslateOpenSslError();
    return bio;
}

BioPtr ReadOnlyBio(const Memory::YHeap<unsigned char>& pem)
{
    ClearOpenSslErrors();
    const int length = Util::NumericCast<int>(pem.Size());
    // The BIO only points into pem, which must stay alive and unchanged while the BIO is in use.
    return BioPtr(BIO_new_mem_buf(pem.Cast<unsigned char>(), length));
}

Memory::YHeap<unsigned char> DrainBio(BIO* bio)
{
    Memory::YHeap<unsigned char> out(Util::NumericCast<unsigned long long>(BIO_pending(bio)));
    // Reading an empty memory BIO returns a negative count by default, which would look like a
    // failure.
    if (out.Size() != 0)
    {
        const int read = BIO_read(bio, out.Cast<unsigned char>(), static_cast<int>(out.Size()));
        if (read < 0)
            TranslateOpenSslError(__LINE__, kFile, "DrainBio");
        out.Resize(static_cast<unsigned long long>(read));
    }
    return out;
}

PkeyPtr ReadPrivateKey(BIO* bio, int baseId)
{
    return RequireKind(PkeyPtr(PEM_read_bio_PrivateKey(bio, nullptr, &RefusePassPhrase, nullptr)),
                       baseId);
}

PkeyPtr ReadPublicKey(BIO* bio, int baseId)
{
    return RequireKind(PkeyPtr(PEM_read_bio_PUBKEY(bio, nullptr, &RefusePassPhrase, nullptr)),
                       baseId);
}

Memory::YHeap<unsigned char> WritePublicKey(EVP_PKEY* key)
{
    BioPtr bio = NewMemoryBio();
    if (PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        TranslateOpenSslError(__LINE__, kFile, "WritePublicKey");
    return DrainBio(bio.get());
}

Memory::YHeap<unsigned char> WritePrivateKey(EVP_PKEY* key)
{
    BioPtr bio = NewMemoryBio();
    // The null cipher and pass phrase leave the private key unencrypted in the returned text.
    if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1)
        TranslateOpenSslError(__LINE__, kFile, "WritePrivateKey");
    return DrainBio(bio.get());
}
} // namespace Detail
} // namespace Crypto
} // namespace Zyn
