/*
 * Checks the random bytes for exact length, for repeats, for an even spread over the byte values
 * and for the refusal of bad counts.
 */
#include "zovIzizod/OpenSSL/RandomBytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

namespace
{
using Backup::OpenSSL::RandomBytes;

TEST(RandomBytes, GivesExactlyTheCountAndNeverRepeats)
{
    std::set<std::string> seen;
    for (const int count : {1, 16, 32, 64, 4096})
    {
        const Zyn::Memory::YHeap<unsigned char> bytes = RandomBytes(count);
        ASSERT_EQ(bytes.Size(), static_cast<unsigned long long>(count));
        // A single byte has just 256 values, so it stays out of the set.
        if (count >= 16)
        {
            EXPECT_TRUE(seen.insert(std::string(bytes.Cast<char>(), bytes.Size())).second);
        }
    }
    for (int i = 0; i < 100; ++i)
    {
        // The set already holds a 32-byte value from the loop above, so 101 of them have to
        // differ.
        const auto bytes = RandomBytes(32);
        EXPECT_TRUE(seen.insert(std::string(bytes.Cast<char>(), bytes.Size())).second);
    }
}

TEST(RandomBytes, LooksUniformToAChiSquareTest)
{
    // 64 KiB of output: the byte counts' chi-square statistic, computed by
    // Python, stays far below the 255-degree bound a broken generator hits.
    const auto bytes = RandomBytes(65536);
    const std::string text(bytes.Cast<char>(), bytes.Size());
    const std::string result =
        ZynTest::RunPython("import sys\n"
                           "data = sys.stdin.buffer.read()\n"
                           "counts = [0] * 256\n"
                           "for b in data: counts[b] += 1\n"
                           "e = len(data) / 256\n"
                           "print(int(sum((c - e) ** 2 / e for c in counts)))\n",
                           text);
    // Each value is expected 65536 / 256 = 256 times. For uniform bytes the statistic averages 255
    // with a deviation of about 23, so 400 is over six deviations away.
    EXPECT_LT(std::stoi(result), 400) << result;
}

TEST(RandomBytes, RefusesCountsOfZeroOrLess)
{
    for (const int count : {0, -1, -64})
        EXPECT_EQ(ZynTest::ExpectYError([&] { RandomBytes(count); }).code, 58u) << count;
}
} // namespace
