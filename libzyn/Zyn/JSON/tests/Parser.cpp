/*
 * Pins down the JSON reader and writer: accepted documents are parsed and written back, malformed
 * ones are checked by error code, and escaped text is parsed again to compare bytes. Most reader
 * tests go through ParseError, which gives 0 for a successful parse, or through Compact, which
 * gives the text written back. Later tests call the cursor functions directly; these take the
 * address of a pointer into the text and move it past what they read. The cancellation test
 * attaches a thread object and has to detach it before it ends.
 */
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/Writer.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YCancellationScope.h"
#include "Zyn/Thread/YMainThread.h"

#include "ZynTest/ExpectYError.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Zyn::YString;
using Zyn::JSON::YValue;
typedef boost::shared_ptr<YValue> ValuePtr;

using ZynTest::CatchYError;

unsigned int ParseError(const std::string& text)
{
    return CatchYError([&] { Zyn::JSON::Parse(text.c_str()); }).code;
}

// Does not catch what Parse raises, so it suits only texts that are expected to parse.
std::string Compact(const std::string& text)
{
    return Zyn::JSON::Parse(text.c_str())->Stringify(false);
}

// Besides numbers, the table fixes these rules: literals are read in any letter case and written
// in lower case, the last of two equal member names wins, members are written in key order, and a
// raw tab inside a string is accepted but written as an escape.
TEST(JSONParser, AcceptsDocumentsAndWritesThemBackInItsDialect)
{
    struct Case
    {
        const char* input;
        const char* written;
    };
    // Numbers are held as unsigned 64-bit values. Plain digits wrap at 2^64, so -1 becomes
    // 18446744073709551615 and 18446744073709551616 becomes 0. A number with an exponent does not
    // wrap: 1e19 still fits, 1e20 gives 0. The fraction is dropped before the exponent is applied,
    // so 1.5e1 is 10 and not 15, while 25e-1 is 2.5 cut to 2. 1.99999999999999999 gives 2 because
    // the nearest double is exactly 2.
    const Case cases[] = {
        {"{}", "{}"},
        {"{ }", "{}"},
        {"[]", "[]"},
        {"[ ]", "[]"},
        {" \t\r\n[1 , 2]\n", "[1,2]"},
        {"TRUE", "true"},
        {"False", "false"},
        {"nULL", "null"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
        {"-0", "0"},
        {"-1", "18446744073709551615"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "0"},
        {"1.9", "1"},
        {"1.99999999999999999", "2"},
        {"1E+3", "1000"},
        {"25e-1", "2"},
        {"1.5e1", "10"},
        {"1e19", "10000000000000000000"},
        {"1e20", "0"},
        {"7e-20", "0"},
        {"1e999999999999", "0"},
        {"0e5", "0"},
        {"[0,-0.5,10]", "[0,0,10]"},
        {"\"a\\u00e9\"", "\"a\\u00E9\""},
        {"\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00\""},
        // Read as a NUL (see below); the writer ends a text at its first NUL.
        {"\"\\u0000x\"", "\"\""},
        {"\"a\tb\"", "\"a\\tb\""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""},
        {"{\"k\\u00e9y\":[true,{\"x\":null}]}", "{\"k\\u00E9y\":[true,{\"x\":null}]}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Compact(c.input), c.written);
    }
}

TEST(JSONParser, StringEscapesDecodeToUtf8Bytes)
{
    struct Case
    {
        const char* body;
        std::string bytes;
    };
    const Case cases[] = {
        {"a\\u00e9", "a\xC3\xA9"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\\u0000x", std::string("\0x", 2)},
        {"\\u07FF\\u0800\\uFFFF", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"a\tb", "a\tb"},
        {"\x7F", "\x7F"},
        // A lone \uDC80-\uDCFF is one byte that is not UTF-8, alone or beside
        // characters, surrogate pairs and other such bytes.
        {"\\uDC80", "\x80"},
        {"\\udcff", "\xFF"},
        {"a\\uDCC3\\uDCA9", "a\xC3\xA9"},
        {"\\ud83d\\ude00\\udcf0\\u00e9", "\xF0\x9F\x98\x80\xF0\xC3\xA9"},
        {"\\ud83d\\udc80", "\xF0\x9F\x92\x80"},
        // Escapes after and between long runs of plain characters.
        {"/home/user/documents/projects/\\\"12\\\"/", "/home/user/documents/projects/\"12\"/"},
        {"abcdefghijklmnopqrstuvwxyz\\n", "abcdefghijklmnopqrstuvwxyz\n"},
        {"\\/abcdefghijklmnopqrstuvwxyz\\\\", "/abcdefghijklmnopqrstuvwxyz\\"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        const std::string doc = std::string("\"") + c.body + "\"";
        EXPECT_EQ(static_cast<const std::string&>(Zyn::JSON::Parse(doc.c_str())->AsString()),
                  c.bytes);
        // Member names are read the same way.
        const std::string object = "{" + doc + ":1}";
        const ValuePtr parsed = Zyn::JSON::Parse(object.c_str());
        // Guards the access to the first member below, which needs a member to exist.
        ASSERT_EQ(parsed->AsObject().Size(), 1u);
        EXPECT_EQ(static_cast<const std::string&>(parsed->AsObject().GetMembers().begin()->first),
                  c.bytes);
    }
}

TEST(JSONParser, ArraysOfAnyLengthAndNestingKeepTheirElementsInOrder)
{
    // Long enough that the parser's element stack outgrows what a thread
    // keeps between parses; nested arrays share the stack with their parent.
    for (const unsigned int length : {0u, 1u, 5000u, 40000u})
    {
        SCOPED_TRACE(length);
        std::string text = "[";
        // Element i is [i,[i+1]], for example [2,[3]], so an element that is lost or moved, or
        // that lands in the wrong array, shows up as a wrong number or size.
        for (unsigned int i = 0; i < length; ++i)
            text += (i ? ",[" : "[") + std::to_string(i) + ",[" + std::to_string(i + 1) + "]]";
        text += "]";
        // The second round parses with whatever the first one left in the thread's element stack.
        for (int round = 0; round < 2; ++round)
        {
            const ValuePtr parsed = Zyn::JSON::Parse(text.c_str());
            // Refers into the parsed value, so parsed has to outlive these checks.
            const Zyn::JSON::YArray& elements = parsed->AsArray();
            ASSERT_EQ(elements.size(), length);
            for (unsigned int i = 0; i < length; ++i)
            {
                const Zyn::JSON::YArray& pair = elements[i]->AsArray();
                ASSERT_EQ(pair.size(), 2u);
                ASSERT_EQ(pair[0]->AsNumber(), i);
                ASSERT_EQ(pair[1]->AsArray().at(0)->AsNumber(), i + 1);
            }
        }
    }
}

TEST(JSONParser, MalformedTextFailsWithDecodeCode)
{
    // Some of these are close to accepted texts. Raw bytes above 0x7F and a raw line feed are
    // refused inside strings, though a raw tab is not. Form feed, vertical tab and a byte order
    // mark do not count as white space. The form feed literal is split from the "1" after it
    // because a hex escape would take that digit as its own; the two pieces join into one input.
    const char* const inputs[] = {
        "",
        "   ",
        "\t\n",
        "truex",
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{a:1}",
        "0123",
        "1.",
        "1e",
        "1e+",
        "-",
        "+1",
        ".5",
        "[",
        "[1",
        "[1,",
        "{",
        "{\"a\"",
        "{\"a\":",
        "{\"a\":1",
        "{\"a\" 1}",
        "{\"a\":1 \"b\":2}",
        "[1 2]",
        "nul",
        "tru",
        "\"abc",
        "\"\\q\"",
        "\"\\u12\"",
        "\"\\u12G4\"",
        "\"\\ud83d\"",
        "\"\\ude00\"",
        "\"\\ud83dx\"",
        "\"\\ud83d\\u0041\"",
        // Lone low surrogates outside \uDC80-\uDCFF and high surrogates without
        // their low half.
        "\"\\udc00\"",
        "\"\\uDC7F\"",
        "\"\\uDD00\"",
        "\"\\uDFFF\"",
        "\"\\uD800\"",
        "\"\\uDBFF\\uDBFF\\uDC80\"",
        "\"\\uD83D\\uDC80x\\uDC7F\"",
        "\"a\\uD83D\\\\uDC80\"",
        "\"a\nb\"",
        "\"\xC3\xA9\"",
        "\"\x01\"",
        "\"\\",
        "\"\\u",
        "1 2",
        "{}}",
        "]",
        "}",
        ":",
        "\x0c"
        "1",
        "1\x0b",
        "[-]",
        "[1.e3]",
        "{\"a\":-}",
        "\xEF\xBB\xBF{}",
    };
    for (const char* input : inputs)
    {
        SCOPED_TRACE(input);
        EXPECT_EQ(ParseError(input), Zyn::ZYNERR_JSON_DECODE_FAILURE);
    }
}

TEST(JSONParser, EveryTruncationOfADocumentFails)
{
    // The outermost value is an object, so each shorter prefix lacks at least its closing brace. A
    // bare number would not do: 12 cut to 1 is still a document.
    const std::string doc = "{\"a\":[1,22,-3.5e1,true,false,null,\"s\\u00e9\\ud83d\\ude00\\n\"],"
                            "\"b\":{\"c\":{}},\"d\":[[]],\"e\":\"\"}";
    // Shows that the whole text is accepted, so the failures below come from the cut alone.
    ASSERT_EQ(ParseError(doc), 0u);
    for (std::size_t n = 0; n < doc.size(); ++n)
    {
        SCOPED_TRACE(n);
        EXPECT_EQ(ParseError(doc.substr(0, n)), Zyn::ZYNERR_JSON_DECODE_FAILURE);
    }
}

TEST(JSONParser, NestingIsBoundedInsteadOfExhaustingTheStack)
{
    const unsigned int limit = Zyn::JSON::MaxParseDepth;
    auto nested = [](unsigned int depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // The limit is inclusive: exactly MaxParseDepth open arrays parse, and one more is refused
    // with the ordinary decode code.
    EXPECT_EQ(ParseError(nested(limit, '[', ']')), 0u);
    EXPECT_EQ(ParseError(nested(limit + 1, '[', ']')), Zyn::ZYNERR_JSON_DECODE_FAILURE);
    EXPECT_EQ(ParseError(nested(100000, '[', ']')), Zyn::ZYNERR_JSON_DECODE_FAILURE);
    EXPECT_EQ(ParseError(std::string(100000, '[')), Zyn::ZYNERR_JSON_DECODE_FAILURE);

    std::string objects;
    for (unsigned int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_EQ(ParseError(objects + "1" + std::string(100000, '}')),
              Zyn::ZYNERR_JSON_DECODE_FAILURE);

    // Objects open at even levels and arrays at odd ones, so this shows that a mix of both may
    // reach the full limit.
    std::string deepest;
    for (unsigned int i = 0; i < limit; ++i)
        deepest += i % 2 ? "[" : "{\"k\":";
    deepest += "0";
    // Closes in reverse order. The test comes before the decrement, so i runs from limit - 1 down
    // to 0 without the unsigned counter wrapping inside the body.
    for (unsigned int i = limit; i-- > 0;)
        deepest += i % 2 ? "]" : "}";
    ValuePtr value = Zyn::JSON::Parse(deepest.c_str());
    // The writer has to manage the deepest value the parser accepts.
    EXPECT_EQ(value->Stringify(false), deepest);
}

TEST(JSONParser, HostileInputNeverCrashes)
{
    // Random bytes and mutations of a valid document: the parser must either
    // accept or fail with 164, and whatever it accepts must write back as
    // text that it accepts again.
    const std::string seed =
        "{\"a\":[1,2,{\"b\":\"x\\u00e9\\ud83d\\ude00\"}],\"c\":true,\"d\":null,\"e\":-1.5e3}";
    const char alphabet[] = "{}[],:\"\\u0123456789abcdefEe.+-tfn \t\r\n\x01\x7f\xc3\xa9";
    // A fixed start makes each run use the same documents. It must not be zero, since the shifts
    // and exclusive ors below would then give zero forever.
    unsigned long long state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 20000; ++round)
    {
        std::string doc = seed;
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e)
        {
            // May equal the size, which is a valid place to insert (appending); the erase and
            // replace cases check for it and then leave the text as it is.
            const std::size_t at = next() % (doc.size() + 1);
            // The array's size includes the terminating NUL, which is left out of the choice.
            const char c = alphabet[next() % (sizeof alphabet - 1)];
            switch (next() % 3)
            {
            case 0:
                doc.insert(at, 1, c);
                break;
            case 1:
                if (at < doc.size())
                    doc.erase(at, 1);
                break;
            default:
                if (at < doc.size())
                    doc[at] = c;
                break;
            }
        }
        try
        {
            ValuePtr value = Zyn::JSON::Parse(doc.c_str());
            const std::string written = value->Stringify(false);
            EXPECT_EQ(Compact(written), written) << doc;
        }
        catch (const Zyn::Exception::YError& e)
        {
            ASSERT_EQ(e.GetCcode(), Zyn::ZYNERR_JSON_DECODE_FAILURE) << doc;
        }
    }
}

TEST(JSONParser, CancelledThreadGetsOperatorCancel)
{
    Zyn::Thread::YMainThread thread;
    Zyn::Thread::Attach(&thread);
    {
        // The cancellation belongs to this scope: once the block ends, the same thread parses
        // normally again.
        Zyn::Thread::YCancellationScope scope;
        EXPECT_EQ(ParseError("[1,[2]]"), 0u);
        scope.GetRunnable().Cancel();
        EXPECT_EQ(ParseError("[1,[2]]"), Zyn::ZYNERR_OPERATOR_CANCEL);
        EXPECT_EQ(ParseError(""), Zyn::ZYNERR_OPERATOR_CANCEL); // before any character is read
        const char* text = "[1]";
        EXPECT_EQ(CatchYError([&] { YValue::Parse(&text); }).code, Zyn::ZYNERR_OPERATOR_CANCEL);
    }
    EXPECT_EQ(ParseError("[1,[2]]"), 0u);
    // The thread object is local, so it is detached before it is destroyed.
    Zyn::Thread::Detach();
}

TEST(JSONParser, ValueParseStopsJustAfterTheValue)
{
    const char* text = "[1,2] tail";
    const char* cursor = text;
    ValuePtr value = YValue::Parse(&cursor);
    EXPECT_EQ(value->AsArray().size(), 2u);
    EXPECT_STREQ(cursor, " tail");

    // As a whole document this text is refused; here the literal is read and the rest is left to
    // the caller.
    const char* literal = "truex";
    cursor = literal;
    EXPECT_TRUE(YValue::Parse(&cursor)->AsBool());
    EXPECT_STREQ(cursor, "x");
}

TEST(JSONParser, LexerFunctionsAdvanceTheCursor)
{
    const char* text = " \t\r\n x";
    const char* cursor = text;
    // The result tells whether any text is left after the white space, not whether some was
    // skipped.
    EXPECT_TRUE(Zyn::JSON::SkipWhitespace(&cursor));
    EXPECT_STREQ(cursor, "x");
    const char* blank = "  ";
    cursor = blank;
    EXPECT_FALSE(Zyn::JSON::SkipWhitespace(&cursor));

    // This is 2^64 + 1, so the result wraps to 1, yet the cursor still passes all the digits.
    const char* number = "18446744073709551617,";
    cursor = number;
    EXPECT_EQ(Zyn::JSON::ParseInt(&cursor), 1u);
    EXPECT_STREQ(cursor, ",");

    // The digits are read as those that follow a decimal point, hence 25 is 0.25.
    const char* fraction = "25x";
    cursor = fraction;
    EXPECT_DOUBLE_EQ(Zyn::JSON::ParseDecimal(&cursor), 0.25);
    EXPECT_STREQ(cursor, "x");

    // Starts with old content to show that the read text replaces it and is not appended.
    YString out("old");
    // The text starts just after the opening quote, and the cursor ends just after the closing
    // one.
    const char* body = "ab\\\"c\" rest";
    cursor = body;
    EXPECT_TRUE(Zyn::JSON::ExtractString(&cursor, out));
    EXPECT_EQ(out, YString("ab\"c"));
    EXPECT_STREQ(cursor, " rest");
    const char* bad = "ab\\q\"";
    cursor = bad;
    EXPECT_FALSE(Zyn::JSON::ExtractString(&cursor, out));
}

TEST(JSONWriter, EscapesStringsIntoPureAscii)
{
    struct Case
    {
        std::string text;
        const char* written;
    };
    const Case cases[] = {
        {"a\"b\\c/d", "\"a\\\"b\\\\c\\/d\""},
        {"\x01", "\"\\u0001\""},
        {"\x0b", "\"\\u000B\""},
        {"\x1f", "\"\\u001F\""},
        {"\x7f", "\"\x7f\""},
        {"\xC3\xA9", "\"\\u00E9\""},
        {"\xE2\x82\xAC", "\"\\u20AC\""},
        {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},
        {"\xF4\x8F\xBF\xBF", "\"\\uDBFF\\uDFFF\""},
        {"ab\0cd", "\"ab\""},
        // Not UTF-8: stray continuation, cut sequence, overlong form, encoded
        // surrogate, above U+10FFFF, five-byte lead. Each byte is written alone
        // as 0xDC00 plus the byte.
        {"\x80", "\"\\uDC80\""},
        {"\xFF", "\"\\uDCFF\""},
        {"\xC3", "\"\\uDCC3\""},
        {"\xC3x", "\"\\uDCC3x\""},
        {"\xC0\xAF", "\"\\uDCC0\\uDCAF\""},
        {"\xED\xA0\x80", "\"\\uDCED\\uDCA0\\uDC80\""},
        {"\xF4\x90\x80\x80", "\"\\uDCF4\\uDC90\\uDC80\\uDC80\""},
        {"\xF8\x88\x80\x80\x80", "\"\\uDCF8\\uDC88\\uDC80\\uDC80\\uDC80\""},
        {"\xE2\x82\xF0\x9F\x98\x80", "\"\\uDCE2\\uDC82\\uD83D\\uDE00\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.written);
        const YString written = YValue::StringifyString(YString(c.text.data(), c.text.size()));
        EXPECT_EQ(static_cast<const std::string&>(written), c.written);
        // The output parses back to the same bytes (up to the first NUL).
        EXPECT_EQ(static_cast<const std::string&>(Zyn::JSON::Parse(written.c_str())->AsString()),
                  std::string(c.text.c_str()));
    }
}

TEST(JSONWriter, WorkedExampleCompactAndIndented)
{
    Zyn::JSON::YObject inner;
    inner.Set<bool>("ok", true);
    Zyn::JSON::YArray list;
    list.push_back(YValue::Create<YString>("x"));
    list.push_back(YValue::Create<Zyn::JSON::YObject>(inner));
    Zyn::JSON::YObject top;
    top.Set<YString>("path", "a/b");
    top.Set<unsigned int>("count", 3);
    top.Set<Zyn::JSON::YObject>("opts", Zyn::JSON::YObject());
    top.Set<Zyn::JSON::YArray>("list", list);

    EXPECT_EQ(
        top.AsString(false),
        YString("{\"count\":3,\"list\":[\"x\",{\"ok\":true}],\"opts\":{},\"path\":\"a\\/b\"}"));
    EXPECT_EQ(static_cast<YString>(top), top.AsString(false));
    // Only object members are indented. Array elements start at the left edge, and an object
    // inside an array is laid out as if it were outermost. An empty object keeps an empty line
    // between its braces.
    const char* expected = "{\n"
                           "\t\"count\":3,\n"
                           "\t\"list\":[\n"
                           "\"x\",\n"
                           "{\n"
                           "\t\"ok\":true\n"
                           "}\n"
                           "],\n"
                           "\t\"opts\":{\n"
                           "\n"
                           "\t},\n"
                           "\t\"path\":\"a\\/b\"\n"
                           "}";
    EXPECT_EQ(static_cast<const std::string&>(top.AsString(true)), expected);
    // The indented form is JSON too and reads back to the same value.
    EXPECT_EQ(Compact(expected), top.AsString(false));
}

TEST(JSONWriter, IndentedFormsOfSmallValues)
{
    YString out;
    // The last argument is the nesting level: at level 1 the closing brace gets one tab, at level
    // 0 none.
    YValue::PrettifyObjectHelper(*YValue::Create<Zyn::JSON::YObject>(Zyn::JSON::YObject()), out, 1);
    EXPECT_EQ(out, YString("{\n\n\t}"));
    out.clear();
    YValue::PrettifyObjectHelper(*YValue::Create<Zyn::JSON::YObject>(Zyn::JSON::YObject()), out, 0);
    EXPECT_EQ(out, YString("{\n\n}"));
    EXPECT_EQ(YValue::Create<Zyn::JSON::YArray>(Zyn::JSON::YArray())->Stringify(true),
              YString("[\n]"));
    // An array directly inside another is written compactly, unlike an object in the same place.
    EXPECT_EQ(Zyn::JSON::Parse("[[1,2],3]")->Stringify(true), YString("[\n[1,2],\n3\n]"));
    EXPECT_EQ(Zyn::JSON::Parse("\"x\"")->Stringify(true), YString("\"x\""));
    // A null pointer gives an empty text, not the word null.
    EXPECT_EQ(Zyn::JSON::Stringify(nullptr), YString());
    EXPECT_EQ(Zyn::JSON::Stringify(Zyn::JSON::Parse("18446744073709551615").get()),
              YString("18446744073709551615"));
}

} // namespace
