/*
 * Creates self-signed certificates, reads keys and names out of certificates, and checks
 * signatures and chains through OpenSSL. The public functions refuse empty buffers first, then
 * parse the PEM text into owning pointers, so that an exception on the way releases what was
 * already built. Failures reported by OpenSSL go through TranslateOpenSslError, while invalid
 * input found here goes through RaiseInvalid. Only VerifyX509Chain looks at trust and validity
 * periods; VerifyX509 stops at the signature.
 */
#include "Zyn/Crypto/Certificates.h"

#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Zyn/Crypto/OpenSslDetail.h"
#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Crypto/PassPhrase.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Crypto
{
namespace
{
const char kFile[] = "libzyn/Zyn/Crypto/Certificates";

using Detail::BioPtr;
using Detail::OpenSslPtr;
using Detail::PkeyPtr;

// Marked noreturn because it ends in a throw, so callers need no return after it. The line and
// function are passed in to make the error name the place of the check instead of this helper.
[[noreturn]] void RaiseInvalid(unsigned int line, const char* function, unsigned int mask = 15,
                               const YString& text = YString())
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, mask, ZYNERR_INVALID_PARAM, line,
                                kFile, function, text);
}

void RequireNotEmpty(const PemBuffer& pem, const char* function)
{
    if (pem.Size() == 0)
        RaiseInvalid(__LINE__, function);
}

OpenSslPtr<X509> ReadCertificate(const PemBuffer& pem)
{
    const BioPtr bio = Detail::ReadOnlyBio(pem);
    if (!bio)
        TranslateOpenSslError();
    // RefusePassPhrase is passed as the callback in place of OpenSSL's default, which would prompt
    // on the terminal for an encrypted PEM block.
    OpenSslPtr<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, &RefusePassPhrase, nullptr));
    if (!certificate)
        TranslateOpenSslError();
    return certificate;
}

// The certificate's key and its kind, EVP_PKEY_RSA or EVP_PKEY_EC; any other
// kind raises YError 58.
PkeyPtr CertificateKey(X509* certificate, int& baseId, const char* function)
{
    PkeyPtr key(X509_get_pubkey(certificate));
    if (!key)
        TranslateOpenSslError();
    baseId = EVP_PKEY_get_base_id(key.get());
    if (baseId == EVP_PKEY_NONE)
        TranslateOpenSslError(__LINE__, kFile, function);
    if (baseId != EVP_PKEY_RSA && baseId != EVP_PKEY_EC)
        RaiseInvalid(__LINE__, function, 15, "Certificate validation supports only RSA and ECDSA");
    return key;
}

// The key serves twice, as the certificate's public key and as the signing key, which is what
// makes the result self-signed. No version is set, so the new X509 keeps its default, version 1.
PemBuffer SelfSignX509FromEVP(EVP_PKEY* key, const NamePairs& names)
{
    const OpenSslPtr<X509> certificate(X509_new());
    if (!certificate)
        TranslateOpenSslError();
    X509* const x = certificate.get();
    if (ASN1_INTEGER_set(X509_get_serialNumber(x), 1) != 1)
        TranslateOpenSslError(__LINE__, kFile, "SelfSignX509FromEVP");
    // Both offsets are in seconds from the current time, about 68 years each way, and they are the
    // limits of a signed 32-bit number.
    if (X509_gmtime_adj(X509_getm_notBefore(x), -2147483648L) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), 2147483647L) == nullptr)
        TranslateOpenSslError(__LINE__, kFile, "SelfSignX509FromEVP");
    if (X509_set_pubkey(x, key) != 1)
        TranslateOpenSslError(__LINE__, kFile, "SelfSignX509FromEVP");
    if (!names.empty())
    {
        const OpenSslPtr<X509_NAME> name(X509_NAME_new());
        if (!name)
            TranslateOpenSslError();
        for (const std::pair<YString, YString>& entry : names)
        {
            // The length -1 makes OpenSSL measure the value up to its terminating zero. Location
            // -1 with set 0 appends each entry as a new component of its own, which keeps the
            // order of names. A field name that OpenSSL does not know makes the call fail.
            if (X509_NAME_add_entry_by_txt(
                    name.get(), entry.first.c_str(), MBSTRING_ASC,
                    reinterpret_cast<const unsigned char*>(entry.second.c_str()), -1, -1, 0) != 1)
                TranslateOpenSslError(__LINE__, kFile, "SelfSignX509FromEVP");
        }
        // Both setters store a copy, so name can be freed at the end of the block.
        if (X509_set_subject_name(x, name.get()) != 1 || X509_set_issuer_name(x, name.get()) != 1)
            TranslateOpenSslError(__LINE__, kFile, "SelfSignX509FromEVP");
    }
    // Signing has to come last, because the signature covers the serial, dates, key and names set
    // above. X509_sign returns the signature's length on success, hence the test for a value above
    // 0.
    if (X509_sign(x, key, EVP_sha256()) <= 0)
        TranslateOpenSslError(__LINE__, kFile, "SelfSignX509FromEVP");

    const BioPtr bio = Detail::NewMemoryBio();
    if (PEM_write_bio_X509(bio.get(), x) != 1)
        TranslateOpenSslError(__LINE__, kFile, "SelfSignX509FromEVP");
    return Detail::DrainBio(bio.get());
}

