/*
 * Pins down the byte buffer's contract: sizes count bytes, growth through Resize is zero-filled, a
 * failed growth leaves the contents alone, and the heap statistic moves with the buffer sizes. The
 * tests build buffers from byte lists, change them and compare the bytes as a vector. Statistic
 * checks are relative to a reading taken earlier in the same test, so memory held elsewhere does
 * not matter while it stays constant. Error checks include the reported line and function, so a
 * change to either in YHeap has to be matched here.
 */
#include "Zyn/Memory/YHeap.h"

#include "Zyn/Exception/YError.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Stats/Stats.h"

#include "ZynTest/ExpectYError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using Zyn::Memory::YHeap;
using Bytes = YHeap<unsigned char>;

unsigned long long HeapStat()
{
    return Zyn::Stats::Get(Zyn::Stats::mem_heap).Get();
}

template <typename F>
void ExpectRaise(F f, unsigned int code, unsigned int line, const char* function)
{
    ZynTest::ExpectRaisedAt(f, code, line, function, "libzyn/Zyn/Memory/YHeap");
}

Bytes Filled(std::initializer_list<unsigned char> bytes)
{
    Bytes heap(bytes.size());
    heap.Copy(0, std::data(bytes), bytes.size());
    return heap;
}

// Reads through the checked index operator up to Size(), so spare room left by a truncation is not
// seen.
std::vector<unsigned char> Content(const Bytes& heap)
{
    std::vector<unsigned char> out;
    for (unsigned long long i = 0; i < heap.Size(); ++i)
        out.push_back(heap[i]);
    return out;
}

TEST(YHeap, ResizeZeroFillsKeepsPrefixAndReleases)
{
    Bytes heap;
    EXPECT_EQ(heap.Size(), 0u);
    heap.Resize(10);
    EXPECT_EQ(Content(heap), std::vector<unsigned char>(10, 0));
    std::memset(heap.Cast<unsigned char>(), 7, 10);
    // Cutting to 4 drops six sevens. Growing to 6 must bring back positions 4 and 5 as zeros, not
    // as the old sevens.
    heap.Resize(4);
    EXPECT_EQ(Content(heap), std::vector<unsigned char>(4, 7));
    heap.Resize(6);
    EXPECT_EQ(Content(heap), (std::vector<unsigned char>{7, 7, 7, 7, 0, 0}));
    heap.Resize(0);
    EXPECT_EQ(heap.Size(), 0u);
    ExpectRaise([&] { heap.Cast<unsigned char>(); }, 58, 172, "Cast");

    YHeap<wchar_t> wide;
    wide.Resize(8);
    EXPECT_EQ(wide.Size(), 8u); // bytes, not wide characters
}

TEST(YHeap, HeapStatisticFollowsEverySizeChange)
{
    const unsigned long long before = HeapStat();
    {
        Bytes heap(100);
        EXPECT_EQ(HeapStat(), before + 100);
        heap.Resize(100); // unchanged: nothing to report
        EXPECT_EQ(HeapStat(), before + 100);
        // A copy owns its own 100 bytes, so the total is 100 + 100, and the 30 of target make it
        // 230.
        Bytes copy(heap);
        EXPECT_EQ(HeapStat(), before + 200);
        Bytes target(30);
        EXPECT_EQ(HeapStat(), before + 230);
        target = std::move(copy); // target's 30 bytes go, the moved 100 are not counted again
        EXPECT_EQ(HeapStat(), before + 200);
        EXPECT_EQ(copy.Size(), 0u);
        EXPECT_EQ(target.Size(), 100u);
        // Self-move must leave the buffer intact; releasing the target before taking the source
        // would empty it.
        target = std::move(target);
        EXPECT_EQ(target.Size(), 100u);
        Bytes assigned;
        assigned = heap;
        EXPECT_EQ(HeapStat(), before + 300);
    }
    EXPECT_EQ(HeapStat(), before);
}

TEST(YHeap, FailedGrowthRaisesOutOfMemoryAndKeepsContents)
{
    Bytes heap = Filled({1, 2, 3});
    // Read after the three bytes are counted, so equality below means the failed call neither
    // added nor removed anything.
    const unsigned long long before = HeapStat();
    try
    {
        heap.Resize(~0ULL); // beyond what any vector can hold
        FAIL() << "no error";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), 21u);
        EXPECT_EQ(e.GetLine(), 779u);
        EXPECT_EQ(e.GetFunction(), "Resize");
        // rfind from position 0 can match only at the start, so this is a prefix test; the rest of
        // the text is left open.
        EXPECT_EQ(e.GetInfo().rfind("Failed to resize to ", 0), 0u) << e.GetInfo();
    }
    EXPECT_EQ(Content(heap), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(HeapStat(), before); // a failed resize changes no statistic
}

