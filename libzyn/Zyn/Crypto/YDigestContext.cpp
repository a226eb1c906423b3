/*
 * Runs MD5 or SHA-1 through OpenSSL for the hashers built on it. The constructor leaves a context
 * started, Update calls feed it and Final writes the digest, after which Reset must come before
 * more data. A failing OpenSSL call ends in Raise, which turns the step that failed into the
 * error's text and function name.
 */
#include <openssl/evp.h>

#include "Zyn/Crypto/YDigestHasher.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
namespace
{
const char kFile[] = "libzyn/Zyn/Crypto/YDigestContext";

// Indexes both tables in Raise, so the order here must match theirs.
enum Step : unsigned int
{
    STEP_INITIALIZE,
    STEP_UPDATE,
    STEP_FINALIZE
};

[[noreturn]] void Raise(DigestAlgorithm algorithm, Step step, unsigned int line)
{
    static const char* const s_steps[] = {"Failed to initialize ", "Failed to update ",
                                          "Failed to finalize "};
    static const char* const s_functions[] = {"Reset", "Update", "Finalize"};
    const YString text = YString(s_steps[step]) + (algorithm == DIGEST_MD5 ? "MD5" : "SHA1");
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_OPENSSL_ERROR, line,
                                kFile, s_functions[step], text);
}

// The digest, fetched once for the process and never released: a context
// initialised with a fetched digest looks nothing up again.
const EVP_MD* Digest(DigestAlgorithm algorithm)
{
    // A fetch that fails leaves null here for the life of the process, and each later Reset for
    // that algorithm raises.
    static const EVP_MD* const s_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD* const s_sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return algorithm == DIGEST_MD5 ? s_md5 : s_sha1;
}
} // namespace

YDigestContext::YDigestContext(DigestAlgorithm algorithm)
    : m_algorithm(algorithm)
    , m_context(EVP_MD_CTX_new())
{
    if (m_context == nullptr)
        Raise(m_algorithm, STEP_INITIALIZE, __LINE__);
    // No destructor runs for an object whose constructor throws, so the context is freed here.
    try
    {
        Reset();
    }
    catch (...)
    {
        EVP_MD_CTX_free(m_context);
        throw;
    }
}

YDigestContext::YDigestContext(const YDigestContext& other)
    : m_algorithm(other.m_algorithm)
    , m_context(EVP_MD_CTX_new())
{
    if (m_context == nullptr || EVP_MD_CTX_copy_ex(m_context, other.m_context) != 1)
    {
        // Freeing accepts null, so this serves both failures.
        EVP_MD_CTX_free(m_context);
        Raise(m_algorithm, STEP_INITIALIZE, __LINE__);
    }
}

YDigestContext& YDigestContext::operator=(const YDigestContext& other)
{
    if (this != &other)
    {
        if (EVP_MD_CTX_copy_ex(m_context, other.m_context) != 1)
            Raise(other.m_algorithm, STEP_INITIALIZE, __LINE__);
        // Changed only once the copy has succeeded, so that a later Reset starts the algorithm the
        // context holds.
        m_algorithm = other.m_algorithm;
    }
    return *this;
}

YDigestContext::~YDigestContext()
{
    EVP_MD_CTX_free(m_context);
}

void YDigestContext::Reset()
{
    const EVP_MD* digest = Digest(m_algorithm);
    if (digest == nullptr || EVP_DigestInit_ex(m_context, digest, nullptr) != 1)
        Raise(m_algorithm, STEP_INITIALIZE, __LINE__);
}

void YDigestContext::Update(const void* data, unsigned long size)
{
    if (EVP_DigestUpdate(m_context, data, size) != 1)
        Raise(m_algorithm, STEP_UPDATE, __LINE__);
}

// out needs room for 16 bytes with MD5 and 20 with SHA-1.
void YDigestContext::Final(unsigned char* out)
{
    if (EVP_DigestFinal_ex(m_context, out, nullptr) != 1)
        Raise(m_algorithm, STEP_FINALIZE, __LINE__);
}
} // namespace Detail
} // namespace Crypto
} // namespace Zyn
