/*
 * Tests a single JSON value: its type and payload, its conversions to C++ types, its caching of
 * converted results, and its lifetime. Values come from the parser or from the factory functions.
 * A typed read with Get converts on first use and keeps the result in the value, while Convert
 * returns a fresh one. Types outside JSON travel as strings, so converting to them starts from
 * text. The last test follows a global count of live values to show that copies, moves and failed
 * parses leave none behind.
 */
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Stats/Stats.h"

#include "ZynTest/ExpectYError.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{

using Zyn::YString;
using Zyn::JSON::YValue;
typedef boost::shared_ptr<YValue> ValuePtr;

using ZynTest::CatchYError;
using ZynTest::CaughtError;

ValuePtr Parsed(const char* text)
{
    return Zyn::JSON::Parse(text);
}

TEST(JSONValue, TypesAndAccessors)
{
    YValue null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.GetType(), Zyn::JSON::Null);
    CaughtError f = CatchYError([&] { null.AsString(); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_INVALID_PARAM);
    // Searching backwards from position 0 tests for a prefix, so the rest of the message is left
    // open.
    EXPECT_EQ(f.info.rfind("Unable to cast ", 0), 0u) << f.info;

    const YValue s = YValue::FromString("text");
    const YValue b = YValue::FromBool(true);
    // The largest 64-bit unsigned value, which a detour through a double would not preserve.
    const YValue n = YValue::FromNumber(18446744073709551615ull);
    const YValue a = YValue::FromArray(Zyn::JSON::YArray{YValue::Create<YString>("x")});
    Zyn::JSON::YObject o;
    o.Set<bool>("k", false);
    const YValue obj = YValue::FromObject(o);
    EXPECT_TRUE(s.IsString() && b.IsBool() && n.IsNumber() && a.IsArray() && obj.IsObject());
    EXPECT_EQ(s.AsString(), YString("text"));
    EXPECT_TRUE(b.AsBool());
    EXPECT_EQ(n.AsNumber(), 18446744073709551615ull);
    EXPECT_EQ(a.AsArray().size(), 1u);
    EXPECT_FALSE(obj.AsObject().Get<bool>("k", 15));
    // The accessors check the payload, not the type code.
    EXPECT_EQ(CatchYError([&] { s.AsNumber(); }).code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(CatchYError([&] { n.AsObject(); }).code, Zyn::ZYNERR_INVALID_PARAM);
}

TEST(JSONValue, MovedFromValueKeepsItsTypeButLosesThePayload)
{
    // The type code and the payload are separate: after the move the source still calls itself a
    // string, but asking for the string raises. A check with IsString alone does not prove that
    // AsString will succeed.
    YValue source = YValue::FromString("abc");
    YValue target(std::move(source));
    EXPECT_EQ(target.AsString(), YString("abc"));
    EXPECT_TRUE(source.IsString());
    EXPECT_EQ(CatchYError([&] { source.AsString(); }).code, Zyn::ZYNERR_INVALID_PARAM);
    // The writer reaches the payload through the accessors too.
    EXPECT_EQ(CatchYError([&] { source.Stringify(false); }).code, Zyn::ZYNERR_INVALID_PARAM);
}

TEST(JSONValue, ConvertToBool)
{
    struct Case
    {
        const char* json;
        unsigned int code; // 0: converts
        bool expected;
    };
    // Text is trimmed and compared without regard to case, and numeric text counts as true unless
    // zero, as "10" does. Empty text fails like null and the containers do, but text of blanks
    // alone fails with the code that unknown words give.
    const Case cases[] = {
        {"false", 0, false},   {"true", 0, true},         {"0", 0, false},
        {"2", 0, true},        {"\" Yes \"", 0, true},    {"\"0\"", 0, false},
        {"\"TRUE\"", 0, true}, {"\"No\"", 0, false},      {"\"10\"", 0, true},
        {"\"\"", 164, false},  {"\"maybe\"", 126, false}, {"\"   \"", 126, false},
        {"null", 164, false},  {"[]", 164, false},        {"{}", 164, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        const ValuePtr value = Parsed(c.json);
        // Starts as the opposite of the expected value, so a conversion that returned without
        // giving a result could not pass.
        bool result = !c.expected;
        const CaughtError f = CatchYError([&] { result = value->Convert<bool>(); });
        EXPECT_EQ(f.code, c.code);
        if (c.code == 0)
        {
            EXPECT_EQ(result, c.expected);
        }
        if (c.code == 164)
        {
            EXPECT_EQ(f.info, "Unable to convert bool");
        }
    }
}

TEST(JSONValue, ConvertToIntegers)
{
    EXPECT_EQ(Parsed("true")->Convert<unsigned int>(), 1u);
    // The largest value that fits in 32 bits; 4294967296 below is one more and must raise instead
    // of wrapping to 0.
    EXPECT_EQ(Parsed("4294967295")->Convert<unsigned int>(), 4294967295u);
    EXPECT_EQ(Parsed("\" 42 \"")->Convert<unsigned int>(), 42u);
    // Text may carry a hexadecimal prefix: "0x10" gives 16.
    EXPECT_EQ(Parsed("\"0x10\"")->Convert<unsigned long long>(), 16u);
    EXPECT_EQ(Parsed("false")->Convert<unsigned long long>(), 0u);
    EXPECT_EQ(Parsed("18446744073709551615")->Convert<unsigned long long>(),
              18446744073709551615ull);
    // A number that does not fit is a framework error, not a boost exception.
    EXPECT_EQ(CatchYError([] { Parsed("4294967296")->Convert<unsigned int>(); }).code,
              Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
    EXPECT_EQ(CatchYError([] { Parsed("\"abc\"")->Convert<unsigned int>(); }).code,
              Zyn::ZYNERR_PARSE_FAILURE);
    CaughtError f = CatchYError([] { Parsed("null")->Convert<unsigned int>(); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_JSON_DECODE_FAILURE);
    EXPECT_EQ(f.info, "Unable to convert uint32_t");
    f = CatchYError([] { Parsed("[]")->Convert<unsigned long long>(); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_JSON_DECODE_FAILURE);
    EXPECT_EQ(f.info, "Unable to convert uint64_t");
}

TEST(JSONValue, ConvertOtherTypesThroughText)
{
    EXPECT_EQ(Parsed("\"-12\"")->Convert<int>(), -12);
    EXPECT_DOUBLE_EQ(Parsed("\"2.5\"")->Convert<double>(), 2.5);
    EXPECT_EQ(CatchYError([] { Parsed("\"x1\"")->Convert<int>(); }).code,
              Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
    // The number 7 would fit an int, but int is converted from a string payload, which a JSON
    // number does not have. Unsigned int and unsigned long long accept numbers, as tested above.
    const CaughtError f = CatchYError([] { Parsed("7")->Convert<int>(); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_JSON_DECODE_FAILURE);
    EXPECT_EQ(f.info, "Unable to convert json type to string");
}

TEST(JSONValue, GetCachesTheFirstConversion)
{
    const ValuePtr value = Parsed("\"yes\"");
    const bool& first = value->Get<bool>();
    const bool& second = value->Get<bool>();
    EXPECT_TRUE(first);
    // Callers get a reference to the cached result, so both reads give one address.
    EXPECT_EQ(&first, &second);
    // The cache holds one type: after the read as bool, a read as another converted type raises
    // and does not replace the result, which would leave earlier references dangling.
    EXPECT_EQ(CatchYError([&] { value->Get<unsigned int>(); }).code, Zyn::ZYNERR_INVALID_PARAM);

    // A failed conversion leaves the cache empty.
    const ValuePtr text = Parsed("\"abc\"");
    EXPECT_EQ(CatchYError([&] { text->Get<unsigned int>(); }).code, Zyn::ZYNERR_PARSE_FAILURE);
    EXPECT_EQ(text->Get<YString>(), YString("abc"));
}

TEST(JSONValue, CreateMakesStringsForNonJSONTypes)
{
    // An int becomes the quoted text "42", while an unsigned int below stays a bare number. The
    // C++ type, not the value, picks the form on the wire.
    const ValuePtr fromInt = YValue::Create<int>(42);
    EXPECT_TRUE(fromInt->IsString());
    EXPECT_EQ(fromInt->Stringify(false), YValue::Create<YString>("42")->Stringify(false));
    EXPECT_EQ(fromInt->Stringify(false), YString("\"42\""));
    EXPECT_EQ(YValue::Create<long long>(-5)->Stringify(false), YString("\"-5\""));
    EXPECT_EQ(YValue::Create<unsigned int>(42)->Stringify(false), YString("42"));
    EXPECT_EQ(YValue::Create<unsigned long long>(7)->Stringify(false), YString("7"));
    EXPECT_EQ(YValue::Create<bool>(false)->Stringify(false), YString("false"));
    const ValuePtr created = YValue::Create<YString>("abc");
    // Sharing from the value itself works because Create hands it out already owned by a shared
    // pointer.
    EXPECT_EQ(created->shared_from_this(), created);
}

TEST(JSONValue, CopyIsShallowAndStartsWithAnEmptyCache)
{
    const ValuePtr array = Parsed("[\"1\",{\"a\":2}]");
    const ValuePtr number = Parsed("\"1\"");
    // Fills the source's cache with an unsigned int first. Had the copy taken it over, its read as
    // bool would raise.
    EXPECT_EQ(number->Get<unsigned int>(), 1u);
    const YValue numberCopy(*number);
    EXPECT_EQ(numberCopy.Get<bool>(), true); // a filled source cache is not copied

    const YValue copy(*array);
    ASSERT_EQ(copy.AsArray().size(), 2u);
    // Equal pointers show that only the array was copied and the elements are shared, so a change
    // made to an element is seen from both.
    EXPECT_EQ(copy.AsArray()[0], array->AsArray()[0]);
    EXPECT_EQ(copy.AsArray()[1], array->AsArray()[1]);
}

TEST(JSONValue, LiveValueCountFollowsConstructionAndDestruction)
{
    Zyn::Stats::YStatCounter& live = Zyn::Stats::Get(Zyn::Stats::json_current);
    // The counter is global and may not start at zero, so each check is relative to this reading.
    const unsigned long long before = live.Get();
    {
        const ValuePtr one = YValue::Create<YString>("x");
        EXPECT_EQ(live.Get(), before + 1);
        const ValuePtr tree = Parsed("{\"a\":[1,2,{\"b\":null}],\"c\":\"d\"}");
        // Seven values for the tree: the outer object, the array, 1, 2, the inner object, its
        // null, and "d". Keys are not values and do not count.
        EXPECT_EQ(live.Get(), before + 1 + 7);
        YValue copy(*tree);
        YValue moved(std::move(copy));
        // Two more, not fourteen, because the copy shares its children. The moved-from value still
        // counts until it is destroyed at the end of the block.
        EXPECT_EQ(live.Get(), before + 1 + 7 + 2);
    }
    EXPECT_EQ(live.Get(), before);
    // Failures deep inside nested containers drop what was built so far.
    for (const char* broken : {"[1,2,", "{\"a\":[1,{\"b\":[2,\"x\"]},", "[[[[\"a\"]]],{\"k\":tru"})
    {
        // Each text breaks off after some values have been built, so the count below returns to
        // its start only if the parser releases them while the error passes through.
        EXPECT_NE(CatchYError([broken] { Parsed(broken); }).code, 0u);
        EXPECT_EQ(live.Get(), before) << broken;
    }
    // A tree made on one thread and dropped on another.
    ValuePtr moved = Parsed("{\"a\":[1,{\"b\":[2,\"x\"]}]}");
    EXPECT_EQ(live.Get(), before + 7);
    // Joined before the count is read, so the release on the other thread is complete. The count
    // has to be common to all threads; one kept per thread would still show seven here.
    std::thread([&moved] { moved.reset(); }).join();
    EXPECT_EQ(live.Get(), before);
}

} // namespace
