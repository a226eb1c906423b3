// Commands of the framed protocol: the factories' exact texts, the flag and
// error readers, typed parameters with attachments, and the error object as
// an independent JSON reader sees it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Stats/Stats.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using Zyn::YString;
using Zyn::Exception::YError;
using Zyn::Exception::YRemoteError;
using Zyn::IO::YCommand;
using Zyn::JSON::YObject;

namespace
{
typedef Zyn::Memory::YHeap<unsigned char> Heap;

// Builds a command straight from JSON text, bypassing the factories, so the tests can supply
// members that no factory would write, such as a flags member holding "x".
YCommand::Ptr Parse(const std::string& text)
{
    return YCommand::Create(YObject(YString(text)));
}

// The compact form that the exact comparisons rely on: no spaces, and members in alphabetical
// order.
std::string Text(const YCommand::Ptr& command)
{
    return command->AsString(false);
}

// Hands back the raised YError itself rather than a summary of it, so a test can place a real
// library error in a reply.
YError RaisedBy(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const YError& e)
    {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a default error is returned
    // and the calling test runs on.
    ADD_FAILURE() << "nothing raised";
    return YError();
}
} // namespace

// Pins the full text of each kind of command, so an added, missing or renamed member fails the
// test.
TEST(Command, FactoriesWriteTheExactTexts)
{
    EXPECT_EQ(Text(YCommand::CreateRequest("ping")),
              R"({"command_type":"request","method":"ping"})");

    YCommand::Ptr request = YCommand::CreateRequest("a1");
    request->SetCommandId("7");
    request->SetSessionId("s");
    // The reply takes its command id, method and session from the request. The second argument
    // shows in the flags: true writes 0 here, and false writes 1 below.
    EXPECT_EQ(
        Text(YCommand::CreateReply(request, true)),
        R"({"command_id":"7","command_type":"reply","error":[],"flags":0,"method":"a1","session_id":"s"})");

    // Without a session id on the request, the reply leaves the member out instead of writing it
    // empty.
    YCommand::Ptr anonymous = YCommand::CreateRequest("b");
    anonymous->SetCommandId("3");
    EXPECT_EQ(Text(YCommand::CreateReply(anonymous, false)),
              R"({"command_id":"3","command_type":"reply","error":[],"flags":1,"method":"b"})");
    // An unset error adds no member to a cancel, whereas a reply writes it as an empty array.
    EXPECT_EQ(Text(YCommand::CreateCancel(anonymous, YError())),
              R"({"command_id":"3","command_type":"cancel","method":"b"})");

    // Of the numbers passed here, 144 is the one that must come back as the code. The session id
    // is carried over from the request, as in a reply.
    YCommand::Ptr cancel = YCommand::CreateCancel(
        request, Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 5, 144, 12,
                                            "file", "function", "late"));
    EXPECT_EQ(cancel->GetError().GetCcode(), 144u);
    EXPECT_EQ(cancel->GetSessionId(), "s");

    // A reply needs the request's method and command id.
    const ZynTest::CaughtError missing =
        ZynTest::ExpectYError([]() { YCommand::CreateReply(YCommand::CreateRequest("x"), true); });
    EXPECT_EQ(missing.code, Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
    EXPECT_EQ(missing.info, "Required field missing command_id");
}

// Each row reads the flags, changes them once and compares the whole text, which covers both the
// lenient reading and the plain number written back.
TEST(Command, FlagConversionsHoldAsOneTable)
{
    struct Case
    {
        const char* flags; // the member's JSON text, or nullptr for none
        int add;           // AddFlags(add) when >= 0, else RemoveFlags(-add)
        unsigned int read; // GetFlags before the change
        const char* after; // the text of "flags" after the change
    };
    // Numeric strings are accepted, in hexadecimal and with surrounding blanks too: "0x3" reads as
    // 3 and adding 4 gives 7; " 12 " reads as 12 and adding 1 gives 13. True reads as 1, while
    // containers, null and "x" read as 0. 4294967295 is the largest value that fits; 4294967296 is
    // one too many and reads as 0.
    const Case cases[] = {
        {nullptr, 4, 0, "4"},
        {R"("0x3")", 4, 3, "7"},
        {"true", 4, 1, "5"},
        {"{}", 4, 0, "4"},
        {nullptr, -1, 0, "0"},
        {"3", -1, 3, "2"},
        {R"("x")", 2, 0, "2"},
        {R"("7")", 0, 7, "7"},
        {"[]", 8, 0, "8"},
        {"4294967296", 1, 0, "1"},
        {"4294967295", -1, 4294967295u, "4294967294"},
        {R"(" 12 ")", 1, 12, "13"},
        {"null", 1, 0, "1"},
    };
    for (const Case& c : cases)
    {
        const std::string text = c.flags ? std::string(R"({"flags":)") + c.flags + "}" : "{}";
        YCommand::Ptr command = Parse(text);
        EXPECT_EQ(command->GetFlags(), c.read) << text;
        // The sign of add picks the method, and zero counts as an add. The "7" row uses that:
        // adding nothing still rewrites the string as the number 7.
        if (c.add >= 0)
            command->AddFlags(static_cast<unsigned int>(c.add));
        else
            command->RemoveFlags(static_cast<unsigned int>(-c.add));
        EXPECT_EQ(Text(command), std::string(R"({"flags":)") + c.after + "}") << text;
    }
    YCommand::Ptr set = Parse("{}");
    set->SetFlags(1);
    EXPECT_EQ(set->GetFlags(), 1u);
}

