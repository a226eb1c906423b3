/*
 * Checks the conversions between raw bytes, hex text and UTF-8 strings, along with the short
 * display form of byte buffers. MakeBuffer and BytesOf carry data between vectors and the heap
 * buffers the functions use, so expected and actual bytes compare as plain vectors. Fixed cases
 * pin the edges and the error fields, and a random comparison with Python's decoder covers
 * combinations beyond the listed ones; that test needs a working Python at run time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/Display.h"
#include "Zyn/Util/Util.h"

#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using Zyn::YString;
using Buffer = Zyn::Memory::YHeap<unsigned char, std::allocator<unsigned char>>;
namespace U = Zyn::Util;

namespace
{
Buffer MakeBuffer(const std::vector<unsigned char>& bytes)
{
    Buffer buffer(bytes.size());
    buffer.Copy(0, bytes.data(), bytes.size());
    return buffer;
}

std::vector<unsigned char> BytesOf(const Buffer& buffer)
{
    std::vector<unsigned char> bytes;
    for (unsigned long long i = 0; i < buffer.Size(); ++i)
        bytes.push_back(buffer[i]);
    return bytes;
}
} // namespace

TEST(HexConversion, DataToHexAndBackRoundTrips)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0x10};
    EXPECT_EQ(U::DataToHex(bytes, 3), "00ab10");
    EXPECT_EQ(BytesOf(U::HexToData("00aB10")), std::vector<unsigned char>(bytes, bytes + 3));
    EXPECT_EQ(U::HexToData("").Size(), 0u);

    std::vector<unsigned char> all;
    // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
    // loop.
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<unsigned char>(i));
    const YString hex = U::DataToHex(all.data(), all.size());
    EXPECT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    // Two digits per byte put byte 252 (fc) at offset 504.
    EXPECT_EQ(hex.substr(504), "fcfdfeff");
    EXPECT_EQ(BytesOf(U::HexToData(hex)), all);
    EXPECT_EQ(BytesOf(U::HexToData(U::Upperify(hex))), all);
}

TEST(HexConversion, RejectsBadInputWithInvalidParam)
{
    const ZynTest::CaughtError odd = ZynTest::ExpectYError([] { U::HexToData("abc"); });
    EXPECT_EQ(odd.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(odd.file, "libzyn/Zyn/Util/Util");
    EXPECT_NE(odd.summary.find("An even number of hex digits are required to convert to raw bytes"),
              std::string::npos);

    // Each text has an even length, so the bad digit alone causes the refusal. The two-byte
    // character must be named whole, not by its first byte, and a 0x prefix gets no special
    // treatment: its x is the bad digit.
    struct Case
    {
        const char* text;
        const char* named;
    } cases[] = {{"zz", "'z'"},
                 {"0 ", "' '"},
                 {"a\xC3\xA9"
                  "b",
                  "'\xC3\xA9'"},
                 {"0x10", "'x'"}};
    for (const Case& c : cases)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&] { U::HexToData(c.text); });
        EXPECT_EQ(e.code, Zyn::ZYNERR_INVALID_PARAM) << c.text;
        EXPECT_NE(e.summary.find(std::string("Invalid hex digit ") + c.named), std::string::npos)
            << e.summary;
    }

    // Unlike HexToData, which accepts an empty string, DataToHex refuses a length of zero, and the
    // file field shows that the error comes from YHeap.
    const ZynTest::CaughtError empty = ZynTest::ExpectYError([] { U::DataToHex("", 0); });
    EXPECT_EQ(empty.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(empty.file, "libzyn/Zyn/Memory/YHeap");
}

TEST(FromDataUtf8, ReadsUtf8UpToTheFirstZeroByte)
{
    EXPECT_EQ(U::FromData<YString>(MakeBuffer({'a', 'b', 0, 'c', 'd'})), "ab");
    EXPECT_EQ(U::FromData<YString>(Buffer()), "");
    EXPECT_EQ(U::FromData<YString>(MakeBuffer({0, 'x'})), "");
    EXPECT_EQ(U::FromData<YString>(MakeBuffer({0xF0, 0x9F, 0x98, 0x80})), "\xF0\x9F\x98\x80");
    // Bad bytes after the first zero byte are not looked at.
    EXPECT_EQ(U::FromData<YString>(MakeBuffer({'o', 'k', 0, 0xFF})), "ok");

    // In order: a lead byte without its continuation, a lone continuation byte, an overlong form,
    // a surrogate, a code point above U+10FFFF, a sequence cut short by the end, and a byte UTF-8
    // never uses.
    const std::vector<std::vector<unsigned char>> bad = {
        {0xC3, 0x28},      {0x80}, {0xC0, 0xAF}, {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80},
        {'a', 0xE2, 0x82}, {0xFF}};
    for (const auto& bytes : bad)
    {
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { U::FromData<YString>(MakeBuffer(bytes)); });
        EXPECT_EQ(e.code, Zyn::ZYNERR_INVALID_PARAM);
        EXPECT_EQ(e.file, "libzyn/Zyn/Util/Convert");
        EXPECT_NE(e.summary.find("From data converted non valid utf8 string"), std::string::npos);
    }
}

// Python's strict UTF-8 decoder decides which random byte strings are well-formed.
TEST(FromDataUtf8, AgreesWithPythonOnUtf8Validity)
{
    std::mt19937 random(99);
    // About half of the bytes come from this list of values at the edges of the UTF-8 byte ranges,
    // since uniform bytes would seldom form long sequences or near misses.
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                         0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                         0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    std::vector<std::vector<unsigned char>> samples;
    std::ostringstream input;
    for (int i = 0; i < 3000; ++i)
    {
        std::vector<unsigned char> bytes(1 + random() % 6);
        for (unsigned char& b : bytes)
        {
            b = (random() % 2) ? interesting[random() % sizeof(interesting)]
                               : static_cast<unsigned char>(random());
            // FromData stops at a zero byte while Python decodes past it, so a zero would make the
            // two answer different questions.
            if (b == 0)
                b = 0x41;
        }
        samples.push_back(bytes);
        // Hex keeps each sample on one line whatever its bytes; with at least one byte per sample,
        // no line is blank and the script's split loses none.
        input << U::DataToHex(bytes.data(), bytes.size()) << '\n';
    }
    const std::string script = R"(
import sys
out = []
for line in sys.stdin.read().split():
    try:
        bytes.fromhex(line).decode('utf-8', 'strict')
        out.append('1')
    except UnicodeDecodeError:
        out.append('0')
print('\n'.join(out))
)";
    const std::vector<std::string> expected =
        ZynTest::Lines(ZynTest::RunPython(script, input.str()));
    // Stops here when the script returned too few lines, as the loop indexes both lists together.
    ASSERT_EQ(expected.size(), samples.size());
    int valid = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        bool ours = true;
        try
        {
            const YString text = U::FromData<YString>(MakeBuffer(samples[i]));
            EXPECT_EQ(text, std::string(samples[i].begin(), samples[i].end()));
        }
        catch (const Zyn::Exception::YError&)
        {
            ours = false;
        }
        EXPECT_EQ(ours, expected[i] == "1") << U::DataToHex(samples[i].data(), samples[i].size());
        valid += ours ? 1 : 0;
    }
    // The sample must exercise both outcomes.
    EXPECT_GT(valid, 100);
    EXPECT_LT(valid, 2900);
}

TEST(ByteBufferToString, ByteBufferShowsAtMost32Bytes)
{
    EXPECT_EQ(U::ToString(Buffer()), "");
    EXPECT_EQ(U::ToString(MakeBuffer({0x01, 0xAB})), "0x01ab");

    std::vector<unsigned char> bytes(40);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i);
    const YString text = U::ToString(MakeBuffer(bytes));
    // 32 of the 40 bytes are shown: 2 characters of prefix, 64 digits and 3 dots, 69 in all.
    EXPECT_EQ(text, "0x" + std::string(U::DataToHex(bytes.data(), 32)) + "...");
    EXPECT_EQ(text.size(), 2u + 64u + 3u);

    // Exactly 32 bytes still fit, so no dots follow.
    bytes.resize(32);
    EXPECT_EQ(U::ToString(MakeBuffer(bytes)), "0x" + std::string(U::DataToHex(bytes.data(), 32)));
}
