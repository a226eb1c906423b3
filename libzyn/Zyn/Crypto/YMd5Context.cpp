/*
 * Computes MD5 over whole 64-byte blocks, for one digest or for two that take the same blocks.
 * YBlockDigest keeps the state, the byte count and the unfinished block, and calls back through
 * Md5Blocks whenever whole blocks are ready. One table of 64 steps serves both loops: it is
 * expanded with a macro that does each step once, or with one that does it for two sets of words.
 * The context's own functions only pass bytes on to YBlockDigest, and Final turns the four state
 * words into bytes.
 */
#include "Zyn/Crypto/YMd5Context.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
namespace
{
// The starting a, b, c and d, in the order the block functions read them from the state.
const std::uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// s must be from 1 to 31, since a shift by 32 is undefined for a 32-bit value; the steps use 4 to
// 23. For example, 0x80000001 rotated by 4 gives 0x00000018: the top bit comes back in as bit 3.
inline std::uint32_t RotateLeft(std::uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

// The block's sixteen words, little-endian as the digest reads them.
inline void LoadWords(std::uint32_t* m, const unsigned char* block)
{
    // Built from single bytes, so neither the alignment of block nor the machine's byte order
    // matters: the bytes 01 02 03 04 give 0x04030201. The casts come before the shifts because a
    // byte of 0x80 or more, promoted to int, would not fit once shifted by 24.
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<std::uint32_t>(block[4 * i]) |
               static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
}

// One step of each round: a is the oldest word, b the newest. Each round's
// function is written so that the words already known (c and d) are combined
// first and only the last operations wait for b, and the message word and
// constant are added to a before the function's value is ready.
#define ZYN_MD5_F(a, b, c, d, mk, s) a = b + RotateLeft(a + (mk) + (d ^ (b & (c ^ d))), s)
// Takes b's bit where d has a one and c's bit where d has a zero. The two halves never have a one
// in the same place, so adding them gives the same value as an OR, and they can be added to a
// separately.
#define ZYN_MD5_G(a, b, c, d, mk, s) a = b + RotateLeft(a + (mk) + (c & ~d) + (b & d), s)
// Each result bit is one when an odd number of the three bits are ones: 1, 1, 0 gives 0 and 1, 1,
// 1 gives 1.
#define ZYN_MD5_H(a, b, c, d, mk, s) a = b + RotateLeft(a + (mk) + (b ^ c ^ d), s)
#define ZYN_MD5_I(a, b, c, d, mk, s) a = b + RotateLeft(a + (mk) + (c ^ (b | ~d)), s)

// The same step for two digests; the second's words carry a 2.
#define ZYN_MD5_TWO(STEP, a, b, c, d, a2, b2, c2, d2, mk, s)                                       \
    do                                                                                             \
    {                                                                                              \
        const std::uint32_t both = (mk);                                                           \
        STEP(a, b, c, d, both, s);                                                                 \
        STEP(a2, b2, c2, d2, both, s);                                                             \
    } while (false)

// The 64 steps of a block: the round, the words in the order the step
// takes them, the message word, the constant and the rotation.
#define ZYN_MD5_STEPS(STEP)                                                                        \
    STEP(F, a, b, c, d, 0, 0xd76aa478u, 7)                                                         \
    STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12)                                                        \
    STEP(F, c, d, a, b, 2, 0x242070dbu, 17)                                                        \
    STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22)                                                        \
    STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7)                                                         \
    STEP(F, d, a, b, c, 5, 0x4787c62au, 12)                                                        \
    STEP(F, c, d, a, b, 6, 0xa8304613u, 17)                                                        \
    STEP(F, b, c, d, a, 7, 0xfd469501u, 22)                                                        \
    STEP(F, a, b, c, d, 8, 0x698098d8u, 7)                                                         \
    STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12)                                                        \
    STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17)                                                       \
    STEP(F, b, c, d, a, 11, 0x895cd7beu, 22)                                                       \
    STEP(F, a, b, c, d, 12, 0x6b901122u, 7)                                                        \
    STEP(F, d, a, b, c, 13, 0xfd987193u, 12)                                                       \
    STEP(F, c, d, a, b, 14, 0xa679438eu, 17)                                                       \
    STEP(F, b, c, d, a, 15, 0x49b40821u, 22)                                                       \
    STEP(G, a, b, c, d, 1, 0xf61e2562u, 5)                                                         \
    STEP(G, d, a, b, c, 6, 0xc040b340u, 9)                                                         \
    STEP(G, c, d, a, b, 11, 0x265e5a51u, 14)                                                       \
    STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20)                                                        \
    STEP(G, a, b, c, d, 5, 0xd62f105du, 5)                                                         \
    STEP(G, d, a, b, c, 10, 0x02441453u, 9)                                                        \
    STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14)                                                       \
    STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20)                                                        \
    STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5)                                                         \
    STEP(G, d, a, b, c, 14, 0xc33707d6u, 9)                                                        \
    STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14)                                                        \
    STEP(G, b, c, d, a, 8, 0x455a14edu, 20)                                                        \
    STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5)                                                        \
    STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9)                                                         \
    STEP(G, c, d, a, b, 7, 0x676f02d9u, 14)                                                        \
    STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20)                                                       \
    STEP(H, a, b, c, d, 5, 0xfffa3942u, 4)                                                         \
    STEP(H, d, a, b, c, 8, 0x8771f681u, 11)                                                        \
    STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16)                                                       \
    STEP(H, b, c, d, a, 14, 0xfde5380cu, 23)                                                       \
    STEP(H, a, b, c, d, 1, 0xa4beea44u, 4)                                                         \
    STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11)                                                        \
    STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16)                                                        \
    STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23)                                                       \
    STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4)                                                        \
    STEP(H, d, a, b, c, 0, 0xeaa127fau, 11)                                                        \
    STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16)                                                        \
    STEP(H, b, c, d, a, 6, 0x04881d05u, 23)                                                        \
    STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4)                                                         \
    STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11)                                                       \
    STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16)                                                       \
    STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23)                                                        \
    STEP(I, a, b, c, d, 0, 0xf4292244u, 6)                                                         \
    STEP(I, d, a, b, c, 7, 0x432aff97u, 10)                                                        \
    STEP(I, c, d, a, b, 14, 0xab9423a7u, 15)                                                       \
    STEP(I, b, c, d, a, 5, 0xfc93a039u, 21)                                                        \
    STEP(I, a, b, c, d, 12, 0x655b59c3u, 6)                                                        \
    STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10)                                                        \
    STEP(I, c, d, a, b, 10, 0xffeff47du, 15)                                                       \
    STEP(I, b, c, d, a, 1, 0x85845dd1u, 21)                                                        \
    STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6)                                                         \
    STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10)                                                       \
    STEP(I, c, d, a, b, 6, 0xa3014314u, 15)                                                        \
    STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21)                                                       \
    STEP(I, a, b, c, d, 4, 0xf7537e82u, 6)                                                         \
    STEP(I, d, a, b, c, 11, 0xbd3af235u, 10)                                                       \
    STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15)                                                        \
    STEP(I, b, c, d, a, 9, 0xeb86d391u, 21)

