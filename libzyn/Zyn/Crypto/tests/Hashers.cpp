// MD5, SHA-1 and the combined hashers against md5sum and sha1sum.
#include "Zyn/Crypto/Hash.h"
#include "Zyn/Crypto/YMd5Context.h"
#include "Zyn/Crypto/YSha1Context.h"
#include "Zyn/Crypto/YMd5Hasher.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/Crypto/YSha1Hasher.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

namespace
{

using namespace Zyn::Crypto;
using Zyn::YString;

// The hex digest a coreutils tool prints for the input.
std::string ToolDigest(const std::string& tool, const std::string& input)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram({tool}, input);
    return result.output.substr(0, result.output.find(' '));
}

// Feeds input to the hasher in random pieces, some empty, alternating the two
// Update forms.
template <unsigned int N>
Hash<N> HashInPieces(IHasher<N>& hasher, const std::string& input, unsigned int seed)
{
    std::mt19937 random(seed);
    std::size_t done = 0;
    bool asText = false;
    while (done < input.size())
    {
        const std::size_t piece = std::min<std::size_t>(random() % 70000, input.size() - done);
        if (asText)
            hasher.Update(YString(input.data() + done, piece));
        else
            hasher.Update(input.data() + done, piece);
        asText = !asText;
        done += piece;
    }
    return hasher.Finalize();
}

TEST(Hashers, DigestsOfRandomPiecesEqualCoreutils)
{
    YMd5Hasher md5;
    YSha1Hasher sha1;
    for (const std::size_t size : {0u, 1u, 55u, 56u, 64u, 1000u, 300000u, 1048577u})
    {
        const std::string input = ZynTest::RandomBytes(size, static_cast<unsigned int>(size) + 7);
        EXPECT_EQ(std::string(HashInPieces(md5, input, 1).AsHex()), ToolDigest("md5sum", input))
            << size;
        EXPECT_EQ(std::string(HashInPieces(sha1, input, 2).AsHex()), ToolDigest("sha1sum", input))
            << size;
        EXPECT_EQ(std::string(Md5(input.data(), input.size()).AsHex()),
                  ToolDigest("md5sum", input));
        EXPECT_EQ(std::string(Sha1(YString(input)).AsHex()), ToolDigest("sha1sum", input));
    }
}

