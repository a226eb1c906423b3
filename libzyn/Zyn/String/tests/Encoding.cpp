/*
 * Checks the UTF-8 character size table and the wide-to-UTF-8 conversion of Convert against tables
 * of code points and bytes. Each conversion case gets a terminator appended and its whole result
 * buffer compared, so stray bytes after the text are noticed too. The failing cases pin every
 * field of the raised error that a caller can read. YString is tried with wide literals as well,
 * since it must give the same bytes and raise on the same input.
 */
#include "Zyn/String/Encoding.h"

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Zyn::String::Convert;
using Zyn::String::GetChrSize;

// Goes through unsigned char so that a byte such as 0xC3 compares as 195 even where plain char is
// signed.
std::vector<unsigned char> Bytes(const Zyn::Memory::YHeap<char>& heap)
{
    std::vector<unsigned char> out;
    for (unsigned long long i = 0; i < heap.Size(); ++i)
        out.push_back(heap[i]);
    return out;
}

TEST(Encoding, LeadByteTableGivesCharacterSizes)
{
    struct Case
    {
        unsigned int first;
        unsigned int last;
        unsigned int size;
    };
    // The ranges cover 0x00 to 0xFF without a gap. Continuation bytes and 0xFE/0xFF count as size
    // 1, so a walk that steps by this size still advances on malformed text.
    const Case cases[] = {{0x00, 0xBF, 1}, {0xC0, 0xDF, 2}, {0xE0, 0xEF, 3}, {0xF0, 0xF7, 4},
                          {0xF8, 0xFB, 5}, {0xFC, 0xFD, 6}, {0xFE, 0xFF, 1}};
    for (const Case& c : cases)
    {
        for (unsigned int b = c.first; b <= c.last; ++b)
        {
            const char byte = static_cast<char>(b);
            EXPECT_EQ(GetChrSize<char>(&byte), c.size) << "lead byte " << b;
        }
    }
}

TEST(Encoding, ConvertsWideTextToNulTerminatedUtf8)
{
    struct Case
    {
        std::vector<wchar_t> wide; // without the terminator
        std::vector<unsigned char> utf8;
    };
    const Case cases[] = {
        {{}, {}},
        {{L'a', 0xE9}, {'a', 0xC3, 0xA9}},
        {{0x20AC}, {0xE2, 0x82, 0xAC}},
        {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}}, // a UTF-16 surrogate pair
        {{0x1F600}, {0xF0, 0x9F, 0x98, 0x80}},        // the same code point as one 32-bit value
        {{0x10FFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},
        {{0x7FF, 0x800, 0xFFFF}, {0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}},
    };
    for (const Case& c : cases)
    {
        std::vector<wchar_t> text = c.wide;
        text.push_back(0);
        const Zyn::Memory::YHeap<char> heap = Convert<wchar_t, char>(text.data());
        // The buffer has 16 bytes per wide unit, terminator included: 'a' and 0xE9 make three
        // units, hence 48 bytes.
        ASSERT_EQ(heap.Size(), 16 * text.size());
        std::vector<unsigned char> expected = c.utf8;
        // Zero padding makes the comparison demand that everything behind the text is NUL.
        expected.resize(heap.Size(), 0);
        EXPECT_EQ(Bytes(heap), expected);
    }
    EXPECT_EQ(Zyn::YString(L"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Encoding, InvalidSequencesRaise162WithTheOffendingValue)
{
    struct Case
    {
        std::vector<wchar_t> wide;
        const char* info;
    };
    // The number is the unit where decoding failed, in decimal: 0xD800 followed by 'x' reports
    // 120, the 'x', not the lead.
    const Case cases[] = {
        {{0xDC00}, "Invalid UTF-16 Sequence 56320"},         // trail without lead
        {{L'a', 0xD800}, "Invalid UTF-16 Sequence 55296"},   // lead at the end
        {{0xD800, L'x'}, "Invalid UTF-16 Sequence 120"},     // lead followed by a non-trail
        {{0xD800, 0xD800}, "Invalid UTF-16 Sequence 55296"}, // lead followed by a lead
        {{0x110000}, "Invalid UTF-16 Sequence 1114112"},     // beyond Unicode
    };
    for (const Case& c : cases)
    {
        std::vector<wchar_t> text = c.wide;
        text.push_back(0);
        try
        {
            Convert<wchar_t, char>(text.data());
            ADD_FAILURE() << "no error for " << c.info;
        }
        catch (const Zyn::Exception::YError& e)
        {
            EXPECT_EQ(e.GetCcode(), 162u);
            EXPECT_EQ(e.GetLine(), 290u);
            EXPECT_EQ(e.GetFunction(), "Convert");
            EXPECT_EQ(e.GetFile(), "libzyn/Zyn/String/Encoding");
            EXPECT_EQ(e.GetInfo(), c.info);
        }
    }
    EXPECT_THROW(Zyn::YString(L"\xDC00"), Zyn::Exception::YError);
}

} // namespace
