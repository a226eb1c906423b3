// LZ4 blocks against the lz4 tool's legacy frames, and damaged blocks.
#include "Zyn/Compression/Lz4.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <random>

#include "ZynTest/Bytes.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

namespace
{

using namespace Zyn::Compression;
using ZynTest::Bytes;
using ZynTest::ToBytes;
using ZynTest::ToStdString;

// The legacy frame: a magic number, then blocks, each after its 4-byte
// little-endian size, each decoding to 8 MiB except the last.
const unsigned int kLegacyMagic = 0x184C2102u;
const std::size_t kLegacyBlock = 8u << 20;

// The low byte goes first whatever the host's byte order: 0x184C2102 becomes the bytes 02 21 4C
// 18.
std::string Le32(unsigned int value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// Inverse of Le32. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// into the value. The index is unchecked, so the caller needs four bytes from that position on.
unsigned int ReadLe32(const std::string& bytes, std::size_t at)
{
    unsigned int value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Text that compresses: words with some randomness.
std::string Compressible(std::size_t size, unsigned int seed)
{
    const std::string noise = ZynTest::RandomBytes(size, seed);
    const char* const words[] = {"backup ", "agent ", "volume ", "snapshot ", "\x01\x02\x03"};
    std::string text;
    // Each noise byte picks one of the five words. It is cast to unsigned char first because a
    // negative remainder would index before the array.
    std::size_t i = 0;
    while (text.size() < size)
        text += words[static_cast<unsigned char>(noise[i++ % noise.size()]) % 5];
    text.resize(size);
    return text;
}

TEST(Lz4, OurBlocksDecodeWithTheLz4Tool)
{
    for (const std::size_t size : {1u, 100u, 65536u, 1000000u})
    {
        for (const bool random : {false, true})
        {
            const std::string data = random ? ZynTest::RandomBytes(size, 5) : Compressible(size, 5);
            const Bytes block = Lz4::Compress(ToBytes(data));
            const std::string frame = Le32(kLegacyMagic) +
                                      Le32(static_cast<unsigned int>(block.Size())) +
                                      ToStdString(block);
            const ZynTest::ProgramResult result =
                ZynTest::RunProgram({"lz4", "-d", "-c", "-q"}, frame);
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_TRUE(result.output == data) << size << " " << random;
            if (!random)
            {
                // The 20 bytes of slack matter only for tiny inputs: one byte of text may take up
                // to 19 bytes, while a million must shrink to about half.
                EXPECT_LT(block.Size(), data.size() / 2 + 20);
            }
            EXPECT_EQ(ToStdString(Lz4::Decompress(block, static_cast<unsigned int>(size))), data);
        }
    }
}

TEST(Lz4, BlocksOfTheLz4ToolDecodeByBothPaths)
{
    // The 300000 bytes past one full block force a second block, so the loop below meets both a
    // full block and a shorter last one.
    const std::string data = Compressible(kLegacyBlock + 300000, 9);
    const ZynTest::ProgramResult frame = ZynTest::RunProgram({"lz4", "-l", "-c", "-q"}, data);
    ASSERT_EQ(frame.exitStatus, 0);
    ASSERT_EQ(ReadLe32(frame.output, 0), kLegacyMagic);
    std::string known;
    std::string grown;
    for (std::size_t at = 4; at < frame.output.size();)
    {
        const unsigned int size = ReadLe32(frame.output, at);
        const std::string block = frame.output.substr(at + 4, size);
        at += 4 + size;
        // What is left is 8688608 bytes before the first block, capped to 8388608, and 300000
        // before the second.
        const unsigned int decodedSize =
            static_cast<unsigned int>(std::min(kLegacyBlock, data.size() - known.size()));
        known += ToStdString(Lz4::Decompress(ToBytes(block), decodedSize));
        // A size of 0 tells this overload that the decoded length is unknown, so it has to find
        // the length by itself.
        grown += ToStdString(Lz4::Decompress(block.size(), block.data(), 0));
    }
    EXPECT_TRUE(known == data);
    EXPECT_TRUE(grown == data);
}

TEST(Lz4, TruncatedAndCorruptedBlocksFailCleanly)
{
    const std::string data = Compressible(20000, 11);
    const std::string block = ToStdString(Lz4::Compress(ToBytes(data)));
    // The step grows with the cut (1, 2, 3, 4, 6, 8, 11), so short prefixes are tried densely and
    // long ones sparsely.
    for (std::size_t cut = 1; cut < block.size(); cut += 1 + cut / 4)
    {
        const std::string part = block.substr(0, cut);
        const ZynTest::CaughtError known = ZynTest::ExpectYError(
            [&] { Lz4::Decompress(ToBytes(part), static_cast<unsigned int>(data.size())); });
        EXPECT_EQ(known.code, 58u);
        EXPECT_EQ(known.info, "Error decompressing data with Lz4");
        // Without a size a cut block may still be a valid shorter one; it never
        // reads past its end either way.
        ZynTest::CatchYError([&] { Lz4::Decompress(part.size(), part.data(), 0); });
    }
    std::mt19937 random(12);
    for (int i = 0; i < 100; ++i)
    {
        std::string damaged = block;
        // The XOR operand lies between 1 and 255, never 0, so each round really changes one byte.
        damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
        // A changed literal can still decode to the right length, so both success and a YError are
        // accepted here.
        ZynTest::CatchYError(
            [&] { Lz4::Decompress(ToBytes(damaged), static_cast<unsigned int>(data.size())); });
        ZynTest::CatchYError([&] { Lz4::Decompress(damaged.size(), damaged.data(), 0, 1u << 20); });
    }
    // A block that decodes to fewer bytes than announced is not accepted.
    EXPECT_EQ(ZynTest::CatchYError([&] {
                  Lz4::Decompress(ToBytes(block), static_cast<unsigned int>(data.size() + 1));
              }).code,
              58u);
}

TEST(Lz4, GrowingDecoderStopsAtItsCeiling)
{
    const std::string data(1u << 20, 'z');
    const Bytes block = Lz4::Compress(ToBytes(data));
    // LZ4 spends at least one byte per 255 bytes of a long match, so a mebibyte needs about 4112
    // bytes, a little under the limit here.
    EXPECT_LT(block.Size(), 5000u);
    EXPECT_EQ(Lz4::Decompress(block.Size(), block.Cast<unsigned char>(), 0).Size(), data.size());
    const ZynTest::CaughtError e = ZynTest::ExpectYError(
        [&] { Lz4::Decompress(block.Size(), block.Cast<unsigned char>(), 0, 512u * 1024); });
    EXPECT_EQ(e.code, 58u);
    EXPECT_EQ(e.info, "Error decompressing data with Lz4");
}

TEST(Lz4, SizeLimitsAndEmptyCases)
{
    const char byte = 'x';
    // This is one more than the largest input LZ4 takes, 0x7E000000. Only one byte stands behind
    // the pointer, so the refusal has to come before the data is read.
    const ZynTest::CaughtError tooLarge =
        ZynTest::ExpectYError([&] { Lz4::Compress(0x7E000001ul, &byte); });
    EXPECT_EQ(tooLarge.code, 58u);
    EXPECT_EQ(tooLarge.mask, 510u);
    EXPECT_EQ(tooLarge.info, "");
    // In this overload 0 is a real length and gives an empty result even for input that is no
    // block, unlike the pointer overload, where 0 means unknown.
    EXPECT_EQ(Lz4::Decompress(ToBytes("anything at all"), 0).Size(), 0u);
    EXPECT_EQ(Lz4::Decompress(Bytes(), 0).Size(), 0u);
    const Bytes empty = Lz4::Compress(Bytes());
    // Even empty input yields a block, because an LZ4 block holds at least one token.
    EXPECT_GT(empty.Size(), 0u);
    EXPECT_EQ(Lz4::Decompress(empty.Size(), empty.Cast<unsigned char>(), 0).Size(), 0u);
}

// Garbage given to the growing decoder is refused without trying buffer after
// buffer up to the ceiling: the peak memory barely moves.
TEST(Lz4, GarbageIsRefusedCheaply)
{
    const auto result = ZynTest::RunInChild([](const std::function<void(const std::string&)>& say) {
        const std::string noise = ZynTest::RandomBytes(1u << 20, 11);
        // A first refusal pays what any first error pays (the log, the
        // unwinder's tables): about 15 MiB under the sanitizers. What is
        // measured is the refusals after it.
        ZynTest::CatchYError([&] { Lz4::Decompress(noise.size(), noise.data(), 0); });
        struct rusage before = {};
        ::getrusage(RUSAGE_SELF, &before);
        for (unsigned long maxDecoded : {Lz4::kDefaultMaxDecodedSize, 0x7FFFFFFFul})
        {
            const ZynTest::CaughtError e = ZynTest::CatchYError(
                [&] { Lz4::Decompress(noise.size(), noise.data(), 0, maxDecoded); });
            if (e.code != 58u)
                say("not refused: " + e.summary + "\n");
        }
        struct rusage after = {};
        ::getrusage(RUSAGE_SELF, &after);
        // On Linux ru_maxrss counts KiB and is a peak that never falls, so the difference is the
        // growth caused by the two refusals in the loop, with 16 MiB allowed.
        if (after.ru_maxrss - before.ru_maxrss > 16 * 1024)
            say("peak grew by " + std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024) +
                " MiB\n");
        return 0;
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "");
}

} // namespace