TEST(Hashers, FinalizeResetsAndResetDiscards)
{
    YMd5Hasher md5;
    EXPECT_EQ(md5.Finalize().AsHex(), "d41d8cd98f00b204e9800998ecf8427e");
    md5.Update("abc");
    EXPECT_EQ(md5.Finalize().AsHex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5.Finalize().AsHex(), "d41d8cd98f00b204e9800998ecf8427e");
    md5.Update("thrown away");
    md5.Reset();
    md5.Update(YString());
    EXPECT_EQ(md5.Finalize().AsHex(), "d41d8cd98f00b204e9800998ecf8427e");

    YSha1Hasher sha1;
    EXPECT_EQ(sha1.Finalize().AsHex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    sha1.Update("abc", 3);
    EXPECT_EQ(Sha1("abc"), sha1.Finalize());
    EXPECT_EQ(Sha1("abc").AsHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hashers, CopiesCarryTheStateSoFar)
{
    YSha1Hasher first;
    first.Update("abc");
    YSha1Hasher second(first);
    second.Update("def");
    first.Update("def");
    EXPECT_EQ(first.Finalize(), Sha1("abcdef"));
    EXPECT_EQ(second.Finalize(), Sha1("abcdef"));
}

TEST(Hashers, DigestTextIsLowerCaseHex)
{
    Zyn::YStream stream;
    stream << Md5("The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(YString(stream), "9e107d9d372bb6826bd81d3542a419d6");
    Zyn::YStream sha;
    sha << Sha1("The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(YString(sha).size(), 40u);
}

TEST(Hashers, DigestMustHoldExactlyItsSize)
{
    for (const unsigned int size : {0u, 15u, 17u})
    {
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { Hash<16u> hash{Zyn::Memory::YHeap<unsigned char>(size)}; });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.mask, 15u);
        EXPECT_EQ(e.info, "Hash data must be of size 16");
    }
    const Hash<16u> hash(ZynTest::ToBytes("0123456789abcdef"));
    EXPECT_EQ(ZynTest::ToStdString(hash), "0123456789abcdef");
}

TEST(Hashers, CombinedDigestIsMd5sumThenSha1sum)
{
    YQovHasher hasher;
    for (const std::size_t size : {0u, 1u, 63u, 16384u, 16385u, 100000u, 3145729u})
    {
        const std::string input = ZynTest::RandomBytes(size, static_cast<unsigned int>(size) + 11);
        // Byte pieces only: a text piece would lose trailing zero bytes.
        std::mt19937 random(static_cast<unsigned int>(size));
        for (std::size_t done = 0; done < input.size();)
        {
            const std::size_t piece = std::min<std::size_t>(random() % 70000, input.size() - done);
            hasher.Update(input.data() + done, piece);
            done += piece;
        }
        const std::string expected = ToolDigest("md5sum", input) + ToolDigest("sha1sum", input);
        EXPECT_EQ(std::string(hasher.Finalize().AsHex()), expected) << size;
        hasher.Reset();
        // The one-piece digest on the thread's own contexts, twice (the
        // second starts afresh) and on a second thread.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(std::string(YQovHasher::DigestOf(input.data(), input.size()).AsHex()),
                      expected)
                << size;
        std::string other;
        std::thread([&] {
            other = std::string(YQovHasher::DigestOf(input.data(), input.size()).AsHex());
        }).join();
        EXPECT_EQ(other, expected) << size;
    }
}

// Counts what reaches the byte form of Update.
class YCountingQovHasher : public YQovHasher
{
public:
    void Update(const void* data, unsigned long size) override
    {
        m_bytes += size;
        YQovHasher::Update(data, size);
    }
    using YQovHasher::Update;
    unsigned long m_bytes = 0;
};

TEST(Hashers, CombinedDigestVectorsResetAndTextForm)
{
    const std::string empty =
        "d41d8cd98f00b204e9800998ecf8427eda39a3ee5e6b4b0d3255bfef95601890afd80709";
    const std::string abc =
        "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d";
    YCountingQovHasher hasher;
    EXPECT_EQ(std::string(hasher.Finalize().AsHex()), empty);
    hasher.Update("abc", 3);
    EXPECT_EQ(std::string(hasher.Finalize().AsHex()), abc);
    // Finalize does not restart: the same digest again, and further bytes
    // add to the same data.
    EXPECT_EQ(std::string(hasher.Finalize().AsHex()), abc);
    hasher.Update("def", 3);
    const std::string abcdef = ToolDigest("md5sum", "abcdef") + ToolDigest("sha1sum", "abcdef");
    EXPECT_EQ(std::string(hasher.Finalize().AsHex()), abcdef);
    hasher.Reset();
    hasher.Update(YString("abc"));
    EXPECT_EQ(std::string(hasher.Finalize().AsHex()), abc);
    hasher.Reset();
    hasher.Update(YString("a"));
    hasher.Update("bc", 2);
    EXPECT_EQ(std::string(hasher.Finalize().AsHex()), abc);
    EXPECT_EQ(12u, hasher.m_bytes); // text reached the byte form
    hasher.Update("thrown away", 11);
    hasher.Reset();
    EXPECT_EQ(std::string(hasher.Finalize().AsHex()), empty);

    for (const unsigned int size : {35u, 37u})
    {
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { Hash<36u> hash{Zyn::Memory::YHeap<unsigned char>(size)}; });
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.info, "Hash data must be of size 36");
    }
    const std::string bytes36 = ZynTest::RandomBytes(36, 5);
    EXPECT_EQ(ZynTest::ToStdString(Hash<36u>(ZynTest::ToBytes(bytes36))), bytes36);

    std::string counting;
    for (int i = 0; i < 20; ++i)
        counting += static_cast<char>(i);
    Zyn::YStream stream;
    stream << Hash<20u>(ZynTest::ToBytes(counting));
    EXPECT_EQ(YString(stream), "000102030405060708090a0b0c0d0e0f10111213");
}

// A digest context of this library (MD5 or SHA-1), alone and two at a time,
// against OpenSSL's digest of the same bytes (reference).
template <typename Context, unsigned int N>
void ExpectContextMatches(const std::function<std::string(const std::string&)>& reference)
{
    const auto hex = [](const Context& context) {
        Zyn::Memory::YHeap<unsigned char> digest(N);
        context.Final(digest.Cast<unsigned char>());
        return std::string(Hash<N>(std::move(digest)).AsHex());
    };
    // Around the padding's edges (55, 56, 64, 119, 120 bytes) and past a
    // megabyte.
    for (const std::size_t size :
         {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 1000u, 1048579u})
    {
        const std::string input = ZynTest::RandomBytes(size, static_cast<unsigned int>(size) + 3);
        Context context;
        std::mt19937 random(static_cast<unsigned int>(size));
        for (std::size_t done = 0; done < input.size();)
        {
            const std::size_t piece = std::min<std::size_t>(random() % 200, input.size() - done);
            context.Update(input.data() + done, piece);
            done += piece;
        }
        EXPECT_EQ(hex(context), reference(input)) << size;
        // Final leaves the context as it was: more bytes add to the same data.
        context.Update("tail", 4);
        EXPECT_EQ(hex(context), reference(input + "tail")) << size;
        const Context copy(context);
        context.Reset();
        EXPECT_EQ(hex(context), reference("")) << size;
        EXPECT_EQ(hex(copy), reference(input + "tail")) << size;
    }

    // Two digests of one stream, the second started `lead` bytes earlier:
    // the blocks pass once when the lead is a multiple of 64, and each
    // digest still gets exactly its bytes when it is not.
    const std::string stream = ZynTest::RandomBytes(3 * 65536 + 77, 19);
    for (const std::size_t lead : {0u, 1u, 63u, 64u, 65u, 4096u, 65536u + 5})
    {
        Context part;
        Context whole;
        whole.Update(stream.data(), lead);
        std::mt19937 random(static_cast<unsigned int>(lead));
        for (std::size_t done = lead; done < stream.size();)
        {
            const std::size_t piece = std::min<std::size_t>(random() % 70000, stream.size() - done);
            Context::UpdateBoth(part, whole, stream.data() + done, piece);
            done += piece;
        }
        EXPECT_EQ(hex(whole), reference(stream)) << lead;
        EXPECT_EQ(hex(part), reference(stream.substr(lead))) << lead;
    }
}

