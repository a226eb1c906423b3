// Large documents cost the same per value as small ones: the heap calls and
// the memory of a parse, and the text of a write, grow with the document and
// no faster. Work is counted (calls of operator new, bytes held), not timed.
// The optimised build runs this program as well (CTest label "optimised"),
// where the values come from the per-thread caches and the slab arena.

#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Memory/YCachingAllocator.h"
#include "Zyn/Memory/YSlabArena.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace
{

std::atomic<unsigned long long> g_newCalls{0};

} // namespace

// Every plain operator new of the program is counted.
void* operator new(std::size_t size)
{
    g_newCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace
{

using Zyn::YString;
using Zyn::JSON::YArray;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;

// count listing pieces like the agent's replies: objects, nested objects,
// arrays, texts (some longer than a short string holds), numbers, booleans.
std::string Listing(unsigned int count)
{
    std::string text = "{\"command\":\"ListReply\",\"pieces\":[";
    for (unsigned int i = 0; i < count; ++i)
    {
        if (i != 0)
            text += ',';
        text += "{\"attrs\":{\"mode\":420,\"owner\":\"user\"},\"hidden\":";
        text += i % 11 == 0 ? "true" : "false";
        text += ",\"mtime\":" + std::to_string(1700000000ull + i * 61);
        // Names within a short string, paths beyond it (with the slashes
        // escaped, as the writer writes them).
        text += ",\"name\":\"file" + std::to_string(i) + ".txt\"";
        text += ",\"path\":\"\\/home\\/user\\/documents\\/projects\\/" + std::to_string(i % 40) +
                "\\/\"";
        text += ",\"size\":" + std::to_string(1000003ull * i);
        text += ",\"tags\":[\"backup\",\"daily\"]}";
    }
    text += "]}";
    return text;
}

std::string Numbers(unsigned int count)
{
    std::string text = "[";
    for (unsigned int i = 0; i < count; ++i)
    {
        if (i != 0)
            text += ',';
        text += std::to_string(1000003ull * i % 1000000007ull);
    }
    return text + "]";
}

long long HeldBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd +
                                  Zyn::Memory::YSlabArena::Statistics().bytesInUse);
}

struct YParseCost
{
    unsigned long long newCalls;
    long long heldBytes;
    std::size_t textBytes;
};

// Parses text twice (the first parse fills what the thread keeps for the
// next) and reports the heap calls of the second and the bytes its document
// holds, then writes the document and checks it reads back the same.
YParseCost ParseCost(const std::string& text)
{
    Zyn::JSON::Parse(text.c_str());
    const long long heldBefore = HeldBytes();
    const unsigned long long callsBefore = g_newCalls.load();
    const boost::shared_ptr<YValue> value = Zyn::JSON::Parse(text.c_str());
    const YParseCost cost{g_newCalls.load() - callsBefore, HeldBytes() - heldBefore, text.size()};
    const YString written = value->Stringify(false);
    EXPECT_EQ(written.size(), text.size());
    EXPECT_TRUE(written == text);
    return cost;
}

// The cost of a document eight times the size is at most eight times the
// cost of the small one, with an allowance of an eighth (rounding, the
// allocator's own steps) and a constant for the slabs and scratch that every
// parse may start.
void ExpectLinear(const YParseCost& small, const YParseCost& large, const char* what)
{
    const double scale =
        static_cast<double>(large.textBytes) / static_cast<double>(small.textBytes);
    EXPECT_LE(static_cast<double>(large.newCalls), scale * 1.125 * small.newCalls + 64)
        << what << ": heap calls " << small.newCalls << " for " << small.textBytes
        << " bytes of text, " << large.newCalls << " for " << large.textBytes;
    EXPECT_LE(static_cast<double>(large.heldBytes), scale * 1.125 * small.heldBytes + (4 << 20))
        << what << ": held " << small.heldBytes << " bytes for " << small.textBytes
        << " bytes of text, " << large.heldBytes << " for " << large.textBytes;
}

TEST(JSONLargeText, ParseCostGrowsWithTheDocumentAndNoFaster)
{
    // 1,000 pieces (190 KB) against 32,000 (6 MB), past every per-thread cache.
    const YParseCost small = ParseCost(Listing(4000));
    const YParseCost large = ParseCost(Listing(32000));
    ExpectLinear(small, large, "listing");

    const YParseCost smallNumbers = ParseCost(Numbers(25000));
    const YParseCost largeNumbers = ParseCost(Numbers(200000));
    ExpectLinear(smallNumbers, largeNumbers, "numbers");
}

TEST(JSONLargeText, ValuesOfAParseTakeNoHeapCallOfTheirOwn)
{
    if (!Zyn::Memory::YCachingAllocator<YValue>::IsCaching())
        GTEST_SKIP() << "sanitizer build: every value comes from the heap (tools/test runs this "
                        "test again in the optimised build)";
    // 200,000 numbers past the block caches: the array's own storage, the
    // parser's element stack, nothing per number.
    const YParseCost numbers = ParseCost(Numbers(200000));
    EXPECT_LT(numbers.newCalls, 64u);
    // Texts longer than a short string holds take their one call each, and
    // so does each array's storage.
    const YParseCost listing = ParseCost(Listing(32000));
    EXPECT_LT(listing.newCalls, 32000u + 32000u + 64u);
}

// A held document takes a few words per value: a number its block (the
// counts and the value) and its array slot, a piece of the listing its
// twelve blocks, the own blocks of its texts, objects and array, and its nine
// members.
TEST(JSONLargeText, HeldDocumentTakesAFewWordsPerValue)
{
    if (!Zyn::Memory::YCachingAllocator<YValue>::IsCaching())
        GTEST_SKIP() << "sanitizer build: the heap's own overhead is counted with every value "
                        "(tools/test runs this test again in the optimised build)";
    const unsigned int count = 200000;
    const YParseCost numbers = ParseCost(Numbers(count));
    EXPECT_LE(numbers.heldBytes, static_cast<long long>(count) * 96);
    const unsigned int pieces = 32000;
    const YParseCost listing = ParseCost(Listing(pieces));
    EXPECT_LE(listing.heldBytes, static_cast<long long>(pieces) * 2600);
}

} // namespace
