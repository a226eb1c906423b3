// CRC-32C: hardware and portable forms against the published vectors and each
// other.
#include "Zyn/Crypto/Crc32c.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ZynTest/Bytes.h"

namespace
{

using namespace Zyn::Crypto;

class Crc32cTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CrcSliceInit(); }

    void SetUp() override
    {
        if (!HasHardwareCrc())
            GTEST_SKIP() << "no SSE4.2 on this processor";
    }
};

// The register one bit at a time: the definition itself.
unsigned int BitwiseCrc(const unsigned char* data, std::size_t length)
{
    unsigned int crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0x82F63B78u : 0u);
    }
    return ~crc;
}

TEST_F(Crc32cTest, PublishedVectors)
{
    unsigned char zeros[32] = {};
    unsigned char ones[32];
    unsigned char up[32];
    unsigned char down[32];
    std::memset(ones, 0xFF, sizeof ones);
    for (unsigned int i = 0; i < 32; ++i)
    {
        up[i] = static_cast<unsigned char>(i);
        down[i] = static_cast<unsigned char>(31 - i);
    }
    // RFC 3720 B.4, in the register's byte order, and the check value.
    const struct
    {
        const void* data;
        unsigned int length;
        unsigned int crc;
    } vectors[] = {{zeros, 32, 0x8A9136AAu}, {ones, 32, 0x62A8AB43u},       {up, 32, 0x46DD794Eu},
                   {down, 32, 0x113FDB5Cu},  {"123456789", 9, 0xE3069283u}, {"", 0, 0u}};
    for (const auto& v : vectors)
    {
        EXPECT_EQ(CrcHardware(v.data, v.length), v.crc);
        EXPECT_EQ(CrcSliceBy8(v.data, v.length), v.crc);
        EXPECT_EQ(Crc32c(v.data, v.length), v.crc);
    }
}

TEST_F(Crc32cTest, FormsAgreeAtEveryLengthAndAlignment)
{
    const std::string bytes = ZynTest::RandomBytes(4096 + 8, 3720);
    const unsigned char* base = reinterpret_cast<const unsigned char*>(bytes.data());
    for (unsigned int offset = 0; offset < 8; ++offset)
    {
        for (unsigned int length = 0; length <= 4096; ++length)
        {
            const unsigned int hardware = CrcHardware(base + offset, length);
            ASSERT_EQ(CrcSliceBy8(base + offset, length), hardware) << offset << " " << length;
            if (length % 97 == 0 || length < 40)
            {
                ASSERT_EQ(BitwiseCrc(base + offset, length), hardware) << offset << " " << length;
            }
        }
    }
}

TEST_F(Crc32cTest, LongBuffersCrossBothInterleavedBlockSizes)
{
    const std::string bytes = ZynTest::RandomBytes(100 * 1024 + 8, 100);
    const unsigned char* base = reinterpret_cast<const unsigned char*>(bytes.data());
    for (const unsigned int length :
         {767u, 768u, 769u, 1535u, 24575u, 24576u, 24577u, 49152u + 767u, 100u * 1024})
    {
        for (unsigned int offset = 0; offset < 8; offset += 3)
        {
            const unsigned int expected = BitwiseCrc(base + offset, length);
            EXPECT_EQ(CrcHardware(base + offset, length), expected) << length;
            EXPECT_EQ(CrcSliceBy8(base + offset, length), expected) << length;
        }
    }
}

TEST(Crc32cInit, SecondInitChangesNothing)
{
    CrcSliceInit();
    const unsigned int first = CrcSliceBy8("123456789", 9);
    CrcSliceInit();
    EXPECT_EQ(CrcSliceBy8("123456789", 9), first);
    EXPECT_EQ(first, 0xE3069283u);
}

} // namespace
