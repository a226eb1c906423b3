/*
 * Pins how YStream turns inserted values into text. Modifiers such as DisplaySize are pushed on a
 * stack, the next value is rendered by the top one, and finishing that value empties the stack;
 * Hex, Width and Fill likewise last for one value, while Fixed stays. Flushing hands over the
 * whole accumulated text without clearing it. Indentation is applied when the stream is converted
 * to text, not when it is written. Most table cases run on a fresh stream, so state left by one
 * cannot affect the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/ErrorMap.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Match/Descriptor.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/YAtomic.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Time/YUtc.h"
#include "Zyn/Type/YSize.h"
#include "Zyn/Type/YUuid.h"

using Zyn::YStream;
using Zyn::YString;

namespace
{
// Uses the stream's own conversion to YString, so active indentation is part of the result.
YString Text(const YStream& stream)
{
    return static_cast<YString>(stream);
}

// Expected text for ElapsedTime, built by the same display function the time tests refer to. The
// tests thus check which value and options the stream passes on, not the wording.
YString Elapsed(unsigned long long seconds)
{
    return Zyn::Time::GetElapsedTimeDisplayString(
        Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, seconds), true, 2, false);
}

// Records what the flush hook sees, as the logger's context would.
class RecordingStream : public YStream
{
public:
    // Runs while the manipulator is still being handled, so the top and count recorded here can
    // differ from what a caller sees after the insertion returns.
    void FlushInternal() override
    {
        m_flushedTexts.push_back(static_cast<YString>(*this));
        m_topAtFlush.push_back(ModifierTop());
        m_countAtFlush.push_back(ModifierCount());
    }

    // The three vectors grow together: one index describes one flush.
    std::vector<YString> m_flushedTexts;
    std::vector<Zyn::Modifiers> m_topAtFlush;
    std::vector<int> m_countAtFlush;
};

struct Case
{
    const char* name;
    std::function<void(YStream&)> write;
    // A std::string rather than a literal, because some expectations are computed at run time.
    std::string expected;
};

void RunCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
    {
        // A new stream for each case: an unused modifier or a lasting setting like Fixed must not
        // reach the next one.
        YStream stream;
        c.write(stream);
        EXPECT_EQ(Text(stream), c.expected) << c.name;
    }
}
} // namespace

TEST(YStream, StartsEmptyOrWithTheInitialTextAndAppends)
{
    YStream empty;
    EXPECT_EQ(Text(empty), "");
    EXPECT_EQ(empty.ModifierCount(), 0);
    // An empty stack reports 0, which is therefore no usable modifier value.
    EXPECT_EQ(empty.ModifierTop(), 0u);
    EXPECT_FALSE(empty.QuoteStrings);

    YStream initial("start:");
    initial << " more";
    EXPECT_EQ(Text(initial), "start: more");
}

TEST(YStream, FormatRecordsApplyToOneValue)
{
    // With Fill('*') and Width(4), "ab" becomes "**ab", but the following "c" is padded with
    // blanks, as the fill was used up too. Numbers are padded with zeros placed before the sign,
    // so -42 at width 6 gives "000-42". A byte is written as a plain number yet still consumes the
    // pending DisplaySize, so 200 and 2048 come out as "2002048". Precision 1 means one
    // significant digit by default (3.14159 gives "3") and one decimal after Fixed ("3.1"), which
    // also holds for the later 1.26.
    RunCases({
        {"hex with prefix, then decimal",
         [](YStream& s) { s << Zyn::Hex(true) << 255u << " " << 255u; }, "0xff 255"},
        {"hex without prefix", [](YStream& s) { s << Zyn::Hex(false) << 3054; }, "bee"},
        {"negative int in hex", [](YStream& s) { s << Zyn::Hex(false) << -1; }, "ffffffff"},
        {"width pads numbers with zeros", [](YStream& s) { s << Zyn::Width(2) << 5 << "|" << 5; },
         "05|5"},
        {"width pads text with blanks", [](YStream& s) { s << Zyn::Width(4) << "ab"; }, "  ab"},
        {"fill pads text",
         [](YStream& s) { s << Zyn::Fill('*') << Zyn::Width(4) << "ab" << Zyn::Width(3) << "c"; },
         "**ab  c"},
        {"left adjusts text",
         [](YStream& s) {
             s << Zyn::Left << Zyn::Width(4) << "ab"
               << "|";
         },
         "ab  |"},
        {"left, then right again",
         [](YStream& s) { s << Zyn::Left << Zyn::Right << Zyn::Width(4) << "ab"; }, "  ab"},
        {"width of a YString", [](YStream& s) { s << Zyn::Width(5) << YString("xyz"); }, "  xyz"},
        {"zero padding of a long long", [](YStream& s) { s << Zyn::Width(6) << -42ll; }, "000-42"},
        {"byte", [](YStream& s) { s << static_cast<unsigned char>(7); }, "7"},
        {"byte padded in hex",
         [](YStream& s) { s << Zyn::Width(2) << Zyn::Hex(false) << static_cast<unsigned char>(7); },
         "07"},
        {"byte in hex", [](YStream& s) { s << Zyn::Hex(false) << static_cast<unsigned char>(200); },
         "c8"},
        {"byte ignores modifiers",
         [](YStream& s) { s << Zyn::DisplaySize << static_cast<unsigned char>(200) << 2048u; },
         "2002048"},
        {"char and NUL char", [](YStream& s) { s << 'a' << '\0' << 'b'; }, "ab"},
        {"wide text", [](YStream& s) { s << L"h\u00e9"; }, "h\xC3\xA9"},
        {"floating precision 1", [](YStream& s) { s << 3.14159 << " " << 2.5f; }, "3 2"},
        {"fixed notation", [](YStream& s) { s << Zyn::Fixed << 3.14159 << " " << 1.26; },
         "3.1 1.3"},
        {"unknown modifiers only push",
         [](YStream& s) { s << static_cast<Zyn::Modifiers>(11) << 1048576u; }, "1048576"},
        {"long like long long", [](YStream& s) { s << -5l << Zyn::DisplayCount << 1234567l; },
         "-51,234,567"},
        {"atomic",
         [](YStream& s) {
             Zyn::Thread::YAtomic<unsigned long long> value(1234567);
             // The atomic prints like the number it holds. The first insertion uses up
             // DisplayCount, so the second is ungrouped.
             s << Zyn::DisplayCount << value << " " << value;
         },
         "1,234,567 1234567"},
    });
}

// Which modifiers a number honours depends on its type. ElapsedTime works for int, the long types
// and float, but unsigned int and double ignore it and print normally; ErrorMessage leaves an int
// as a number. Changing the type of an inserted value can therefore change the output.
TEST(YStream, NumbersAreRenderedByTheTopModifier)
{
    const YString elapsed90 = Elapsed(90);
    // Sizes divide by 1024 and digits are cut, not rounded: 1048575 / 1024 = 1023.999 gives
    // "1,023.9 kB" as int and "1,023.99 kB" as double. An int of -1 is taken as a 64-bit unsigned
    // value, about 2^64, and 2^64 / 2^40 = 16,777,216 TB. TB is still the unit at 2^50, hence
    // "1,024 TB". A rendered size counts as text, so width 8 puts two blanks, not zeros, before
    // "1.5 kB". The double 90.0 shows as "9e+01" because of the one-digit precision.
    RunCases({
        {"size of unsigned", [](YStream& s) { s << Zyn::DisplaySize << 1536u; }, "1.5 kB"},
        {"size of int", [](YStream& s) { s << Zyn::DisplaySize << 1048575; }, "1,023.9 kB"},
        {"size of negative int", [](YStream& s) { s << Zyn::DisplaySize << -1; }, "16,777,216 TB"},
        {"size of long long", [](YStream& s) { s << Zyn::DisplaySize << 1073741824ll; }, "1 GB"},
        {"size of unsigned long", [](YStream& s) { s << Zyn::DisplaySize << 1023ul; }, "1,023 B"},
        {"size of unsigned long long", [](YStream& s) { s << Zyn::DisplaySize << (1ull << 50); },
         "1,024 TB"},
        {"size of double", [](YStream& s) { s << Zyn::DisplaySize << 1048575.0; }, "1,023.99 kB"},
        {"size of float", [](YStream& s) { s << Zyn::DisplaySize << 1536.0f; }, "1.5 kB"},
        {"size record", [](YStream& s) { s << Zyn::Type::YSize(1048575); }, "1,023.99 kB"},
        {"count of int", [](YStream& s) { s << Zyn::DisplayCount << 1234567; }, "1,234,567"},
        {"count of unsigned long long",
         [](YStream& s) { s << Zyn::DisplayCount << 18446744073709551615ull; },
         "18,446,744,073,709,551,615"},
        {"count of double", [](YStream& s) { s << Zyn::DisplayCount << 1234.5678; }, "1,234.56"},
        {"count of float", [](YStream& s) { s << Zyn::DisplayCount << -1234.5f; }, "-1,234.5"},
        {"only the top modifier counts",
         [](YStream& s) { s << Zyn::DisplaySize << Zyn::DisplayCount << 2048u; }, "2,048"},
        {"a modifier applies once",
         [](YStream& s) { s << Zyn::DisplayCount << 1000u << " " << 1000u; }, "1,000 1000"},
        {"rendered text pads with the fill",
         [](YStream& s) { s << Zyn::Width(8) << Zyn::DisplaySize << 1536u; }, "  1.5 kB"},
        {"elapsed seconds of int", [](YStream& s) { s << Zyn::ElapsedTime << 90; },
         std::string(elapsed90)},
        {"elapsed seconds of unsigned long", [](YStream& s) { s << Zyn::ElapsedTime << 90ul; },
         std::string(elapsed90)},
        {"elapsed seconds of long long", [](YStream& s) { s << Zyn::ElapsedTime << 90ll; },
         std::string(elapsed90)},
        {"elapsed seconds of unsigned long long",
         [](YStream& s) { s << Zyn::ElapsedTime << 90ull; }, std::string(elapsed90)},
        {"elapsed seconds of float, truncated", [](YStream& s) { s << Zyn::ElapsedTime << 90.9f; },
         std::string(elapsed90)},
        {"unsigned int ignores elapsed time", [](YStream& s) { s << Zyn::ElapsedTime << 90u; },
         "90"},
        {"double ignores elapsed time", [](YStream& s) { s << Zyn::ElapsedTime << 90.0; }, "9e+01"},
        {"text consumes the modifier", [](YStream& s) { s << Zyn::DisplaySize << "n=" << 1024u; },
         "n=1024"},
        {"int error code stays a number", [](YStream& s) { s << Zyn::ErrorMessage << 58; }, "58"},
    });

    // The unsigned form looks up the message, unlike the int 58 in the table above.
    YStream message;
    message << Zyn::ErrorMessage << 58u;
    EXPECT_EQ(Text(message), Zyn::GetErrorMessage(58u));
    // Keeps the comparison before it from passing on two empty strings.
    EXPECT_FALSE(Text(message).empty());

    YStream unknown;
    unknown << Zyn::ErrorMessage << 48u;
    EXPECT_EQ(Text(unknown), "UNKNOWN");
}

// The range check comes before any output and before the modifier is consumed, so a caller that
// catches the error finds the stream as it was, with ElapsedTime still pending.
TEST(YStream, ElapsedTimeThatDoesNotFitRaisesAndWritesNothing)
{
    struct Failure
    {
        const char* name;
        std::function<void(YStream&)> write;
        const char* text;
    } failures[] = {
        {"unsigned long long above 32 bits", [](YStream& s) { s << 4294967296ull; },
         "positive overflow"},
        {"negative long long", [](YStream& s) { s << -1ll; }, "negative overflow"},
        {"long long above 32 bits", [](YStream& s) { s << 4294967296ll; }, "positive overflow"},
        {"negative float", [](YStream& s) { s << -2.0f; }, "negative overflow"},
        {"infinite float", [](YStream& s) { s << std::numeric_limits<float>::infinity(); },
         "positive overflow"},
        {"float NaN", [](YStream& s) { s << std::numeric_limits<float>::quiet_NaN(); },
         "not a number"},
    };
    for (const Failure& f : failures)
    {
        YStream stream;
        // The "x" has to come first: text written after ElapsedTime would consume it. It also
        // gives the failed insertion something to leave intact.
        stream << "x" << Zyn::ElapsedTime;
        try
        {
            f.write(stream);
            ADD_FAILURE() << f.name << ": no error";
        }
        catch (const Zyn::Exception::YError& e)
        {
            EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_UNEXPECTED_OS_ERROR) << f.name;
            // The summary must name the reason, which tells overflow, underflow and NaN apart
            // although the code is the same.
            EXPECT_NE(e.GetSummary().find(f.text), std::string::npos)
                << f.name << ": " << e.GetSummary();
        }
        EXPECT_EQ(Text(stream), "x") << f.name;
        // The modifier still waits for a value, so the next insertion would be rendered as elapsed
        // time.
        EXPECT_EQ(stream.ModifierCount(), 1) << f.name;
        EXPECT_EQ(stream.ModifierTop(), Zyn::ElapsedTime) << f.name;
    }

    YStream wide;
    // An unsigned long is not held to 32 bits: the 2^32 that raises as unsigned long long is
    // accepted here.
    wide << Zyn::ElapsedTime << 4294967296ul;
    EXPECT_EQ(Text(wide), Elapsed(4294967296ull));
    YStream limit;
    // 4294967295 is the largest unsigned long long that passes, one below the failing case.
    limit << Zyn::ElapsedTime << 4294967295ull;
    EXPECT_EQ(Text(limit), Elapsed(4294967295ull));
}

// The signal passes the accumulated text, not just what was added since the last flush. A receiver
// that wants single lines needs a Reset between them, or it gets "first" again along with
// "second".
TEST(YStream, EndLineFlushesTheWholeTextAndKeepsIt)
{
    YStream stream;
    std::vector<YString> flushed;
    auto connection =
        stream.FlushSignal.Connect([&flushed](YString text) { flushed.push_back(text); });

    // DisplaySize is consumed by the text "first", so nothing is pending when the line ends.
    stream << Zyn::DisplaySize << "first" << Zyn::EndLine;
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0], "first\n");
    EXPECT_EQ(Text(stream), "first\n");
    EXPECT_EQ(stream.ModifierCount(), 0);

    stream << "second" << Zyn::EndLine;
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_EQ(flushed[1], "first\nsecond\n");

    // Without this the third flush would carry the two earlier lines as well.
    stream.Reset();
    // Flush adds no newline, unlike EndLine.
    stream << "third" << Zyn::Flush;
    ASSERT_EQ(flushed.size(), 3u);
    EXPECT_EQ(flushed[2], "third");
}

TEST(YStream, FlushTargetSeesPendingModifiers)
{
    RecordingStream stream;
    // The hook finds DisplayCount on top, although no value has used it; the stack is emptied only
    // after the hook returns.
    stream << "a" << Zyn::DisplayCount << Zyn::Flush;
    ASSERT_EQ(stream.m_topAtFlush.size(), 1u);
    EXPECT_EQ(stream.m_topAtFlush[0], Zyn::DisplayCount);
    EXPECT_EQ(stream.ModifierCount(), 0);

    // EndLine ends the value before it flushes.
    stream << Zyn::DisplayCount << Zyn::EndLine;
    EXPECT_EQ(stream.m_countAtFlush.back(), 0);
    EXPECT_EQ(stream.m_flushedTexts.back(), "a\n");

    // CarriageReturn flushes with itself on top and then stays on the stack, so the flush target
    // can recognise it. The next value removes it.
    stream << Zyn::CarriageReturn;
    EXPECT_EQ(stream.m_topAtFlush.back(), Zyn::CarriageReturn);
    EXPECT_EQ(stream.ModifierTop(), Zyn::CarriageReturn);
    EXPECT_EQ(stream.ModifierCount(), 1);
    stream << "b";
    EXPECT_EQ(stream.ModifierCount(), 0);
    // Three flushes in all, from Flush, EndLine and CarriageReturn: writing "b" ends the pending
    // modifier without another one.
    EXPECT_EQ(stream.m_topAtFlush.size(), 3u);
}

TEST(YStream, ModifierStackPushPopAndEndOfValue)
{
    YStream stream;
    // Popping an empty stack is allowed and must not make the count negative.
    stream.ModifierPop();
    EXPECT_EQ(stream.ModifierCount(), 0);
    stream.ModifierPush(Zyn::DisplaySize);
    stream.ModifierPush(Zyn::EndLine); // pushing never flushes
    EXPECT_EQ(stream.ModifierCount(), 2);
    EXPECT_EQ(stream.ModifierTop(), Zyn::EndLine);
    stream.ModifierPop();
    EXPECT_EQ(stream.ModifierTop(), Zyn::DisplaySize);
    // Inserting 0 pushes nothing, since 0 is what ModifierTop returns for an empty stack.
    stream << static_cast<Zyn::Modifiers>(0);
    EXPECT_EQ(stream.ModifierCount(), 2);

    // A null text writes nothing but still ends the value.
    stream << Zyn::Hex(true) << static_cast<const char*>(nullptr);
    EXPECT_EQ(stream.ModifierCount(), 0);
    // Prints in decimal, which shows that the null text also dropped Hex.
    stream << 255u;
    EXPECT_EQ(Text(stream), "255");

    // A NUL character adds nothing to the text but ends the value: both DisplaySize and the '*'
    // fill are gone, so the "x" below is padded with blanks.
    stream << Zyn::DisplaySize << Zyn::Fill('*') << '\0';
    EXPECT_EQ(stream.ModifierCount(), 0);
    stream << Zyn::Width(3) << "x";
    EXPECT_EQ(Text(stream), "255  x");
}

// Reset clears the text alone. Whoever reuses a stream inherits its pending modifiers, Fixed,
// QuoteStrings and indentation.
TEST(YStream, ResetKeepsModifiersFixedAndIndentation)
{
    YStream stream;
    stream.QuoteStrings = true;
    stream << Zyn::Fixed << Zyn::DisplayCount << Zyn::Hex(true);
    // Kept in a variable because the indentation lasts only as long as this object.
    auto indentation = stream.AddIndentation(1);
    stream.Reset();
    // The single blank is the indentation, added by the conversion to an otherwise empty text.
    EXPECT_EQ(Text(stream), " ");
    EXPECT_EQ(stream.ModifierTop(), Zyn::DisplayCount);
    // Uses the DisplayCount pushed before Reset. The next line shows that Fixed survived (1.26
    // gives "1.3") and so did quoting.
    stream << 1000u;
    stream << " " << 1.26 << " " << YString("q");
    EXPECT_EQ(Text(stream), " 1,000 1.3 'q'");
}

TEST(YStream, QuoteStringsQuotesOnlyTextObjects)
{
    YStream stream;
    stream.QuoteStrings = true;
    // Literals stay bare, while YString and YPath values are quoted. A quote is added at an end
    // only where there is none: 'c' is left alone, and d' gets just the opening one. Empty text
    // becomes two quotes. The path loses its trailing slash before quoting.
    stream << YString("a") << " "
           << "b"
           << " " << YString("'c'") << " " << YString("d'") << " " << YString("") << " "
           << Zyn::File::YPath(YString("/tmp/x/"));
    EXPECT_EQ(Text(stream), "'a' b 'c' 'd' '' '/tmp/x'");

    YStream plain;
    plain << YString("a") << " " << Zyn::File::YPath(YString("/tmp/x"));
    EXPECT_EQ(Text(plain), "a /tmp/x");
}

// Elements are quoted whether or not QuoteStrings is set, so both passes expect the same text.
// Blanks stand between elements only, and an empty container writes nothing.
TEST(YStream, ContainersQuoteEveryElementAndKeepTheModifiers)
{
    const std::vector<YString> texts = {"a", "b"};
    for (bool quote : {false, true})
    {
        YStream stream;
        stream.QuoteStrings = quote;
        // The set sorts its elements, so "y" is written before "z".
        stream << Zyn::DisplaySize << texts << " " << std::vector<YString>()
               << std::set<YString>{"z", "y"};
        EXPECT_EQ(Text(stream), "'a' 'b' 'y' 'z'");

        YStream sized;
        // DisplaySize outlives both containers and is used by 2048u, giving "2 kB"; a single
        // YString in their place would have consumed it.
        sized << Zyn::DisplaySize << texts << Zyn::Hex(true) << std::set<YString>{"q"} << 2048u;
        EXPECT_EQ(Text(sized), "'a' 'b''q'2 kB");
    }
}

TEST(YStream, IndentationPrefixesOnlyTheFirstLine)
{
    YStream stream;
    // Written before the indentation is requested, yet prefixed below: the stored text never
    // changes, only its conversion does.
    stream << "one\ntwo";
    {
        Zyn::Util::YScope scope = stream.AddIndentation(2);
        EXPECT_EQ(Text(stream), "  one\ntwo");

        YStream outer;
        // Inserting a stream inserts its converted text, so the two blanks land after the "[".
        outer << "[" << stream << "]";
        EXPECT_EQ(Text(outer), "[  one\ntwo]");
    }
    // The end of the scope takes the indentation back.
    EXPECT_EQ(Text(stream), "one\ntwo");
}

TEST(YStream, FrameworkTypesUseTheirTextForms)
{
    YStream precise;
    // Padding covers the value with its prefix: "0xff" has four characters, so width 6 adds two
    // '*'. The 7 after it gets neither width nor fill.
    precise << Zyn::Time::YPrecise(0) << " " << Zyn::Time::YPrecise(255) << " " << Zyn::Fill('*')
            << Zyn::Width(6) << Zyn::Time::YPrecise(255) << " " << 7;
    EXPECT_EQ(Text(precise), "0x0 0xff **0xff 7");

    // 3725 seconds are 1 hour, 2 minutes and 5 seconds.
    const Zyn::Time::YDuration duration(Zyn::Time::PRECISION_SECOND, 3725);
    YStream durations;
    durations << duration;
    EXPECT_EQ(Text(durations),
              Zyn::Time::GetElapsedTimeDisplayString(duration, false, 0xFFFFFFFFu, false));
    // Guards against both sides of the comparison above being empty or lacking the unit.
    EXPECT_NE(Text(durations).find("hour"), std::string::npos);

    const Zyn::Time::YUtc utc(1700000000);
    YStream times;
    times << utc;
    EXPECT_EQ(Text(times), Zyn::Time::GetDateTimeString(utc, true, true));

    YStream types;
    types << typeid(Zyn::Memory::YHeap<char>) << " " << typeid(YStream);
    EXPECT_EQ(Text(types), "Zyn::Memory::YHeap<char, Zyn::YStream");

    Zyn::Memory::YHeap<unsigned char> buffer(2);
    const unsigned char bytes[] = {0x01, 0xAB};
    buffer.Copy(0, bytes, 2);
    YStream buffers;
    // A buffer is written with one prefix and two lowercase digits per byte, so 0x01 keeps its
    // leading zero.
    buffers << buffer;
    EXPECT_EQ(Text(buffers), "0x01ab");

    // Given in uppercase to show that the output is always lowercase.
    const Zyn::Type::YUuid uuid(YString("00112233-4455-6677-8899-AABBCCDDEEFF"));
    YStream uuids;
    uuids << uuid;
    EXPECT_EQ(Text(uuids), "00112233-4455-6677-8899-aabbccddeeff");

    const Zyn::Exception::YError error = Zyn::Exception::MakeYError(
        Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, Zyn::ZYNERR_INVALID_PARAM, 1, "f", "g", "info");
    YStream errors;
    // Quoting is switched on to show that an error's summary is not treated as a text object.
    errors.QuoteStrings = true;
    errors << error;
    EXPECT_EQ(Text(errors), error.GetSummary());
}

TEST(YStream, MatchDescriptorsUseTheirLogForm)
{
    YStream stream;
    // The descriptor's log form stays unquoted too, including the pattern inside it.
    stream.QuoteStrings = true;
    stream << Zyn::Match::Descriptor(Zyn::Match::MATCH_GLOB, "*.log", false);
    EXPECT_EQ(Text(stream), "Match:Glob (*.log) 0");
}
