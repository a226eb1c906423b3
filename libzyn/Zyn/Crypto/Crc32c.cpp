/*
 * Computes CRC-32C either with the processor's crc32 instruction or with lookup tables, and both
 * ways give the same value. Crc32c picks the way once per process and fills the slicing tables
 * before their first use. The hardware path aligns the data, runs three streams side by side over
 * large blocks, joins them with ShiftTable, and finishes in steps of 8 bytes and then 1. Both
 * paths start from an all-ones register and invert it at the end, so an empty buffer gives 0.
 */
#include "Zyn/Crypto/Crc32c.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace Zyn
{
namespace Crypto
{
// The slicing-by-8 tables: row 0 is the register after the eight bit steps of
// the reflected polynomial, row k the register after k more zero bytes. Zero
// until CrcSliceInit runs.
std::uint32_t g_crcSlicing[8][256];

namespace
{
// The Castagnoli polynomial 0x1EDC6F41 with its bits in reverse order, as needed by a register
// that shifts to the right.
const std::uint32_t kPolynomial = 0x82F63B78u;

// Each step shifts one bit out and folds the polynomial in when that bit was 1. For 0x80, seven
// shifts leave 1 and the eighth gives 0x82F63B78.
std::uint32_t ByteStep(std::uint32_t value)
{
    for (int bit = 0; bit < 8; ++bit)
        value = (value >> 1) ^ ((value & 1u) != 0 ? kPolynomial : 0u);
    return value;
}

// Tables that shift a register over a block of zero bytes: entry n of row k is
// the register after the block, started from n << (8 * k), without initial
// value or final exclusive-or.
struct ShiftTable
{
    std::uint32_t rows[4][256];

    explicit ShiftTable(unsigned int blockLength)
    {
        std::uint32_t byteTable[256];
        for (std::uint32_t n = 0; n < 256; ++n)
            byteTable[n] = ByteStep(n);
        // The register is linear in its start value: shift each of the 32
        // single-bit registers once, then combine.
        std::uint32_t bits[32];
        for (unsigned int b = 0; b < 32; ++b)
        {
            std::uint32_t reg = 1u << b;
            for (unsigned int i = 0; i < blockLength; ++i)
                reg = (reg >> 8) ^ byteTable[reg & 0xFF];
            bits[b] = reg;
        }
        for (unsigned int k = 0; k < 4; ++k)
        {
            for (unsigned int n = 0; n < 256; ++n)
            {
                std::uint32_t value = 0;
                for (unsigned int b = 0; b < 8; ++b)
                {
                    // Bit b of a byte in position k is bit 8 * k + b of the register. Entry 5 of
                    // row 1 is thus bits[8] ^ bits[10].
                    if ((n >> b) & 1u)
                        value ^= bits[8 * k + b];
                }
                rows[k][n] = value;
            }
        }
    }

    // Looks up the four bytes of x separately and joins the results by exclusive-or, so moving a
    // register over a whole block costs four table reads.
    std::uint32_t Shift(std::uint32_t x) const
    {
        return rows[0][x & 0xFF] ^ rows[1][(x >> 8) & 0xFF] ^ rows[2][(x >> 16) & 0xFF] ^
               rows[3][x >> 24];
    }
};

// Both lengths must be multiples of 8, because Interleave advances by 8 bytes. A round takes three
// blocks, 24576 or 768 bytes. An aligned buffer of 30000 bytes makes one long round (5424 left),
// seven short ones (48 left) and six steps of 8.
const unsigned int kLongBlock = 8192;
const unsigned int kShortBlock = 256;

const ShiftTable& LongShifts()
{
    // Built on first use, and the language makes concurrent first callers wait for it.
    static const ShiftTable s_table(kLongBlock);
    return s_table;
}

const ShiftTable& ShortShifts()
{
    static const ShiftTable s_table(kShortBlock);
    return s_table;
}

// Assembling the value byte by byte gives the same result on any byte order and needs no
// alignment.
std::uint32_t LoadLittle32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) inline std::uint64_t Feed64(std::uint64_t crc,
                                                              const unsigned char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return _mm_crc32_u64(crc, word);
}

// Three streams over consecutive blocks of blockLength bytes, combined by
// shifting; advances p past all three.
__attribute__((target("sse4.2"))) std::uint64_t Interleave(std::uint64_t crc,
                                                           const unsigned char*& p,
                                                           unsigned int blockLength,
                                                           const ShiftTable& shift)
{
    // Only the first stream carries the register so far; the other two start at 0. The register
    // after A followed by B equals A's register shifted over the length of B, combined by
    // exclusive-or with B's register from 0. The shift table must therefore have been built for
    // this same blockLength.
    std::uint64_t crc0 = crc;
    std::uint64_t crc1 = 0;
    std::uint64_t crc2 = 0;
    const unsigned char* const end = p + blockLength;
    for (; p < end; p += 8)
    {
        crc0 = Feed64(crc0, p);
        crc1 = Feed64(crc1, p + blockLength);
        crc2 = Feed64(crc2, p + 2 * blockLength);
    }
    // The loop has moved p over the first block only, so the two blocks read at an offset are
    // still to be skipped.
    p += 2 * blockLength;
    std::uint32_t combined =
        shift.Shift(static_cast<std::uint32_t>(crc0)) ^ static_cast<std::uint32_t>(crc1);
    combined = shift.Shift(combined) ^ static_cast<std::uint32_t>(crc2);
    return combined;
}
#endif
} // namespace

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) unsigned int CrcHardware(const void* data, unsigned int length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint64_t crc = 0xFFFFFFFFu;
    while (length != 0 && (reinterpret_cast<std::uintptr_t>(p) & 7u) != 0)
    {
        crc = _mm_crc32_u8(static_cast<std::uint32_t>(crc), *p++);
        --length;
    }
    // Tested before fetching the table, so short buffers do not pay for building it.
    if (length >= 3 * kLongBlock)
    {
        const ShiftTable& shift = LongShifts();
        for (; length >= 3 * kLongBlock; length -= 3 * kLongBlock)
            crc = Interleave(crc, p, kLongBlock, shift);
    }
    if (length >= 3 * kShortBlock)
    {
        const ShiftTable& shift = ShortShifts();
        for (; length >= 3 * kShortBlock; length -= 3 * kShortBlock)
            crc = Interleave(crc, p, kShortBlock, shift);
    }
    for (; length >= 8; length -= 8, p += 8)
        crc = Feed64(crc, p);
    for (; length != 0; --length)
        crc = _mm_crc32_u8(static_cast<std::uint32_t>(crc), *p++);
    return static_cast<std::uint32_t>(crc) ^ 0xFFFFFFFFu;
}

