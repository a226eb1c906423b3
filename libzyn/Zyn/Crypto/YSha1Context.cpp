#include "Zyn/Crypto/YSha1Context.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
namespace
{
const std::uint32_t kInitialState[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                        0xc3d2e1f0u};

// SHA (leaf 7, EBX bit 29) and the SSSE3 and SSE4.1 its code here uses.
bool HasShaInstructions()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return ssse3 && sse41 && (ebx & (1u << 29)) != 0;
}

const bool s_hasSha = HasShaInstructions();
std::atomic<bool> s_useOwn(s_hasSha);

#define ZYN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One digest's state as the instructions hold it: A to D in one register
// (A in the top lane) and E in the top lane of another.
struct Lane
{
    __m128i abcd;
    __m128i e;
};

// The block's i-th four words, big-endian as the digest reads them.
ZYN_SHA_TARGET inline __m128i LoadWords(const unsigned char* block, int i)
{
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)),
                            order);
}

// Rounds 4g to 4g + 3 of every lane. E for the group is made from the lane's
// A to D before the group before (prev), and for the first group from the
// saved E; the round function changes every 20 rounds.
#define ZYN_SHA_GROUP(g)                                                                           \
    for (int l = 0; l < N; ++l)                                                                    \
    {                                                                                              \
        const __m128i e =                                                                          \
            (g) == 0 ? _mm_add_epi32(lanes[l].e, w[0]) : _mm_sha1nexte_epu32(prev[l], w[g]);       \
        prev[l] = lanes[l].abcd;                                                                   \
        lanes[l].abcd = _mm_sha1rnds4_epu32(lanes[l].abcd, e, (g) / 5);                            \
    }
// The message words of group g from the four groups before it.
#define ZYN_SHA_SCHEDULE(g)                                                                        \
    w[g] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[(g)-4], w[(g)-3]), w[(g)-2]),     \
                              w[(g)-1])
#define ZYN_SHA_NEXT(g)                                                                            \
    ZYN_SHA_SCHEDULE(g);                                                                           \
    ZYN_SHA_GROUP(g)

// The blocks through N digests at once, each state five words in the
// digest's order.
template <int N>
ZYN_SHA_TARGET void Blocks(std::uint32_t* const (&states)[N], const unsigned char* blocks,
                           std::size_t count)
{
    Lane lanes[N];
    for (int l = 0; l < N; ++l)
    {
        lanes[l].abcd =
            _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l])), 0x1b);
        lanes[l].e = _mm_set_epi32(static_cast<int>(states[l][4]), 0, 0, 0);
    }
    for (; count != 0; --count, blocks += 64)
    {
        Lane saved[N];
        __m128i prev[N];
        for (int l = 0; l < N; ++l)
            saved[l] = lanes[l];
        __m128i w[20];
        for (int i = 0; i < 4; ++i)
            w[i] = LoadWords(blocks, i);
        ZYN_SHA_GROUP(0);
        ZYN_SHA_GROUP(1);
        ZYN_SHA_GROUP(2);
        ZYN_SHA_GROUP(3);
        ZYN_SHA_NEXT(4);
        ZYN_SHA_NEXT(5);
        ZYN_SHA_NEXT(6);
        ZYN_SHA_NEXT(7);
        ZYN_SHA_NEXT(8);
        ZYN_SHA_NEXT(9);
        ZYN_SHA_NEXT(10);
        ZYN_SHA_NEXT(11);
        ZYN_SHA_NEXT(12);
        ZYN_SHA_NEXT(13);
        ZYN_SHA_NEXT(14);
        ZYN_SHA_NEXT(15);
        ZYN_SHA_NEXT(16);
        ZYN_SHA_NEXT(17);
        ZYN_SHA_NEXT(18);
        ZYN_SHA_NEXT(19);
        for (int l = 0; l < N; ++l)
        {
            lanes[l].e = _mm_sha1nexte_epu32(prev[l], saved[l].e);
            lanes[l].abcd = _mm_add_epi32(lanes[l].abcd, saved[l].abcd);
        }
    }
    for (int l = 0; l < N; ++l)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l]),
                         _mm_shuffle_epi32(lanes[l].abcd, 0x1b));
        states[l][4] = static_cast<std::uint32_t>(_mm_extract_epi32(lanes[l].e, 3));
    }
}
#undef ZYN_SHA_GROUP
#undef ZYN_SHA_SCHEDULE
#undef ZYN_SHA_NEXT
#undef ZYN_SHA_TARGET

} // namespace

struct Sha1Blocks
{
    static void One(std::uint32_t* state, const unsigned char* blocks, std::size_t count)
    {
        std::uint32_t* const states[1] = {state};
        Blocks<1>(states, blocks, count);
    }
    static void Two(std::uint32_t* first, std::uint32_t* second, const unsigned char* blocks,
                    std::size_t count)
    {
        std::uint32_t* const states[2] = {first, second};
        Blocks<2>(states, blocks, count);
    }
};

YSha1Context::YSha1Context()
    : m_own(s_useOwn.load())
{
    if (!m_own)
        m_openSsl.emplace(DIGEST_SHA1);
    Reset();
}

bool YSha1Context::UseOwnCode(bool use)
{
    return s_useOwn.exchange(use && s_hasSha);
}

void YSha1Context::Reset()
{
    if (m_own)
        m_digest.Start(kInitialState);
    else
        m_openSsl->Reset();
}

void YSha1Context::Update(const void* data, std::size_t size)
{
    if (m_own)
        m_digest.Add(static_cast<const unsigned char*>(data), size);
    else if (size != 0)
        m_openSsl->Update(data, static_cast<unsigned long>(size));
}

void YSha1Context::UpdateBoth(YSha1Context& first, YSha1Context& second, const void* data,
                              std::size_t size)
{
    if (!first.m_own || !second.m_own)
    {
        first.Update(data, size);
        second.Update(data, size);
        return;
    }
    YBlockDigest<5, Sha1Blocks>::AddBoth(first.m_digest, second.m_digest,
                                         static_cast<const unsigned char*>(data), size);
}

void YSha1Context::Final(unsigned char* out) const
{
    if (!m_own)
    {
        // Finished on a copy, so that this context goes on.
        YDigestContext last(*m_openSsl);
        last.Final(out);
        return;
    }
    // The length and the words big-endian.
    std::uint32_t words[5];
    m_digest.Finish(true, words);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<unsigned char>(words[i] >> (24 - 8 * j));
}
} // namespace Detail
} // namespace Crypto
} // namespace Zyn
