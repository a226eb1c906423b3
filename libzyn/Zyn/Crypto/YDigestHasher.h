#pragma once

#include "Zyn/Crypto/IHasher.h"
#include "Zyn/ZynFoundation/boostapi.h"

struct evp_md_ctx_st;

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
enum DigestAlgorithm : unsigned int
{
    DIGEST_MD5,
    DIGEST_SHA1
};

// One OpenSSL digest context, set up once and reused: no allocation per
// update or per digest. Failures raise YError 146 (CRITICAL) with "Failed to
// initialize MD5", "Failed to update SHA1" and so on.
class YDigestContext
{
public:
    explicit YDigestContext(DigestAlgorithm algorithm);
    // Copies carry the state of the digest so far.
    YDigestContext(const YDigestContext& other);
    YDigestContext& operator=(const YDigestContext& other);
    ~YDigestContext();

    void Reset();
    void Update(const void* data, unsigned long size);
    // Writes the digest to out (its full size); does not reset.
    void Final(unsigned char* out);

private:
    DigestAlgorithm m_algorithm;
    evp_md_ctx_st* m_context;
};
} // namespace Detail

// A hasher over one OpenSSL digest of N bytes.
template <unsigned int N, Detail::DigestAlgorithm A>
class YDigestHasher : public IHasher<N>
{
public:
    // Ready for Update.
    YDigestHasher()
        : m_context(A)
    {
    }

    void Update(const void* data, unsigned long size) override { m_context.Update(data, size); }

    void Update(const YString& text) override
    {
        const unsigned int size = Util::NumericCast<unsigned int>(text.size());
        Update(text.data(), size);
    }

    Hash<N> Finalize() override
    {
        Memory::YHeap<unsigned char> digest(N);
        m_context.Final(digest);
        Reset();
        return Hash<N>(std::move(digest));
    }

    void Reset() override { m_context.Reset(); }

private:
    Detail::YDigestContext m_context;
};
} // namespace Crypto
} // namespace Zyn