// Covers what a peer may put in the error member: a value that is not an object, or a code that
// reads as 0, must count as no error instead of raising.
TEST(Command, ErrorMemberReadsAsOneTable)
{
    struct Case
    {
        const char* error;
        unsigned int ccode;
        const char* name;
        unsigned int logType;
        unsigned int original;
    };
    // The code is read leniently: "59" gives 59 and true gives 1, but "x" and 4294967296 give 0
    // and so no error. The original code falls back to the code when absent, as 59 does, while the
    // last row keeps its own 2. The log type is 5 when absent or unreadable, and "0x10" reads as
    // 16. A name that is not a string reads as empty.
    const Case cases[] = {
        {"[]", 0, "", 5, 0},
        {"[1,2]", 0, "", 5, 0},
        {"{}", 0, "", 5, 0},
        {R"({"ccode":0,"name":"X"})", 0, "", 5, 0},
        {R"("oops")", 0, "", 5, 0},
        {"12", 0, "", 5, 0},
        {R"({"ccode":59})", 59, "", 5, 59},
        {R"({"ccode":"59"})", 59, "", 5, 59},
        {R"({"ccode":true})", 1, "", 5, 1},
        {R"({"ccode":3,"name":7,"log_type":"abc"})", 3, "", 5, 3},
        {R"({"ccode":"x"})", 0, "", 5, 0},
        {R"({"ccode":4294967296})", 0, "", 5, 0},
        {R"({"ccode":9,"original_ccode":2,"type":3,"log_type":"0x10","name":"N"})", 9, "N", 16, 2},
    };
    for (const Case& c : cases)
    {
        YCommand::Ptr command = Parse(std::string(R"({"error":)") + c.error + "}");
        const YRemoteError& error = command->GetError();
        EXPECT_EQ(error.GetCcode(), c.ccode) << c.error;
        EXPECT_EQ(error.IsErrorSet(), c.ccode != 0) << c.error;
        // The remaining columns are compared just for rows that carry an error.
        if (c.ccode == 0)
            continue;
        EXPECT_EQ(error.GetName(), c.name) << c.error;
        EXPECT_EQ(error.GetMessageMask(), c.logType) << c.error;
        EXPECT_EQ(error.GetOriginalCcode(), c.original) << c.error;
        // No row supplies these members, so their defaults must show.
        EXPECT_EQ(error.GetLine(), 0u);
        EXPECT_EQ(error.GetFile(), "");
        EXPECT_EQ(error.GetInfo(), "");
        EXPECT_EQ(error.GetDescription(), "");
        // Kept with the value: the same object on every read.
        EXPECT_EQ(&command->GetError(), &error);
    }
    EXPECT_FALSE(Parse("{}")->GetError().IsErrorSet());
}

// Checks the written error with a JSON parser that shares no code with the library, so a mistake
// made alike by its writer and its reader would still show.
TEST(Command, ErrorObjectAsPythonsJsonReadsIt)
{
    YCommand::Ptr request = Parse(R"({"command_type":"request","method":"m","command_id":"1"})");
    // The request has no params member, so this read raises a genuine library error, complete with
    // file, function and line, to send in the reply.
    const YError error = RaisedBy([&]() { request->GetRequestParam<YString>("path"); });
    YCommand::Ptr reply = YCommand::CreateReply(request, true);
    reply->SetError(error);

    // The sorted comparison demands exactly these eleven members. The line number is tested just
    // for being an integer, so edits that shift lines in the library do not break the test.
    const std::string out = ZynTest::RunPython(R"(
import json, sys
e = json.loads(sys.stdin.read())["error"]
print(sorted(e) == ["ccode", "description", "file", "function", "info", "line_number",
                    "log_type", "name", "original_ccode", "stack_trace", "type"])
print(e["type"], e["ccode"], e["original_ccode"], e["log_type"], isinstance(e["line_number"], int))
print(e["name"]); print(e["description"]); print(e["info"])
)",
                                               Text(reply));
    EXPECT_EQ(ZynTest::Lines(out),
              (std::vector<std::string>{
                  "True", "0 59 59 15 True", "ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND",
                  "The required json object wasn't found", "Required field missing params"}));
}

