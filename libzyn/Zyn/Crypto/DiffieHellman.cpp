/*
 * Generates and checks Diffie-Hellman parameters through OpenSSL. Generate creates a set, passes
 * it to CheckParameters and only then writes it as PEM, and GenerateDiffieHellmanParam keeps one
 * result for each bit size in a map guarded by a mutex. VerifyDiffieHellmanParam reads foreign PEM
 * text and puts it through the same CheckParameters.
 */
#include "Zyn/Crypto/DiffieHellman.h"

#include <map>

#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "Zyn/Crypto/OpenSslDetail.h"
#include "Zyn/Crypto/OpenSslError.h"
#include "Zyn/Crypto/PassPhrase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Crypto
{
namespace
{
const char kFile[] = "libzyn/Zyn/Crypto/DiffieHellman";

using Detail::BioPtr;
using Detail::PkeyCtxPtr;
using Detail::PkeyPtr;

// DH_check's code word names what is wrong, which EVP_PKEY_param_check does
// not tell; the legacy view of the key is read only.
void CheckParameters(EVP_PKEY* parameters)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The pointer is borrowed from parameters and must not be freed here. It is null when the key
    // holds no DH data, which counts as a check that could not run.
    const DH* dh = EVP_PKEY_get0_DH(parameters);
    int codes = 0;
    const bool ran = dh != nullptr && DH_check(dh, &codes) == 1;
#pragma GCC diagnostic pop
    if (!ran)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_CYPHER_FAILURE,
                                    __LINE__, kFile, "CheckParameters",
                                    "Could not verify generated Diffie Hellman parameters");
    // DH_check returning 1 means only that the tests ran; their findings are separate bits in
    // codes, and several can be set at once.
    if (codes != 0)
    {
        YStream text;
        text << "Generated Diffie Hellman parameters invalid: " << Hex(true) << codes;
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_CYPHER_FAILURE,
                                    __LINE__, kFile, "CheckParameters", YString(text));
    }
}

// A safe prime with generator 2: the default kind of "DH" parameters.
PemBuffer Generate(unsigned int bits)
{
    const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!context)
        TranslateOpenSslError();
    if (EVP_PKEY_paramgen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_dh_paramgen_prime_len(context.get(), Util::NumericCast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set_dh_paramgen_generator(context.get(), 2) != 1)
        TranslateOpenSslError(__LINE__, kFile, "GenerateDiffieHellmanParam");
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_paramgen(context.get(), &made) != 1)
        TranslateOpenSslError(__LINE__, kFile, "GenerateDiffieHellmanParam");
    // Takes ownership straight away, so the parameters are released even if the check below
    // throws.
    const PkeyPtr parameters(made);
    CheckParameters(parameters.get());

    const BioPtr bio = Detail::NewMemoryBio();
    if (PEM_write_bio_Parameters(bio.get(), parameters.get()) != 1)
        TranslateOpenSslError(__LINE__, kFile, "GenerateDiffieHellmanParam");
    return Detail::DrainBio(bio.get());
}
} // namespace

PemBuffer GenerateDiffieHellmanParam(unsigned int bits)
{
    // Generating a safe prime takes seconds; one set per size serves the process.
    static Thread::YMutex s_mutex;
    static std::map<unsigned int, PemBuffer> s_generated;
    // Held during generation as well: two callers for one size cannot both generate it, but a
    // caller for any other size, even one already in the map, waits too.
    const Thread::YMutex::YLock lock = s_mutex.Lock();
    std::map<unsigned int, PemBuffer>::const_iterator found = s_generated.find(bits);
    // When Generate throws, nothing has been inserted, so the next call for that size tries again.
    if (found == s_generated.end())
        found = s_generated.emplace(bits, Generate(bits)).first;
    return found->second;
}

void VerifyDiffieHellmanParam(const PemBuffer& parameters)
{
    if (parameters.Size() == 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                    __LINE__, kFile, "VerifyDiffieHellmanParam", YString());
    const BioPtr bio = Detail::ReadOnlyBio(parameters);
    if (!bio)
        TranslateOpenSslError();
    const PkeyPtr read(ReadPemParameters(bio.get()));
    if (!read || EVP_PKEY_get_base_id(read.get()) != EVP_PKEY_DH)
    {
        // Parameters of another kind, such as EC, are read without any error. One is queued here
        // to give TranslateOpenSslError a reason to report.
        if (read)
            ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_A_DH_KEY);
        TranslateOpenSslError();
    }
    CheckParameters(read.get());
}
} // namespace Crypto
} // namespace Zyn
