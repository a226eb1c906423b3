/*
 * Checks how C++ values look once written as JSON, and what typed reads give back or raise. The
 * first test sets members of many types on one object, writes it once, and has Python parse the
 * text, so the expectations rest on another parser and not on this library's own. The second goes
 * the other way: it reads members of a parsed object and compares error codes and messages. The
 * last one compiles small programs to show which calls the compiler accepts. Tables of closures
 * drive the first two, and the rows of a table share one object, so earlier steps can affect later
 * ones.
 */
#include "Zyn/Crypto/Hash.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/YPath.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Time/YDuration.h"

#include "ZynTest/Compiles.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;
typedef Zyn::Memory::YHeap<unsigned char> Bytes;
using ZynTest::CatchYError;
using ZynTest::CaughtError;

// An object type built on YObject, as a command is.
class YEnvelope : public YObject
{
};

// Python's reading of each member of a JSON object: one line "key type value"
// per member in key order, the value in Python's repr.
std::vector<std::string> ReadByPython(const YString& text)
{
    return ZynTest::Lines(ZynTest::RunPython("import json, sys\n"
                                             "o = json.load(sys.stdin)\n"
                                             "for k in sorted(o):\n"
                                             "    v = o[k]\n"
                                             "    print(k, type(v).__name__, repr(v))\n",
                                             std::string(text)));
}

TEST(JSONWireForms, EachTypeTravelsInTheFormPeersRead)
{
    YObject object;
    // The first byte is 0x0F so that a lost leading zero would show: the digest must come out as
    // "0f" followed by nineteen "ab", 40 hex digits in lower case.
    Zyn::Crypto::Hash<20u> digest;
    for (unsigned int i = 0; i < 20; ++i)
        digest.Cast<unsigned char>()[i] = static_cast<unsigned char>(i == 0 ? 0x0F : 0xAB);
    YEnvelope envelope;
    envelope.Set("method", "agent_ping");
    envelope.Set<unsigned int>("id", 3);
    Bytes bytes(3);
    bytes.Copy(0, "abc", 3);
    // An unsigned long has to be set with its type named, as the c_unsigned_long row does; the
    // deduced call is the one the last test expects not to compile.
    const unsigned long count = 300021;
    std::string expectedDigest = "str '0f";
    for (int i = 1; i < 20; ++i)
        expectedDigest += "ab";
    expectedDigest += "'";

    struct Row
    {
        const char* key;
        std::function<void()> set;
        // The type name and repr that Python prints after the key. The repr tells a number from
        // its text: 300021 is an int, '300021' a string.
        std::string python;
    };
    // The letter prefixes put the keys in the order of the rows. Python prints the members sorted
    // by key, so row i can be compared with line i; a new row needs a key that sorts at its place
    // in the table.
    const std::vector<Row> rows = {
        {"a_int", [&] { object.Set("a_int", 300021); }, "str '300021'"},
        {"b_negative_int", [&] { object.Set("b_negative_int", -1); }, "str '-1'"},
        {"c_unsigned_long", [&] { object.Set<unsigned long>("c_unsigned_long", count); },
         "str '300021'"},
        {"d_unsigned_int", [&] { object.Set("d_unsigned_int", 300021u); }, "int 300021"},
        {"e_unsigned_long_long",
         [&] { object.Set("e_unsigned_long_long", 18446744073709551615ull); },
         "int 18446744073709551615"},
        {"f_duration",
         [&] { object.Set("f_duration", Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 1)); },
         "int 1000000000"},
        {"g_digest", [&] { object.Set("g_digest", digest); }, expectedDigest},
        {"h_empty_strings", [&] { object.Set("h_empty_strings", std::vector<YString>()); },
         "list []"},
        {"i_strings",
         [&] {
             object.Set("i_strings", std::vector<YString>{"x", "y z"});
         },
         "list ['x', 'y z']"},
        {"j_envelope", [&] { object.Set("j_envelope", envelope); },
         "str '{\"id\":3,\"method\":\"agent_ping\"}'"},
        {"k_bytes", [&] { object.Set("k_bytes", std::move(bytes)); }, "str 'BinaryIndex-0'"},
        {"l_path", [&] { object.Set("l_path", Zyn::File::YPath("/var/log/")); }, "str '/var/log'"},
        {"m_c_string", [&] { object.Set("m_c_string", "text"); }, "str 'text'"},
        {"n_bool", [&] { object.Set("n_bool", true); }, "bool True"},
    };
    // The closures hold references, so nothing is set, and the bytes are not moved, until this
    // loop runs. It may run just once, because the k_bytes row gives its buffer away.
    for (const Row& row : rows)
        row.set();
    const std::vector<std::string> read = ReadByPython(object.AsString(false));
    // Must stop the test on a mismatch, since the loop below indexes the lines by row number.
    ASSERT_EQ(rows.size(), read.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(std::string(rows[i].key) + " " + rows[i].python, read[i]);
    // Of all the rows only k_bytes leaves an attachment. The digest and the envelope travel as
    // plain text inside the member, so they add nothing to the list.
    ASSERT_TRUE(object.GetAttachments());
    EXPECT_EQ(1u, object.GetAttachments()->size());
}