// Shared path of the RSA and EC generators. baseId tells ReadPrivateKey which kind of key to
// accept, and function is the name that an error for an empty buffer carries.
PemBuffer SelfSign(const PemBuffer& privateKey, const NamePairs& names, int baseId,
                   const char* function)
{
    RequireNotEmpty(privateKey, function);
    const BioPtr bio = Detail::ReadOnlyBio(privateKey);
    if (!bio)
        TranslateOpenSslError();
    const PkeyPtr key = Detail::ReadPrivateKey(bio.get(), baseId);
    if (!key)
        TranslateOpenSslError();
    return SelfSignX509FromEVP(key.get(), names);
}

// Walks the entries by index, so the pairs keep the order of the name and a repeated field appears
// once for each occurrence.
NamePairs NameToPairs(const X509_NAME* name)
{
    NamePairs pairs;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i)
    {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // An attribute type unknown to OpenSSL maps to NID_undef, whose short name is "UNDEF"; the
        // entry is still listed with its value.
        const char* shortName = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
        const std::size_t length = static_cast<std::size_t>(ASN1_STRING_length(value));
        const void* zero = std::memchr(bytes, 0, length);
        pairs.emplace_back(
            YString(shortName),
            YString(bytes, zero != nullptr ? static_cast<const char*>(zero) - bytes : length));
    }
    return pairs;
}
} // namespace

PemBuffer GenerateRsaX509(const PemBuffer& privateKey, const NamePairs& names)
{
    return SelfSign(privateKey, names, EVP_PKEY_RSA, "GenerateRsaX509");
}

PemBuffer GenerateEcdsaX509(const PemBuffer& privateKey, const NamePairs& names)
{
    return SelfSign(privateKey, names, EVP_PKEY_EC, "GenerateEcdsaX509");
}

PemBuffer GetPublicFromX509(const PemBuffer& certificate)
{
    RequireNotEmpty(certificate, "GetPublicFromX509");
    const OpenSslPtr<X509> x = ReadCertificate(certificate);
    int baseId = EVP_PKEY_NONE;
    const PkeyPtr key = CertificateKey(x.get(), baseId, "GetPublicFromX509");
    return Detail::WritePublicKey(key.get());
}

NamePairs GetIssuerFromX509(const PemBuffer& certificate)
{
    RequireNotEmpty(certificate, "GetIssuerFromX509");
    const OpenSslPtr<X509> x = ReadCertificate(certificate);
    // The issuer name belongs to the certificate object, so it must be turned into pairs before x
    // goes out of scope. The same holds for the subject below.
    return NameToPairs(X509_get_issuer_name(x.get()));
}

NamePairs GetSubjectFromX509(const PemBuffer& certificate)
{
    RequireNotEmpty(certificate, "GetSubjectFromX509");
    const OpenSslPtr<X509> x = ReadCertificate(certificate);
    return NameToPairs(X509_get_subject_name(x.get()));
}

