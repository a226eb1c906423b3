// The parameter and result helpers of commands: the exact errors of missing
// and mistyped members on commands that Python's json module writes, the wire
// forms of the setters as Python reads them back, how the setters extend or
// replace a section, and the deduced unsigned long that must not compile.

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Crypto/Hash.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/YPath.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Time/YDuration.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/Compiles.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"

using Zyn::YString;
using Zyn::IO::YCommand;
using Zyn::JSON::YArray;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;

namespace
{
// Buffer type for reading binary members back; the tests pass it as the type argument of
// GetRequestParam and GetReplyResult.
typedef Zyn::Memory::YHeap<unsigned char> Heap;

// A value whose text form fails as an unreadable text does, so that setting
// it fails after the section was chosen.
struct Unwritable
{
};
} // namespace

namespace Zyn
{
namespace Util
{
// The specialization has to stand before the first setter call with an Unwritable, since a
// specialization declared after the template was already instantiated for that type is ill-formed.
// Unwritable lives in the unnamed namespace, so nothing outside this source file can meet it.
template <>
YString ToString<Unwritable>(const Unwritable&)
{
    // The parse failure thrown here is not the code the setter's caller sees:
    // AFailedSetterLeavesTheCommandAsItWas expects ZYNERR_JSON_DECODE_FAILURE with a different
    // text.
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_PARSE_FAILURE, __LINE__,
                                "test", "ToString", "no text form");
}
} // namespace Util
} // namespace Zyn