TEST(JSONWireForms, TypedReadsGiveTheDocumentedErrors)
{
    YObject object(YString("{\"text\":\"4096\",\"number\":4096,\"negative\":\"-1\","
                           "\"lower\":\"binaryindex-0\",\"far\":\"BinaryIndex-1\","
                           "\"cached\":\"42\",\"path\":\"/a/b/\",\"empty\":[],\"word\":\"w\"}"));
    // One attachment makes index 0 the only one that resolves; "BinaryIndex-1" in the member "far"
    // is just past the end.
    Bytes bytes(1);
    object.SetData(boost::make_shared<Zyn::JSON::AttachmentList>());
    object.GetAttachments()->emplace_back(YString(), boost::make_shared<Bytes>(std::move(bytes)));

    // These reads must come before the table. The one of "cached" stores an unsigned long long in
    // that value's cache, and a later row relies on it to make a read as unsigned long fail,
    // though the text "42" would convert.
    EXPECT_EQ(4096ul, object.Get<unsigned long>("text", 15));
    EXPECT_EQ(Zyn::File::YPath("/a/b"), object.Get<Zyn::File::YPath>("path", 15));
    EXPECT_EQ(42ull, object.Get<unsigned long long>("cached", 15));

    struct Row
    {
        const char* what;
        std::function<void()> read;
        unsigned int code;
        // The expected message; when empty, just the code is compared, as for the number with a
        // sign.
        std::string text;
    };
    const std::vector<Row> rows = {
        {"unsigned long from a number", [&] { object.Get<unsigned long>("number", 15); },
         Zyn::ZYNERR_JSON_DECODE_FAILURE, "Unable to convert json type to string"},
        {"unsigned long with a sign", [&] { object.Get<unsigned long>("negative", 15); },
         Zyn::ZYNERR_UNEXPECTED_OS_ERROR, ""},
        {"path from a number", [&] { object.Get<Zyn::File::YPath>("number", 15); },
         Zyn::ZYNERR_JSON_DECODE_FAILURE, "JSON type cannot be converted to File::YPath"},
        {"attachment in lower case", [&] { object.Get<Bytes>("lower", 15); },
         Zyn::ZYNERR_INVALID_PARAM, "No such data index << binaryindex-0"},
        {"attachment beyond the list", [&] { object.Get<Bytes>("far", 15); },
         Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND, "Required field missing data far"},
        {"cached unsigned long long read as unsigned long",
         [&] { object.Get<unsigned long>("cached", 15); }, Zyn::ZYNERR_INVALID_PARAM,
         "Unable to cast "},
        {"missing member", [&] { object.Get<unsigned long>("none", 15); },
         Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND, "Required field missing none"},
        {"array read of a string", [&] { object.Get<Zyn::JSON::YArray>("word", 15); },
         Zyn::ZYNERR_INVALID_PARAM, "Unable to cast "},
    };
    for (const Row& row : rows)
    {
        const CaughtError e = CatchYError(row.read);
        EXPECT_TRUE(e.raised) << row.what;
        EXPECT_EQ(row.code, e.code) << row.what;
        if (!row.text.empty())
        {
            EXPECT_EQ(row.text, e.info) << row.what;
        }
    }
    // An index names the shared buffer itself, not a copy.
    object.Set<YString>("zero", "BinaryIndex-0");
    EXPECT_EQ((*object.GetAttachments())[0].second.get(), &object.Get<Bytes>("zero", 15));

    // The optional object read: the default for absent and mistyped members,
    // an empty object for [].
    YObject fallback;
    // The default holds a member, so the emptiness check below could not pass by getting the
    // default back.
    fallback.Set("default", true);
    EXPECT_EQ(&fallback, &object.GetOpt<YObject>("none", fallback));
    EXPECT_EQ(&fallback, &object.GetOpt<YObject>("word", fallback));
    const YObject& empty = object.GetOpt<YObject>("empty", fallback);
    EXPECT_NE(&fallback, &empty);
    EXPECT_TRUE(empty.Empty());
}

} // namespace

namespace
{
using ZynTest::Compiles;

TEST(JSONWireForms, DeducedUnsignedLongDoesNotCompileWhileNamedOneDoes)
{
    // Leaves the body of f open; each snippet adds its statements and the closing brace.
    const std::string head = "#include <vector>\n"
                             "#include \"Zyn/JSON/YObject.h\"\n"
                             "void f(Zyn::JSON::YObject& o, const std::vector<int>& v)\n{\n";
    // Accepting this program also shows that the headers and the opening text compile, so the
    // refusal below can be put down to the deduced call. It counts on v.size() being an unsigned
    // long.
    EXPECT_TRUE(Compiles(head +
                         "    o.Set<unsigned long>(\"n\", v.size());\n"
                         "    o.Set(\"m\", static_cast<unsigned long long>(v.size()));\n}\n"));
    EXPECT_FALSE(Compiles(head + "    o.Set(\"n\", v.size());\n}\n"));
}
} // namespace