// Growth for a caller that overwrites the new bytes: the old bytes stay, the
// size is exact and reported like any resize, a failure is that of Resize,
// and a later Resize still zero-fills what it adds (allocator memory comes
// back non-zero under the address sanitizer, so a missing fill shows).
TEST(YHeap, ResizeForOverwriteKeepsPrefixAndLeavesResizeZeroing)
{
    const unsigned long long before = HeapStat();
    {
        Bytes heap = Filled({1, 2, 3});
        heap.ResizeForOverwrite(4096);
        EXPECT_EQ(heap.Size(), 4096u);
        EXPECT_EQ(HeapStat(), before + 4096);
        EXPECT_EQ(heap[0], 1);
        EXPECT_EQ(heap[2], 3);
        std::memset(heap.RawOffset<unsigned char>(3, 4093), 9, 4093);
        EXPECT_EQ(heap[4095], 9);
        heap.ResizeForOverwrite(2);
        EXPECT_EQ(Content(heap), (std::vector<unsigned char>{1, 2}));
        // Bytes 2 to 4095 held a 3 and nines before the cut to 2, so they show whether Resize
        // clears reused memory.
        heap.Resize(4096);
        std::vector<unsigned char> expected(4096, 0);
        expected[0] = 1;
        expected[1] = 2;
        EXPECT_EQ(Content(heap), expected);
        Bytes copy(heap);
        EXPECT_EQ(Content(copy), expected);
        Bytes fresh;
        fresh.Resize(4096);
        EXPECT_EQ(Content(fresh), std::vector<unsigned char>(4096, 0));
        EXPECT_EQ(HeapStat(), before + 3 * 4096);

        // Truncate cuts in place; what it leaves spare is not counted, and a
        // later growth over the cut bytes zero-fills them again.
        copy.Truncate(3);
        EXPECT_EQ(Content(copy), (std::vector<unsigned char>{1, 2, 0}));
        EXPECT_EQ(HeapStat(), before + 2 * 4096 + 3);
        ExpectRaise([&] { copy.Truncate(4); }, 58, 640, "Truncate");
        copy.Resize(3);
        EXPECT_EQ(Content(copy), (std::vector<unsigned char>{1, 2, 0}));
        // Fives in every byte make stale data visible: after the cut to 1, bytes 1 to 3 must come
        // back as zeros.
        std::memset(heap.Cast<unsigned char>(), 5, 4096);
        heap.Truncate(1);
        heap.Resize(4);
        EXPECT_EQ(Content(heap), (std::vector<unsigned char>{5, 0, 0, 0}));
        fresh.Truncate(0);
        EXPECT_EQ(fresh.Size(), 0u);
    }
    EXPECT_EQ(HeapStat(), before);

    Bytes heap = Filled({1, 2, 3});
    const unsigned long long filled = HeapStat();
    try
    {
        heap.ResizeForOverwrite(~0ULL);
        FAIL() << "no error";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), 21u);
        EXPECT_EQ(e.GetLine(), 779u);
    }
    EXPECT_EQ(Content(heap), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(HeapStat(), filled);
}

TEST(YHeap, GuardedViews)
{
    struct Record
    {
        unsigned int a;
        unsigned int b;
    };
    Bytes five = Filled({10, 11, 12, 13, 14});
    const Bytes& cfive = five;

    EXPECT_EQ(*five.RawOffset<unsigned char>(2, 3), 12);
    EXPECT_EQ(*cfive.RawOffset<unsigned char>(4, 1), 14);
    // An empty view at the very end is allowed and yields the end pointer, which must not be read.
    EXPECT_EQ(five.RawOffset<unsigned char>(5, 0), five.Cast<unsigned char>() + 5);
    // 3 + 3 = 6 passes the end of the five bytes. A count that is too long and an offset that is
    // too large are reported at different lines.
    ExpectRaise([&] { five.RawOffset<unsigned char>(3, 3); }, 58, 129, "RawOffset");
    ExpectRaise([&] { five.RawOffset<unsigned char>(6, 0); }, 58, 132, "RawOffset");
    ExpectRaise([&] { five.RawOffset<unsigned int>(2, 0); }, 58, 132, "RawOffset");
    // Added in 64 bits, ~0 + 2 wraps to 1 and would look in range, so the check must not rely on
    // the plain sum.
    ExpectRaise([&] { five.RawOffset<unsigned char>(~0ULL, 2); }, 58, 129,
                "RawOffset"); // no wrap-around
    EXPECT_NE(five.RawOffset<unsigned int>(1, 0), nullptr);
    Bytes empty;
    // On an empty buffer even a view of no bytes at offset 0 raises, and the error comes from
    // Cast.
    ExpectRaise([&] { empty.RawOffset<unsigned char>(0, 0); }, 58, 172, "Cast");

    // Record needs 8 bytes and the buffer has 5. The const and non-const overloads report
    // different lines.
    ExpectRaise([&] { five.Cast<Record>(); }, 58, 172, "Cast");
    ExpectRaise([&] { cfive.Cast<Record>(); }, 58, 163, "Cast");
    Bytes eight(sizeof(Record));
    EXPECT_EQ(eight.Cast<Record>()->b, 0u);

    EXPECT_EQ(five[4], 14);
    ExpectRaise([&] { five[5]; }, 75, 456, "operator[]");
}