// A forwarding system must pass on an error it does not know, so the name and texts have to come
// from the peer's object and not from local tables.
TEST(Command, PeerErrorNamesSurviveForwarding)
{
    // A code this side has never registered, as another system writes it.
    const std::string peer =
        R"({"error":{"ccode":4000,"description":"Quota gone","file":"q.c","function":"f",)"
        R"("info":"user 7","line_number":88,"log_type":9,"name":"PEER_QUOTA_GONE",)"
        R"("original_ccode":4000,"stack_trace":"#0 f","type":0}})";
    YCommand::Ptr received = Parse(peer);
    // This reference points into the received command, which therefore has to stay alive for as
    // long as error is used.
    const YRemoteError& error = received->GetError();
    EXPECT_EQ(error.GetName(), "PEER_QUOTA_GONE");
    EXPECT_EQ(error.GetDescription(), "Quota gone");
    EXPECT_EQ(error.GetStackTrace(), "#0 f");

    YCommand::Ptr forwarded = YCommand::CreateRequest("x");
    forwarded->SetError(error);
    YCommand::Ptr again = Parse(Text(forwarded));
    EXPECT_EQ(again->GetError().GetName(), "PEER_QUOTA_GONE");
    // Both sides are parsed and written again before comparing, so the check covers the whole
    // error object and not the layout of the literal above.
    EXPECT_EQ(YObject(YString(Text(again))).Get<YObject>("error", 15).AsString(false),
              YObject(YString(peer)).Get<YObject>("error", 15).AsString(false));

    // Written through the YError form, the name comes from the registry.
    YCommand::Ptr plain = YCommand::CreateRequest("x");
    // The cast selects the other SetError overload at compile time. Code 4000 has no registered
    // name here, so UNKNOWN replaces PEER_QUOTA_GONE.
    plain->SetError(static_cast<const YError&>(error));
    EXPECT_EQ(Parse(Text(plain))->GetError().GetName(), "UNKNOWN");
}

// Separates the debug reader, which answers with text even for bad input, from the typed readers,
// which raise.
TEST(Command, ParameterReadersAndDebugTexts)
{
    YCommand::Ptr noParams = Parse("{}");
    EXPECT_EQ(noParams->GetRequestParamDebugString("x"), "<missing>");
    EXPECT_FALSE(noParams->HasRequestParam("x"));
    // A missing params member raises, while a missing name inside an existing params gives Null,
    // as checked further down.
    EXPECT_EQ(ZynTest::ExpectYError([&]() { noParams->GetRequestParamType("x"); }).code,
              Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);

    YCommand::Ptr command =
        Parse(R"({"params":{"a":[],"b":[1],"c":5,"d":{"k":true}},"result":[],"flags":1})");
    EXPECT_EQ(command->GetRequestParamDebugString("zz"), "<missing>");
    // An empty array stands for an empty object and prints as "{}"; the array [1] and the number 5
    // are not objects and yield the error text instead.
    EXPECT_EQ(command->GetRequestParamDebugString("a"), "{}");
    EXPECT_EQ(command->GetRequestParamDebugString("d"), R"({"k":true})");
    const std::string bad = command->GetRequestParamDebugString("b");
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. The middle of the message is left open.
    EXPECT_EQ(bad.rfind(" error parsing: ", 0), 0u) << bad;
    EXPECT_EQ(bad.back(), '>');
    EXPECT_EQ(command->GetRequestParamDebugString("c").rfind(" error parsing: ", 0), 0u);
    EXPECT_EQ(command->GetRequestParamType("c"), Zyn::JSON::Number);
    EXPECT_EQ(command->GetRequestParamType("none"), Zyn::JSON::Null);
    // An empty array also serves as an empty params object, so the lookup gives Null rather than
    // an error. The reply's result member behaves the same in the next check.
    EXPECT_EQ(Parse(R"({"params":[]})")->GetRequestParamType("x"), Zyn::JSON::Null);
    EXPECT_EQ(command->GetReplyResultType("x"), Zyn::JSON::Null);
    EXPECT_EQ(command->GetRequestParam<unsigned int>("c"), 5u);
    // The number 5 is not turned into a string: a wrong type raises its own code, distinct from
    // the one for a missing object.
    EXPECT_EQ(ZynTest::ExpectYError([&]() { command->GetRequestParam<YString>("c"); }).code,
              Zyn::ZYNERR_INVALID_PARAM);
}