// One step of one digest, and of two.
#define ZYN_MD5_ONE_STEP(R, a, b, c, d, i, k, s) ZYN_MD5_##R(a, b, c, d, m[i] + (k), s);
// Pasting a 2 onto each word's name finds the second digest's variable, so the code around the
// steps must name its words a to d and a2 to d2, and its message m. The entry for F with d, a, b,
// c and message word 1 becomes a step on d, a, b, c and then one on d2, a2, b2, c2, both with the
// same sum of m[1] and the constant.
#define ZYN_MD5_TWO_STEP(R, a, b, c, d, i, k, s)                                                   \
    ZYN_MD5_TWO(ZYN_MD5_##R, a, b, c, d, a##2, b##2, c##2, d##2, m[i] + (k), s);

// Takes count blocks of 64 bytes each from blocks into the four words at state. A count of zero
// leaves the state as it was.
void OneBlocks(std::uint32_t* state, const unsigned char* blocks, std::size_t count)
{
    // The step macros use these names and m directly, so renaming one breaks the expansion.
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count != 0; --count, blocks += 64)
    {
        std::uint32_t m[16];
        LoadWords(m, blocks);
        // The words as they stood before the block are added back after its 64 steps, which MD5
        // requires; the sums become the start of the next block. The additions wrap modulo 2^32,
        // as unsigned arithmetic does: 0xffffffff plus 2 gives 1.
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        ZYN_MD5_STEPS(ZYN_MD5_ONE_STEP)
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

// Does the work of OneBlocks for two states at once. The message words are loaded once per block
// and each step is done for the first digest and then the second; neither state's words enter the
// other's steps, so the results equal two separate passes.
void TwoBlocks(std::uint32_t* first, std::uint32_t* second, const unsigned char* blocks,
               std::size_t count)
{
    std::uint32_t a = first[0], b = first[1], c = first[2], d = first[3];
    std::uint32_t a2 = second[0], b2 = second[1], c2 = second[2], d2 = second[3];
    for (; count != 0; --count, blocks += 64)
    {
        std::uint32_t m[16];
        LoadWords(m, blocks);
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        // Each digest needs its own saved words, because the two states generally differ even
        // though the blocks are the same.
        const std::uint32_t a20 = a2, b20 = b2, c20 = c2, d20 = d2;
        ZYN_MD5_STEPS(ZYN_MD5_TWO_STEP)
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        a2 += a20;
        b2 += b20;
        c2 += c20;
        d2 += d20;
    }
    first[0] = a;
    first[1] = b;
    first[2] = c;
    first[3] = d;
    second[0] = a2;
    second[1] = b2;
    second[2] = c2;
    second[3] = d2;
}
#undef ZYN_MD5_F
#undef ZYN_MD5_G
#undef ZYN_MD5_H
#undef ZYN_MD5_I
#undef ZYN_MD5_TWO
#undef ZYN_MD5_STEPS
#undef ZYN_MD5_ONE_STEP
#undef ZYN_MD5_TWO_STEP
} // namespace

// The header only declares this type, which is enough to hold a YBlockDigest as a member. The
// calls to Add, AddBoth and Finish stay in this file, where One and Two are defined; moving such a
// call into the header would need this definition there too.
struct Md5Blocks
{
    // Reached for runs of whole blocks in the caller's data, and with a count of 1 when the
    // pending block fills up, including during the closing padding.
    static void One(std::uint32_t* state, const unsigned char* blocks, std::size_t count)
    {
        OneBlocks(state, blocks, count);
    }
    // AddBoth comes here only with at least one whole block and with both digests at a block
    // boundary.
    static void Two(std::uint32_t* first, std::uint32_t* second, const unsigned char* blocks,
                    std::size_t count)
    {
        TwoBlocks(first, second, blocks, count);
    }
};

// The state words have no initial value of their own, so Reset must run before the first Update.
YMd5Context::YMd5Context()
{
    Reset();
}

// Bytes still in the pending block are not wiped; with the count back at zero they no longer
// belong to the data.
void YMd5Context::Reset()
{
    m_digest.Start(kInitialState);
}

// How the data is split over calls does not change the digest. With 10 bytes pending, an Update of
// 200 uses 54 to complete that block, passes 128 on as two whole blocks and keeps the last 18. A
// size of zero changes nothing.
void YMd5Context::Update(const void* data, std::size_t size)
{
    m_digest.Add(static_cast<const unsigned char*>(data), size);
}

// The shared pass depends on equal pending counts: contexts at 10 and 74 bytes both hold 10 and
// share it, while 10 and 20 go separately. Giving one context twice would advance its byte count
// twice for blocks its state took once.
void YMd5Context::UpdateBoth(YMd5Context& first, YMd5Context& second, const void* data,
                             std::size_t size)
{
    YBlockDigest<4, Md5Blocks>::AddBoth(first.m_digest, second.m_digest,
                                        static_cast<const unsigned char*>(data), size);
}

// Finish pads a copy, which is why this can be const. With 3 bytes pending it adds 53 bytes of
// padding and 8 of length, completing one block; with 60 pending the length no longer fits, so 60
// and 8 bytes are added and the padding runs through a second block.
void YMd5Context::Final(unsigned char* out) const
{
    // The length and the words little-endian.
    std::uint32_t words[4];
    m_digest.Finish(false, words);
    // The lowest byte of each word goes out first: a word of 0x67452301 is written as 01 23 45 67.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<unsigned char>(words[i] >> (8 * j));
}
} // namespace Detail
} // namespace Crypto
} // namespace Zyn