namespace
{
// Commands as Python's json module writes them: each of members is a Python
// literal of a dict whose items are added to a request head.
std::vector<YCommand::Ptr> CommandsWrittenByPython(const std::vector<std::string>& members)
{
    // The script splits its input by lines, so a literal must stay on one line; a raw line break
    // inside it would be read as two commands.
    std::string input;
    for (const std::string& m : members)
        input += m + "\n";
    const std::vector<std::string> lines = ZynTest::Lines(
        ZynTest::RunPython("import ast, json, sys\n"
                           "for line in sys.stdin.read().splitlines():\n"
                           "    c = {'command_type': 'request', 'method': 'm', 'command_id': '1'}\n"
                           "    c.update(ast.literal_eval(line))\n"
                           "    print(json.dumps(c))\n",
                           input));
    // An ASSERT macro needs a function returning void, so this check cannot stop the test; callers
    // assert the size again before they index.
    EXPECT_EQ(lines.size(), members.size());
    std::vector<YCommand::Ptr> commands;
    for (const std::string& line : lines)
        commands.push_back(YCommand::Create(YObject(YString(line))));
    return commands;
}

// Python's reading of one section of each object: one line "key type repr"
// per member in key order, or the section's own "type repr" when it is not a
// dict, or "absent".
std::vector<std::vector<std::string>> SectionsByPython(const std::vector<const YObject*>& objects,
                                                       const std::string& section)
{
    // The script takes one line as one object, so the text form requested here has to stay free of
    // line breaks.
    std::string input;
    for (const YObject* object : objects)
        input += object->AsString(false) + "\n";
    // The class KeyError serves as the default of get because no JSON text decodes to it; None
    // would make a null section look absent. repr escapes line breaks within strings, so a value
    // cannot split its line. The closing "--" marks the end of an object even when an empty dict
    // printed nothing.
    const std::vector<std::string> lines =
        ZynTest::Lines(ZynTest::RunPython("import json, sys\n"
                                          "for line in sys.stdin.read().splitlines():\n"
                                          "    c = json.loads(line)\n"
                                          "    s = c.get(sys.argv[1], KeyError)\n"
                                          "    if s is KeyError:\n"
                                          "        print('absent')\n"
                                          "    elif not isinstance(s, dict):\n"
                                          "        print(type(s).__name__, repr(s))\n"
                                          "    else:\n"
                                          "        for k in sorted(s):\n"
                                          "            print(k, type(s[k]).__name__, repr(s[k]))\n"
                                          "    print('--')\n",
                                          input, {section}));
    // Starts with one open group; a "--" closes the current group by opening the next. The output
    // "a int 1", "--", "absent", "--" gives the groups {a int 1}, {absent} and {}.
    std::vector<std::vector<std::string>> sections(1);
    for (const std::string& line : lines)
    {
        if (line == "--")
            sections.emplace_back();
        else
            sections.back().push_back(line);
    }
    // The last "--" opened a group that no object fills, so it is dropped; without this the count
    // would be one too high.
    sections.pop_back();
    EXPECT_EQ(sections.size(), objects.size());
    return sections;
}

// Form of SectionsByPython for a single object. An empty dict and output without a separator both
// give an empty vector, but in the second case the size check in SectionsByPython has already
// failed the test.
std::vector<std::string> SectionByPython(const YObject& object, const std::string& section)
{
    const std::vector<std::vector<std::string>> sections = SectionsByPython({&object}, section);
    return sections.empty() ? std::vector<std::string>() : sections[0];
}

// Table test: a row names the command, the read to try and the error it must raise. The commands
// are made in one batch, then the reads run one by one, with the text form compared before and
// after.
TEST(CommandParams, ReadersRaiseTheDocumentedErrors)
{
    typedef std::function<void(const YCommand&)> Read;
    struct Row
    {
        const char* members; // Python literal added to the request
        Read read;
        unsigned int code;
        // A null info means that only the code is compared, as for the rows that expect
        // ZYNERR_UNEXPECTED_OS_ERROR.
        const char* info;
    };
    const Read text = [](const YCommand& c) { c.GetRequestParam<YString>("name"); };
    // An unsigned long is read from a string member: '4096' converts in the next test, while the
    // plain number 4096 is a decode error here.
    const Read textLong = [](const YCommand& c) { c.GetRequestParam<unsigned long>("name"); };
    const Read number = [](const YCommand& c) { c.GetRequestParam<unsigned long long>("name"); };
    const Read number32 = [](const YCommand& c) { c.GetRequestParam<unsigned int>("name"); };
    const Read flag = [](const YCommand& c) { c.GetRequestParam<bool>("name"); };
    const Read path = [](const YCommand& c) { c.GetRequestParam<Zyn::File::YPath>("name"); };
    const Read array = [](const YCommand& c) { c.GetRequestParam<YArray>("name"); };
    const Read bytes = [](const YCommand& c) { c.GetRequestParam<Heap>("name"); };
    const Read resultFlag = [](const YCommand& c) { c.GetReplyResult<bool>("name"); };
    // Reads one value as two types. The first read succeeds and leaves its conversion with the
    // value; the second type then meets that kept conversion and gives a cast error. The row with
    // 4096 makes the same unsigned long read on a fresh number and gets a decode error instead.
    const Read cached = [](const YCommand& c) {
        EXPECT_EQ(c.GetRequestParam<unsigned long long>("name"), 42u);
        c.GetRequestParam<unsigned long>("name");
    };
    const unsigned int missing = Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND;
    const unsigned int cast = Zyn::ZYNERR_INVALID_PARAM;
    const unsigned int decode = Zyn::ZYNERR_JSON_DECODE_FAILURE;
    const unsigned int refused = Zyn::ZYNERR_UNEXPECTED_OS_ERROR;
    // The error tells how far the lookup got. With no params at all it names params; an empty list
    // counts as a section without members, so the error names the member; a filled list, a string,
    // a number or null cannot be cast to a section. Keys are case-sensitive, hence 'Name' does not
    // satisfy "name". 4294967296 is 2^32, one more than a 32-bit unsigned int holds. The bytes
    // rows differ in the case of the prefix: 'binaryindex-0' is no index, while 'BinaryIndex-0' is
    // one whose data is absent.
    const std::vector<Row> rows = {
        {"{}", text, missing, "Required field missing params"},
        {"{'params': []}", text, missing, "Required field missing name"},
        {"{'params': {}}", number, missing, "Required field missing name"},
        {"{'params': {'Name': 'x'}}", text, missing, "Required field missing name"},
        {"{'params': 'text'}", text, cast, "Unable to cast "},
        {"{'params': 7}", number32, cast, "Unable to cast "},
        {"{'params': [1]}", flag, cast, "Unable to cast "},
        {"{'params': None}", text, cast, "Unable to cast "},
        {"{'params': {'name': 5}}", text, cast, "Unable to cast "},
        {"{'params': {'name': None}}", text, cast, "Unable to cast "},
        {"{'params': {'name': 4096}}", textLong, decode, "Unable to convert json type to string"},
        {"{'params': {'name': True}}", textLong, decode, "Unable to convert json type to string"},
        {"{'params': {'name': '-1'}}", textLong, refused, nullptr},
        {"{'params': {'name': '4096x'}}", textLong, refused, nullptr},
        {"{'params': {'name': 42}}", cached, cast, "Unable to cast "},
        {"{'params': {'name': [1]}}", number, decode, "Unable to convert uint64_t"},
        {"{'params': {'name': None}}", number, decode, "Unable to convert uint64_t"},
        {"{'params': {'name': {}}}", number32, decode, "Unable to convert uint32_t"},
        {"{'params': {'name': 4294967296}}", number32, refused, nullptr},
        {"{'params': {'name': []}}", flag, decode, "Unable to convert bool"},
        {"{'params': {'name': ''}}", flag, decode, "Unable to convert bool"},
        {"{'params': {'name': 5}}", path, decode, "JSON type cannot be converted to File::YPath"},
        {"{'params': {'name': 'x'}}", array, cast, "Unable to cast "},
        {"{'params': {'name': 'binaryindex-0'}}", bytes, cast,
         "No such data index << binaryindex-0"},
        {"{'params': {'name': 'BinaryIndex-0'}}", bytes, missing,
         "Required field missing data name"},
        {"{'params': {'name': True}}", resultFlag, missing, "Required field missing result"},
        {"{'result': []}", resultFlag, missing, "Required field missing name"},
        {"{'result': {'name': {}}}", resultFlag, decode, "Unable to convert bool"},
    };
    // Filled in row order, so that commands[i] below is the command of rows[i].
    std::vector<std::string> members;
    for (const Row& row : rows)
        members.push_back(row.members);
    const std::vector<YCommand::Ptr> commands = CommandsWrittenByPython(members);
    // Has to be fatal, because the loop indexes commands by row number.
    ASSERT_EQ(commands.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        // Taken before the read, as a conversion may be kept inside the value and must not show in
        // the text sent to a peer.
        const std::string before = commands[i]->AsString(false);
        const ZynTest::CaughtError e = ZynTest::CatchYError([&] { row.read(*commands[i]); });
        EXPECT_TRUE(e.raised) << row.members;
        EXPECT_EQ(e.code, row.code) << row.members;
        // Comparing a std::string with a null pointer is undefined, so the rows without a text
        // have to skip this.
        if (row.info != nullptr)
        {
            EXPECT_EQ(e.info, row.info) << row.members;
        }
        // A failed read changes nothing that travels.
        EXPECT_EQ(commands[i]->AsString(false), before) << row.members;
    }
}

TEST(CommandParams, ReadersConvertWhatTheyAccept)
{
    const std::vector<YCommand::Ptr> commands = CommandsWrittenByPython(
        {"{'params': {'s': 'caf\\u00e9', 'p': '/a/b/', 'v': [1, 'x'], 'ul': '4096', "
         "'ull': 18446744073709551615, 'ulls': '12', 'ullb': True, 'u': 4294967295, 'us': '7', "
         "'ub': False, 'b': True, 'bn': 5, 'bs': '0', 'empty': {}}, "
         "'result': {'done': 1}}",
         "{'params': []}"});
    ASSERT_EQ(commands.size(), 2u);
    const YCommand& c = *commands[0];
    // The reader returns UTF-8: U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(c.GetRequestParam<YString>("s"), "caf\xC3\xA9");
    // The member was written as '/a/b/', so this also shows that a trailing slash does not make a
    // different path.
    EXPECT_EQ(c.GetRequestParam<Zyn::File::YPath>("p"), Zyn::File::YPath("/a/b"));
    EXPECT_EQ(c.GetRequestParam<YArray>("v").size(), 2u);
    EXPECT_EQ(c.GetRequestParam<unsigned long>("ul"), 4096ul);
    // The value is 2^64 - 1, the largest that fits. A detour through a double would round it to
    // 2^64, so this read shows that no digits are lost.
    EXPECT_EQ(c.GetRequestParam<unsigned long long>("ull"), 18446744073709551615ull);
    // The integer readers take more than numbers: '12' gives 12, True gives 1, and below '7' gives
    // 7 and False gives 0.
    EXPECT_EQ(c.GetRequestParam<unsigned long long>("ulls"), 12ull);
    EXPECT_EQ(c.GetRequestParam<unsigned long long>("ullb"), 1ull);
    // The value is 2^32 - 1, the upper limit; the next number, 4294967296, is among the refused
    // rows of the previous test.
    EXPECT_EQ(c.GetRequestParam<unsigned int>("u"), 4294967295u);
    EXPECT_EQ(c.GetRequestParam<unsigned int>("us"), 7u);
    EXPECT_EQ(c.GetRequestParam<unsigned int>("ub"), 0u);
    EXPECT_TRUE(c.GetRequestParam<bool>("b"));
    // A number other than zero reads as true, and the string '0' as false; an empty string is an
    // error, as the previous test shows.
    EXPECT_TRUE(c.GetRequestParam<bool>("bn"));
    EXPECT_FALSE(c.GetRequestParam<bool>("bs"));
    EXPECT_TRUE(c.GetRequestParam<YObject>("empty").Empty());
    EXPECT_TRUE(c.GetReplyResult<bool>("done"));
    // A second read of the same type gives the kept conversion.
    EXPECT_EQ(c.GetRequestParam<unsigned long>("ul"), 4096ul);
    // The reported type is still the one on the wire, although the value has been converted to
    // unsigned long twice by now.
    EXPECT_EQ(c.GetRequestParamType("ul"), Zyn::JSON::String);
    // Asking for the type of an absent member gives Null instead of an error, here with an empty
    // list as params.
    EXPECT_EQ(commands[1]->GetRequestParamType("ul"), Zyn::JSON::Null);
}

TEST(CommandParams, MissingMembersAreLoggedUnderTheirLogType)
{
    // Log type 15 is the one under which the missing members are reported; the caught error below
    // carries the same number as its mask. The recorder must exist before the lookups it is to
    // observe.
    ZynTest::ScopedRecordingLogger logger({15});
    const std::vector<YCommand::Ptr> commands =
        CommandsWrittenByPython({"{}", "{'params': {'other': 1}}", "{'params': 'text'}"});
    ASSERT_EQ(commands.size(), 3u);
    // Asking whether a member exists is an ordinary question, so it must neither raise nor log,
    // even when params is a string; the empty log below confirms this.
    for (const YCommand::Ptr& command : commands)
        EXPECT_FALSE(command->HasRequestParam("name"));
    EXPECT_TRUE(logger->Lines().empty());

    // The lookup logs the missing key and the typed read the error, each with
    // the prefix of the object that lacks the member.
    const ZynTest::CaughtError e =
        ZynTest::CatchYError([&] { commands[0]->GetRequestParam<YString>("name"); });
    EXPECT_EQ(e.mask, 15u);
    // Here the command itself lacks params, so its own class name is the prefix.
    EXPECT_EQ(logger->LinesContaining(" Zyn::IO::YCommand: Failed to find field params").size(),
              1u);
    EXPECT_EQ(logger->LinesContaining(" Zyn::IO::YCommand: Exception").size(), 1u);
    // This command has params but no name in it, so the prefix changes to that of the inner
    // object. The caught error is ignored, as only the log lines matter.
    ZynTest::CatchYError([&] { commands[1]->GetRequestParam<YString>("name"); });
    EXPECT_EQ(logger->LinesContaining(" Zyn::JSON::YObject: Failed to find field name").size(), 1u);
    EXPECT_EQ(logger->LinesContaining(" Zyn::JSON::YObject: Exception").size(), 1u);
    // The first read failed on params, so both of these lines stem from the second read.
    EXPECT_EQ(logger->LinesContaining("(Required field missing name)").size(), 2u);
}

// The answer depends on presence, not on content: a member that is null, 0 or an empty list counts
// as there. Forms of params that make a typed read raise an error give a plain false here.
TEST(CommandParams, HasRequestParamAnswersForEveryFormOfParams)
{
    struct Row
    {
        const char* members;
        bool has;
    };
    // The last row has the name under result only, which must not count as a request parameter.
    const std::vector<Row> rows = {
        {"{}", false},
        {"{'params': []}", false},
        {"{'params': [1]}", false},
        {"{'params': 'name'}", false},
        {"{'params': 5}", false},
        {"{'params': None}", false},
        {"{'params': {}}", false},
        {"{'params': {'Name': 1}}", false},
        {"{'params': {'name': None}}", true},
        {"{'params': {'name': 0}}", true},
        {"{'params': {'name': []}}", true},
        {"{'params': {}, 'result': {'name': 1}}", false},
    };
    std::vector<std::string> members;
    for (const Row& row : rows)
        members.push_back(row.members);
    const std::vector<YCommand::Ptr> commands = CommandsWrittenByPython(members);
    ASSERT_EQ(commands.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        // Guards against a lookup that creates or normalizes the section, for example by turning
        // an empty list into an object.
        const std::string before = commands[i]->AsString(false);
        EXPECT_EQ(commands[i]->HasRequestParam("name"), rows[i].has) << rows[i].members;
        EXPECT_EQ(commands[i]->AsString(false), before) << rows[i].members;
    }
}

TEST(CommandParams, SettersStoreTheFormsPeersRead)
{
    Zyn::Crypto::Hash<20u> digest;
    std::string hex;
    // Builds the digest and its expected text together, high half of the byte first. For i = 1 the
    // byte is 13 and the text "0d"; for i = 19 it is 247 and the text "f7".
    for (unsigned int i = 0; i < 20; ++i)
    {
        const unsigned int byte = (i * 13) & 0xFF;
        digest.Cast<unsigned char>()[i] = static_cast<unsigned char>(byte);
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    YObject object;
    object.Set("k", true);
    // A variable of type unsigned long has to be passed with the type argument written out, as in
    // the d_ul row; the last test shows that the deduced call does not compile.
    const unsigned long named = 300021;

    YCommand::Ptr reply = YCommand::CreateRequest("r");
    struct Row
    {
        std::function<void()> set;
        std::string python;
    };
    // The keys start with a to p in row order because Python lists the members sorted; a new row
    // needs a key that sorts at its place. Only bool, unsigned int, unsigned long long and the
    // duration arrive as plain JSON scalars of their own kind. Signed int and unsigned long arrive
    // as strings, so 300021 becomes '300021' and -1 becomes '-1'.
    const std::vector<Row> rows = {
        {[&] { reply->SetReplyResult("a_bool", false); }, "a_bool bool False"},
        {[&] { reply->SetReplyResult("b_uint", 300021u); }, "b_uint int 300021"},
        {[&] { reply->SetReplyResult("c_ull", 300021ull); }, "c_ull int 300021"},
        {[&] { reply->SetReplyResult<unsigned long>("d_ul", named); }, "d_ul str '300021'"},
        {[&] { reply->SetReplyResult("e_int", 300021); }, "e_int str '300021'"},
        {[&] { reply->SetReplyResult("f_negative", -1); }, "f_negative str '-1'"},
        {[&] { reply->SetReplyResult("g_cstr", "t\"x"); }, "g_cstr str 't\"x'"},
        {[&] { reply->SetReplyResult("h_ystring", YString("caf\xC3\xA9")); },
         "h_ystring str 'café'"},
        {[&] {
             // A duration travels as a whole number of nanoseconds: one second gives 1000000000.
             reply->SetReplyResult("i_duration",
                                   Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 1));
         },
         "i_duration int 1000000000"},
        {[&] { reply->SetReplyResult("j_digest", digest); }, "j_digest str '" + hex + "'"},
        {[&] { reply->SetReplyResult("k_bytes", ZynTest::ToBytes("abc")); },
         "k_bytes str 'BinaryIndex-0'"},
        {[&] { reply->SetReplyResult("l_object", object); }, "l_object dict {'k': True}"},
        {[&] { reply->SetReplyResult("m_empty_strings", std::vector<YString>()); },
         "m_empty_strings list []"},
        {[&] {
             reply->SetReplyResult("n_strings", std::vector<YString>{"x", "y"});
         },
         "n_strings list ['x', 'y']"},
        {[&] {
             // Elements of a YArray keep their own JSON types, so the number 1 and the string '2'
             // stand side by side.
             reply->SetReplyResult(
                 "o_values", YArray{YValue::Create<unsigned int>(1), YValue::Create<YString>("2")});
         },
         "o_values list [1, '2']"},
        {[&] { reply->SetReplyResult<YString>("p_named", "named"); }, "p_named str 'named'"},
    };
    // The setters all run on the same reply before it is read, so this also shows that later
    // members leave earlier ones in place.
    for (const Row& row : rows)
        row.set();
    const std::vector<std::string> read = SectionByPython(*reply, "result");
    ASSERT_EQ(read.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(read[i], rows[i].python);
    // The JSON holds only the reference 'BinaryIndex-0'; the bytes are kept beside it and are
    // found again through that reference.
    EXPECT_EQ(ZynTest::ToStdString(reply->GetReplyResult<Heap>("k_bytes")), "abc");

    YCommand::Ptr request = YCommand::CreateRequest("list");
    request->SetRequestParam("path", "/tmp");
    request->SetRequestParam("options", object);
    request->SetRequestParam("recursive", true);
    // The expected order is that of the sorted keys, not of the calls: options comes before path
    // although it was set after it.
    EXPECT_EQ(SectionByPython(*request, "params"),
              (std::vector<std::string>{"options dict {'k': True}", "path str '/tmp'",
                                        "recursive bool True"}));
}

TEST(CommandParams, SettersExtendOrReplaceTheSection)
{
    struct Row
    {
        const char* members; // the command's members before the setters
        // Expected lines in sorted key order, as SectionByPython and its batch form give them.
        std::vector<std::string> after;
    };
    // A section that is already an object keeps its other members, so 'a' survives and the old 'n'
    // of 0 is overwritten. In the other rows the setter starts a new object, and nothing of the
    // list, text, number or null remains.
    const std::vector<Row> rows = {
        {"{}", {"n int 2", "z bool True"}},
        {"{'result': {'a': 'x', 'n': 0}}", {"a str 'x'", "n int 2", "z bool True"}},
        {"{'result': []}", {"n int 2", "z bool True"}},
        {"{'result': [1]}", {"n int 2", "z bool True"}},
        {"{'result': 'text'}", {"n int 2", "z bool True"}},
        {"{'result': 5}", {"n int 2", "z bool True"}},
        {"{'result': None}", {"n int 2", "z bool True"}},
    };
    std::vector<std::string> members;
    for (const Row& row : rows)
        members.push_back(row.members);
    const std::vector<YCommand::Ptr> commands = CommandsWrittenByPython(members);
    ASSERT_EQ(commands.size(), rows.size());
    std::vector<const YObject*> objects;
    for (const YCommand::Ptr& command : commands)
    {
        // Setting n twice with z in between shows that a repeated key replaces the earlier value:
        // n ends as 2 and appears once.
        command->SetReplyResult("n", 1u);
        command->SetReplyResult("z", true);
        command->SetReplyResult("n", 2u);
        // The other members of the command are untouched.
        EXPECT_EQ(command->GetMethod(), "m");
        EXPECT_FALSE(command->HasRequestParam("n"));
        // Plain pointers are enough, because the commands vector keeps its references until the
        // end of the test.
        objects.push_back(command.get());
    }
    const std::vector<std::vector<std::string>> read = SectionsByPython(objects, "result");
    ASSERT_EQ(read.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(read[i], rows[i].after) << rows[i].members;
}

TEST(CommandParams, SettersReturnTheStoredValueAndSpareOtherHolders)
{
    YCommand::Ptr reply = YCommand::CreateRequest("r");
    const boost::shared_ptr<YValue> first = reply->SetReplyResult("a", 1u);
    // Kept as a plain address on purpose: a shared pointer would be another holder of the section,
    // and the next setter would then leave this value alone and build a new one.
    const YValue* section = reply->FindOpt("result").get();
    const boost::shared_ptr<YValue> second = reply->SetReplyResult("b", YObject());
    // Held by the command alone, the section is extended where it is.
    EXPECT_EQ(reply->FindOpt("result").get(), section);
    // Only valid until a later setter puts another section in place, so it is used for the two
    // comparisons right below and not after.
    const YObject& result = reply->Get<YObject>("result", 15);
    // Compares pointers, not contents: the setter must return the very value that the section
    // stores.
    EXPECT_EQ(result.FindOpt("a"), first);
    EXPECT_EQ(result.FindOpt("b"), second);

    // A copy of the command shares the section: the next setter leaves the
    // copy as it was.
    const YObject snapshot(static_cast<const YObject&>(*reply));
    reply->SetReplyResult("c", 3u);
    EXPECT_EQ(SectionsByPython({&snapshot, reply.get()}, "result"),
              (std::vector<std::vector<std::string>>{{"a int 1", "b dict {}"},
                                                     {"a int 1", "b dict {}", "c int 3"}}));
    // When the section is separated from the copy, its members are carried over as the same
    // objects; only the container is new.
    EXPECT_EQ(reply->Get<YObject>("result", 15).FindOpt("a"), first);

    // So does a caller that holds the section value.
    const boost::shared_ptr<YValue> held = reply->FindOpt("result");
    // Replacing a in the command must not reach the held section, which still has the first value,
    // 1, while the command now reads 4.
    reply->SetReplyResult("a", 4u);
    EXPECT_EQ(held->AsObject().FindOpt("a"), first);
    EXPECT_EQ(reply->GetReplyResult<unsigned int>("a"), 4u);

    // A conversion kept in the section value does not outlive an edit.
    EXPECT_EQ(reply->FindOpt("result")->Get<YObject>().Size(), 3u);
    reply->SetReplyResult("d", 5u);
    EXPECT_EQ(reply->FindOpt("result")->Get<YObject>().Size(), 4u);
}

TEST(CommandParams, AFailedSetterLeavesTheCommandAsItWas)
{
    // Covers the starting points of a setter: no section, one to extend, and two forms that would
    // be replaced. A failure must not leave an empty or replaced section behind in these cases.
    const std::vector<YCommand::Ptr> commands = CommandsWrittenByPython(
        {"{}", "{'result': {'a': 1}}", "{'result': []}", "{'result': 'text'}"});
    ASSERT_EQ(commands.size(), 4u);
    for (const YCommand::Ptr& command : commands)
    {
        const std::string before = command->AsString(false);
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { command->SetReplyResult("bad", Unwritable()); });
        // The setter reports its own conversion error instead of the parse failure that ToString
        // threw.
        EXPECT_EQ(e.code, Zyn::ZYNERR_JSON_DECODE_FAILURE) << before;
        EXPECT_EQ(e.info, "Unable to convert json type to string") << before;
        EXPECT_EQ(command->AsString(false), before);
        // None of these commands has params, so an empty params object left by the failed call
        // would show up in the text.
        ZynTest::ExpectYError([&] { command->SetRequestParam("bad", Unwritable()); });
        EXPECT_EQ(command->AsString(false), before);
    }
}

TEST(CommandParams, DeducedUnsignedLongDoesNotCompileWhileNamedOneDoes)
{
    // Opens a function that the tested statements complete. v.size() supplies the unsigned long,
    // which is what std::size_t is on 64-bit Linux.
    const std::string head = "#include <vector>\n"
                             "#include \"Zyn/IO/YCommand.h\"\n"
                             "void f(Zyn::IO::YCommand& c, const std::vector<int>& v)\n{\n";
    // The three compilations run side by side.
    const auto compiles = [&head](const std::string& body) {
        // The source text is built into the closure before the thread starts, so the task does not
        // refer to body, which is gone once this call returns. The async policy forces a thread;
        // the default could delay the work until get.
        return std::async(std::launch::async,
                          [source = head + body + "}\n"] { return ZynTest::Compiles(source); });
    };
    // The control case: it shows that the headers and the frame compile, so a failure of the other
    // two is due to the deduced call. It covers the named type for both setters and the cast to
    // unsigned long long.
    std::future<bool> named =
        compiles("    const unsigned long n = v.size();\n"
                 "    c.SetReplyResult<unsigned long>(\"n\", n);\n"
                 "    c.SetRequestParam<unsigned long>(\"n\", v.size());\n"
                 "    c.SetReplyResult(\"m\", static_cast<unsigned long long>(v.size()));\n");
    // The two deduced calls are separate programs, because in a shared one a single rejected call
    // would hide that the other is accepted.
    std::future<bool> deducedResult = compiles("    c.SetReplyResult(\"n\", v.size());\n");
    std::future<bool> deducedParam = compiles("    c.SetRequestParam(\"n\", v.size());\n");
    // Waits for the compilation to end; a future gives its result only once, so get is called a
    // single time on each of the three.
    EXPECT_TRUE(named.get());
    EXPECT_FALSE(deducedResult.get());
    EXPECT_FALSE(deducedParam.get());
}
} // namespace