TEST(Hashers, OwnDigestsMatchOpenSslAloneAndTwoAtATime)
{
    const auto md5 = [](const std::string& bytes) {
        return std::string(Md5(bytes.data(), bytes.size()).AsHex());
    };
    const auto sha1 = [](const std::string& bytes) {
        return std::string(Sha1(bytes.data(), bytes.size()).AsHex());
    };
    {
        SCOPED_TRACE("MD5");
        ExpectContextMatches<Detail::YMd5Context, 16u>(md5);
    }
    // SHA-1 made here where the processor allows, and by OpenSSL (whose
    // contexts take two digests' bytes one after the other).
    for (const bool own : {true, false})
    {
        SCOPED_TRACE(own ? "SHA-1 made here" : "SHA-1 made by OpenSSL");
        const bool before = Detail::YSha1Context::UseOwnCode(own);
        ExpectContextMatches<Detail::YSha1Context, 20u>(sha1);
        Detail::YSha1Context::UseOwnCode(before);
    }

    // The combined hasher's halves and its two-hasher passes add up to what
    // Update gives.
    const std::string stream = ZynTest::RandomBytes(3 * 65536 + 77, 23);
    YQovHasher piece;
    YQovHasher whole;
    whole.Update(stream.data(), 65536);
    const char* rest = stream.data() + 65536;
    const unsigned long restSize = static_cast<unsigned long>(stream.size() - 65536);
    YQovHasher::UpdateMd5Both(piece, whole, rest, restSize);
    YQovHasher::UpdateSha1Both(piece, whole, rest, restSize);
    EXPECT_EQ(std::string(whole.Finalize().AsHex()),
              std::string(YQovHasher::DigestOf(stream.data(), stream.size()).AsHex()));
    EXPECT_EQ(std::string(piece.Finalize().AsHex()),
              std::string(YQovHasher::DigestOf(rest, restSize).AsHex()));
    YQovHasher halves;
    halves.UpdateMd5(stream.data(), stream.size());
    halves.UpdateSha1(stream.data(), stream.size());
    EXPECT_EQ(std::string(halves.Finalize().AsHex()), md5(stream) + sha1(stream));
}

} // namespace

// HMAC-SHA-256 against Python's hmac module, over keys and messages of the
// lengths that matter (empty, shorter and longer than the 64-byte block).
TEST(Hashers, HmacSha256EqualsPython)
{
    std::mt19937 random(20261215);
    std::vector<std::pair<std::string, std::string>> cases;
    for (std::size_t keySize : {0u, 1u, 32u, 64u, 65u, 200u})
        for (std::size_t dataSize : {0u, 3u, 64u, 1000u})
        {
            std::string key(keySize, '\0');
            std::string data(dataSize, '\0');
            for (char& c : key)
                c = static_cast<char>(random());
            for (char& c : data)
                c = static_cast<char>(random());
            cases.emplace_back(key, data);
        }
    std::string input;
    for (const auto& c : cases)
        input += ZynTest::ToHex(c.first) + " " + ZynTest::ToHex(c.second) + "\n";
    const char* const script = R"PY(
import hashlib, hmac, sys
for line in sys.stdin:
    key, data = (bytes.fromhex(part) for part in line.split(' '))
    print(hmac.new(key, data, hashlib.sha256).hexdigest())
)PY";
    const std::vector<std::string> expected = ZynTest::Lines(ZynTest::RunPython(script, input));
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Zyn::Crypto::Hash<32> mac =
            Zyn::Crypto::HmacSha256(cases[i].first.data(), cases[i].first.size(),
                                    cases[i].second.data(), cases[i].second.size());
        EXPECT_EQ(std::string(mac.AsHex()), expected[i]) << "case " << i;
    }
}