TEST(YHeap, CopyAndRemoveLeadingData)
{
    const unsigned char source[] = {0xAA, 0xBB};
    Bytes heap(5);
    heap.Copy(3, source, 2);
    EXPECT_EQ(Content(heap), (std::vector<unsigned char>{0, 0, 0, 0xAA, 0xBB}));
    // 4 + 2 = 6 exceeds the size of 5: Copy writes within the buffer and does not grow it.
    ExpectRaise([&] { heap.Copy(4, source, 2); }, 58, 247, "Copy");
    ExpectRaise([&] { heap.Copy(~0ULL, source, 2); }, 58, 247, "Copy");
    heap.Copy(5, source, 0);
    EXPECT_EQ(heap.Size(), 5u);

    Bytes data = Filled({1, 2, 3, 4, 5});
    data.RemoveLeadingData(2);
    EXPECT_EQ(Content(data), (std::vector<unsigned char>{3, 4, 5}));
    data.RemoveLeadingData(3);
    EXPECT_EQ(data.Size(), 0u);
    Bytes other = Filled({1, 2, 3, 4, 5});
    ExpectRaise([&] { other.RemoveLeadingData(6); }, 58, 617, "RemoveLeadingData");
    EXPECT_EQ(other.Size(), 5u);
    // data is empty by now, so even removing nothing raises, unlike the copy of no bytes at the
    // end above.
    ExpectRaise([&] { data.RemoveLeadingData(0); }, 58, 172, "Cast");
}

TEST(YHeap, PointerConversionOfEmptyBufferIsAnAssertionFailure)
{
    Bytes heap;
    const Bytes& cheap = heap;
    // The conversion operators report code 17 for an empty buffer, where Cast reports 58.
    ExpectRaise([&] { static_cast<void>(static_cast<unsigned char*>(heap)); }, 17, 352,
                "operator unsigned char *");
    ExpectRaise([&] { static_cast<void>(static_cast<const unsigned char*>(cheap)); }, 17, 345,
                "operator const unsigned char *");
    YHeap<char> chars;
    ExpectRaise([&] { static_cast<void>(static_cast<char*>(chars)); }, 17, 352, "operator char *");

    heap.Resize(3);
    EXPECT_EQ(static_cast<unsigned char*>(heap), heap.Cast<unsigned char>());
}

// Keeps every line handed to the logger.
class RecordingLogger : public Zyn::Log::YLogBase
{
public:
    // The factory makes contexts with a pointer to this logger, so they must be gone before it is
    // destroyed.
    RecordingLogger()
        : YLogBase([this]() { return new Zyn::Log::YLogCtx(this); })
    {
    }
    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        // Copies the text before the reset, so that the next line starts in an empty context.
        m_lines.push_back(Zyn::YString(ctx));
        ctx.Reset();
    }
    std::vector<Zyn::YString> m_lines;
};

TEST(YHeap, FailedAssertionWritesItsLineBeforeTheError)
{
    auto owned = std::make_unique<RecordingLogger>();
    RecordingLogger* logger = owned.get();
    Zyn::Log::InstallGlobalLogger(std::move(owned));
    Bytes heap;
    EXPECT_THROW(static_cast<void>(static_cast<unsigned char*>(heap)), Zyn::Exception::YError);
    // Copied out because installing another logger may destroy this one. The thread's context is
    // released first, while the logger it was made with still exists.
    const std::vector<Zyn::YString> lines = logger->m_lines;
    logger->ReleaseThreadSpecificContext();
    Zyn::Log::InstallGlobalLogger(nullptr);

    ASSERT_EQ(lines.size(), 2u); // the assertion, then the error itself
    // Class names are cut at their first blank.
    EXPECT_NE(lines[0].find(" Zyn::Memory::YHeap<unsigned: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(": Assertion failed for (Size() != 0); \n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("Critical: "), std::string::npos) << lines[1];
}

} // namespace