void VerifyX509(const PemBuffer& certificate, const PemBuffer& publicKey)
{
    RequireNotEmpty(certificate, "VerifyX509");
    const OpenSslPtr<X509> x = ReadCertificate(certificate);
    int baseId = EVP_PKEY_NONE;
    // The certificate's own key is read even when a publicKey is given, since its kind decides
    // what ReadPublicKey may accept. An unsupported kind is therefore refused in both cases.
    PkeyPtr key = CertificateKey(x.get(), baseId, "VerifyX509");
    if (publicKey.Size() != 0)
    {
        const BioPtr bio = Detail::ReadOnlyBio(publicKey);
        if (!bio)
            TranslateOpenSslError();
        key = Detail::ReadPublicKey(bio.get(), baseId);
        if (!key)
            TranslateOpenSslError();
    }
    // X509_verify gives 1 for a match, 0 for a mismatch and a negative value for an error;
    // anything but 1 raises.
    if (X509_verify(x.get(), key.get()) != 1)
        TranslateOpenSslError(__LINE__, kFile, "VerifyX509");
}

namespace
{
// Two overloads let the same deleter serve the unique_ptr of the store and that of the context.
struct StoreDeleter
{
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

// OpenSSL calls this with preverified 0 when it meets a fault. Returning 1 lets verification go on
// to the remaining checks, so a later fault such as a bad signature still fails the chain. The
// flag records the forgiven fault, because the final result no longer shows it.
int ForgiveNotYetValid(int preverified, X509_STORE_CTX* context)
{
    if (preverified == 0 && X509_STORE_CTX_get_error(context) == X509_V_ERR_CERT_NOT_YET_VALID)
    {
        auto* const notYetValid = static_cast<bool*>(X509_STORE_CTX_get_app_data(context));
        if (notYetValid != nullptr)
            *notYetValid = true;
        return 1;
    }
    return preverified;
}
} // namespace

X509ChainVerdict VerifyX509Chain(const PemBuffer& certificate, const PemBuffer& trusted)
{
    RequireNotEmpty(certificate, "VerifyX509Chain");
    RequireNotEmpty(trusted, "VerifyX509Chain");
    const OpenSslPtr<X509> x = ReadCertificate(certificate);

    const std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store)
        TranslateOpenSslError(__LINE__, kFile, "VerifyX509Chain");
    {
        const BioPtr bio = Detail::ReadOnlyBio(trusted);
        if (!bio)
            TranslateOpenSslError();
        int added = 0;
        for (;;)
        {
            OpenSslPtr<X509> anchor(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!anchor)
                break;
            // The store takes its own reference to the certificate, so anchor may be released at
            // the end of each round.
            if (X509_STORE_add_cert(store.get(), anchor.get()) != 1)
                TranslateOpenSslError(__LINE__, kFile, "VerifyX509Chain");
            ++added;
        }
        // With nothing added, the error from the failed read is still queued, and it becomes the
        // text of the exception.
        if (added == 0)
            TranslateOpenSslError(__LINE__, kFile, "VerifyX509Chain");
        // The end of the PEM text leaves a "no start line" error queued.
        ERR_clear_error();
    }

    const std::unique_ptr<X509_STORE_CTX, StoreDeleter> context(X509_STORE_CTX_new());
    // The last argument is the list of untrusted helper certificates. It is null, so every issuer
    // needed for the chain has to come from trusted. The context refers to the store and to x;
    // being declared after them, it is destroyed first.
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), x.get(), nullptr) != 1)
        TranslateOpenSslError(__LINE__, kFile, "VerifyX509Chain");
    bool notYetValid = false;
    // Only the address is stored, so notYetValid has to live until X509_verify_cert has returned.
    X509_STORE_CTX_set_app_data(context.get(), &notYetValid);
    X509_STORE_CTX_set_verify_cb(context.get(), &ForgiveNotYetValid);
    if (X509_verify_cert(context.get()) != 1)
    {
        // The reason for a failed chain is kept in the context and not in the error queue. The
        // queue is emptied so that leftovers do not show up in a later, unrelated OpenSSL error.
        const int error = X509_STORE_CTX_get_error(context.get());
        ERR_clear_error();
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_CYPHER_FAILURE,
                                    __LINE__, kFile, "VerifyX509Chain",
                                    YString(X509_verify_cert_error_string(error)));
    }
    return notYetValid ? X509_CHAIN_NOT_YET_VALID : X509_CHAIN_VALID;
}
} // namespace Crypto
} // namespace Zyn