bool HasHardwareCrc()
{
    return __builtin_cpu_supports("sse4.2");
}
#else
unsigned int CrcHardware(const void* data, unsigned int length)
{
    // This cannot recurse without end: HasHardwareCrc below returns false here, so Crc32c takes
    // the table path.
    return Crc32c(data, length);
}

bool HasHardwareCrc()
{
    return false;
}
#endif

void CrcSliceInit()
{
    // Row 0 must be complete before the next loop, which uses it to push each entry of the
    // previous row through one more zero byte.
    for (std::uint32_t n = 0; n < 256; ++n)
        g_crcSlicing[0][n] = ByteStep(n);
    for (unsigned int k = 1; k < 8; ++k)
    {
        for (unsigned int n = 0; n < 256; ++n)
        {
            const std::uint32_t previous = g_crcSlicing[k - 1][n];
            g_crcSlicing[k][n] = (previous >> 8) ^ g_crcSlicing[0][previous & 0xFF];
        }
    }
}

unsigned int CrcSliceBy8(const void* data, unsigned int length)
{
    const std::uint32_t(&t)[8][256] = g_crcSlicing;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    while (length != 0 && (reinterpret_cast<std::uintptr_t>(p) & 3u) != 0)
    {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
        --length;
    }
    for (; length >= 8; length -= 8, p += 8)
    {
        crc ^= LoadLittle32(p);
        const std::uint32_t b = LoadLittle32(p + 4);
        // The row is the number of bytes that still follow in the group of 8: the first byte has 7
        // after it and uses t[7], the last uses t[0]. The register was folded into the first four
        // bytes, so it needs no separate lookup.
        crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^
              t[4][crc >> 24] ^ t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^
              t[0][b >> 24];
    }
    for (; length != 0; --length)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

unsigned int Crc32c(const void* data, unsigned int length)
{
    static const bool s_hardware = HasHardwareCrc();
    if (s_hardware)
        return CrcHardware(data, length);
    static std::once_flag s_tables;
    // Threads that arrive during the first fill wait here until it is done, so none of them reads
    // half-filled tables.
    std::call_once(s_tables, CrcSliceInit);
    return CrcSliceBy8(data, length);
}
} // namespace Crypto
} // namespace Zyn