// Sends plain values and binary data through text plus attachment list, the two parts that travel
// between systems.
TEST(Command, TypedValuesAndAttachmentsCrossTheWireForm)
{
    YCommand::Ptr request = YCommand::CreateRequest("upload");
    request->SetRequestParam<const char*>("name", "a.txt");
    request->SetRequestParam<bool>("force", true);
    request->SetRequestParam<Heap>("data", ZynTest::ToBytes("first"));
    request->SetRequestParam<Heap>("more", ZynTest::ToBytes("second"));
    // 1ULL << 40 does not fit in 32 bits, so a narrowing anywhere on the way would change the
    // value.
    request->SetReplyResult<unsigned long long>("size", 1ULL << 40);

    // What the session does: gather the attachments, write the text, and on
    // the other side install the received list on the parsed object.
    const YObject::AttachmentListPtr list = request->GetData();
    // One entry for each of the two Heap parameters; the string, the flag and the size stay in the
    // JSON text.
    ASSERT_EQ(list->size(), 2u);
    YObject parsed(request->AsString(false));
    YObject::AttachmentListPtr received = boost::make_shared<Zyn::JSON::AttachmentList>();
    // The entries are installed without names, so the copy must find each one by its position in
    // the list. Their order therefore has to stay as gathered.
    for (const Zyn::JSON::Attachment& entry : *list)
        received->emplace_back(YString(), entry.second);
    parsed.SetData(received);
    YCommand::Ptr copy = YCommand::Create(std::move(parsed));

    EXPECT_EQ(copy->GetRequestParam<YString>("name"), "a.txt");
    EXPECT_TRUE(copy->GetRequestParam<bool>("force"));
    EXPECT_EQ(ZynTest::ToStdString(copy->GetRequestParam<Heap>("data")), "first");
    EXPECT_EQ(ZynTest::ToStdString(copy->GetRequestParam<Heap>("more")), "second");
    // Read as a parameter, the bytes are copied and stay in the list.
    EXPECT_EQ(ZynTest::ToStdString(copy->GetRequestParam<Heap>("data")), "first");
    EXPECT_EQ(copy->GetReplyResult<unsigned long long>("size"), 1ULL << 40);
}

TEST(Command, EncryptedCommandAttachments)
{
    YCommand::Ptr command = YCommand::CreateRequest("e");
    EXPECT_FALSE(command->IsEncrypted());
    command->SetEncryptedCommand(ZynTest::ToBytes("one"));
    // The member holds a reference to the attachment rather than the bytes. A second call adds
    // another attachment and moves the reference on to index 1; it does not reuse index 0.
    EXPECT_EQ(command->Get<YString>("encrypted_command", 15), "BinaryIndex-0");
    command->SetEncryptedCommand(ZynTest::ToBytes("two"));
    EXPECT_EQ(command->Get<YString>("encrypted_command", 15), "BinaryIndex-1");
    EXPECT_TRUE(command->IsEncrypted());
    // The first read takes the bytes out of the command, so the second finds nothing left. This
    // differs from GetRequestParam, which copies.
    EXPECT_EQ(ZynTest::ToStdString(command->GetEncryptedCommand()), "two");
    EXPECT_EQ(ZynTest::ToStdString(command->GetEncryptedCommand()), "");

    // The reference is well formed, but there is no attachment at index 5, so the data is reported
    // as missing.
    YCommand::Ptr beyond = Parse(R"({"encrypted_command":"BinaryIndex-5"})");
    const ZynTest::CaughtError missing =
        ZynTest::ExpectYError([&]() { beyond->GetEncryptedCommand(); });
    EXPECT_EQ(missing.code, Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
    EXPECT_EQ(missing.info, "Required field missing data encrypted_command");
    // The prefix is matched with its exact case, so this text is not a reference at all and raises
    // the code for an invalid value.
    YCommand::Ptr cased = Parse(R"({"encrypted_command":"binaryindex-0"})");
    EXPECT_EQ(ZynTest::ExpectYError([&]() { cased->GetEncryptedCommand(); }).code,
              Zyn::ZYNERR_INVALID_PARAM);
}

// The counters are shared by the whole process and other tests change them too, so the checks
// compare against values taken at the start.
TEST(Command, CountsLiveAndMadeCommands)
{
    Zyn::Stats::YStatCounter& live = Zyn::Stats::Get(Zyn::Stats::io_command_current);
    Zyn::Stats::YStatCounter& made = Zyn::Stats::Get(Zyn::Stats::io_command_count);
    const unsigned long long liveBefore = live.Get();
    const unsigned long long madeBefore = made.Get();
    {
        // One command comes from a factory and one from parsed text, so both ways of making a
        // command are counted. Leaving the block releases both: the live count drops back, while
        // the count of commands made keeps its 2.
        YCommand::Ptr a = YCommand::CreateRequest("a");
        YCommand::Ptr b = Parse("{}");
        EXPECT_EQ(live.Get(), liveBefore + 2);
    }
    EXPECT_EQ(live.Get(), liveBefore);
    EXPECT_EQ(made.Get(), madeBefore + 2);
}
