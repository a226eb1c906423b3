#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
// What the digests computed here (MD5, SHA-1) share: 64-byte blocks, the
// bytes that do not make a whole block yet, the count of bytes added and the
// closing padding. Blocks says what a block does to the Words words of state:
// Blocks::One(state, blocks, count) for one digest and
// Blocks::Two(first, second, blocks, count) for two digests of the same
// blocks. Defined where the digest is, the only place that instantiates it.
template <unsigned int Words, typename Blocks>
class YBlockDigest
{
public:
    void Start(const std::uint32_t (&initial)[Words])
    {
        std::memcpy(m_state, initial, sizeof m_state);
        m_length = 0;
    }

    void Add(const unsigned char* bytes, std::size_t size)
    {
        if (size != 0 && m_length % 64 != 0)
        {
            const std::size_t taken = FillPending(bytes, size);
            bytes += taken;
            size -= taken;
        }
        const std::size_t blocks = size / 64;
        if (blocks != 0)
            Blocks::One(m_state, bytes, blocks);
        m_length += 64 * blocks;
        if (size % 64 != 0)
            FillPending(bytes + 64 * blocks, size % 64);
    }

    // Adds the same bytes to both; the blocks pass once for both when both
    // hold the same number of bytes short of a whole block.
    static void AddBoth(YBlockDigest& first, YBlockDigest& second, const unsigned char* bytes,
                        std::size_t size)
    {
        if (first.m_length % 64 != second.m_length % 64)
        {
            first.Add(bytes, size);
            second.Add(bytes, size);
            return;
        }
        if (size != 0 && first.m_length % 64 != 0)
        {
            // Both complete their pending block from the same bytes.
            const std::size_t taken = first.FillPending(bytes, size);
            second.FillPending(bytes, size);
            bytes += taken;
            size -= taken;
        }
        const std::size_t blocks = size / 64;
        if (blocks != 0)
            Blocks::Two(first.m_state, second.m_state, bytes, blocks);
        first.m_length += 64 * blocks;
        second.m_length += 64 * blocks;
        if (size % 64 != 0)
        {
            first.FillPending(bytes + 64 * blocks, size % 64);
            second.FillPending(bytes + 64 * blocks, size % 64);
        }
    }

    // The state once the padding is added (a one bit, zeros to 56 bytes into
    // a block, the length in bits in 8 bytes of the digest's byte order);
    // this digest goes on as it was.
    void Finish(bool bigEndian, std::uint32_t (&words)[Words]) const
    {
        YBlockDigest last(*this);
        unsigned char padding[72] = {0x80};
        const std::size_t held = m_length % 64;
        const std::size_t zeros = held < 56 ? 56 - held : 120 - held;
        const std::uint64_t bits = m_length * 8;
        for (int i = 0; i < 8; ++i)
            padding[zeros + i] =
                static_cast<unsigned char>(bits >> (bigEndian ? 56 - 8 * i : 8 * i));
        last.Add(padding, zeros + 8);
        std::memcpy(words, last.m_state, sizeof words);
    }

private:
    // Takes bytes up to the end of the pending block; returns how many.
    std::size_t FillPending(const unsigned char* bytes, std::size_t size)
    {
        const std::size_t held = m_length % 64;
        const std::size_t taken = std::min<std::size_t>(size, 64 - held);
        std::memcpy(m_pending + held, bytes, taken);
        m_length += taken;
        if (m_length % 64 == 0)
            Blocks::One(m_state, m_pending, 1);
        return taken;
    }

    std::uint32_t m_state[Words];
    // Bytes added so far (the digests count bits modulo 2^64).
    std::uint64_t m_length = 0;
    // The bytes of the block not yet complete: m_length % 64 of them.
    unsigned char m_pending[64];
};
} // namespace Detail
} // namespace Crypto
} // namespace Zyn
