/*
 * Checks how JSONRPC reads messages from objects and writes them back, by comparing compact JSON
 * text and error codes. A table of messages covers valid requests, valid responses and refused
 * combinations; two further tests cover the version check and the writing of messages built by
 * hand. Failures are collected with CatchYError, whose code is 0 when the call raised nothing.
 */
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/JSONRPC.h"
#include "Zyn/JSON/YObject.h"

#include "ZynTest/ExpectYError.h"

#include <gtest/gtest.h>

namespace
{

using Zyn::YString;
using Zyn::JSON::JSONRPC;
using Zyn::JSON::YObject;

using ZynTest::CatchYError;

// The examples published with the JSON-RPC 2.0 standard, as received objects.
TEST(JSONRPC, PublishedStandardExamples)
{
    struct Case
    {
        const char* text;
        bool request;
        bool response;
        const char* written; // null: reading fails with 164
    };
    // Expected texts have their members in key order and no blanks, so they can differ from the
    // input in order alone. Numbers are written as unsigned 64-bit values: the code -32601 becomes
    // 2^64 - 32601 = 18446744073709519015. The refused rows are a result without an id, a method
    // together with a result, a method that is not a text, params that are a plain text, and a
    // boolean id. An id of null is accepted beside an error.
    const Case cases[] = {
        {R"({"jsonrpc": "2.0", "method": "subtract", "params": [42, 23], "id": 1})", true, false,
         R"({"id":1,"jsonrpc":"2.0","method":"subtract","params":[42,23]})"},
        {R"({"jsonrpc": "2.0", "method": "subtract", "params": {"subtrahend": 23, "minuend": 42}, "id": 3})",
         true, false,
         R"({"id":3,"jsonrpc":"2.0","method":"subtract","params":{"minuend":42,"subtrahend":23}})"},
        {R"({"jsonrpc": "2.0", "method": "update", "params": [1,2,3,4,5]})", true, false,
         R"({"jsonrpc":"2.0","method":"update","params":[1,2,3,4,5]})"},
        {R"({"jsonrpc": "2.0", "method": "foobar"})", true, false,
         R"({"jsonrpc":"2.0","method":"foobar"})"},
        {R"({"jsonrpc": "2.0", "result": 19, "id": 1})", false, true,
         R"({"id":1,"jsonrpc":"2.0","result":19})"},
        {R"({"jsonrpc": "2.0", "result": "x", "id": "abc"})", false, true,
         R"({"id":"abc","jsonrpc":"2.0","result":"x"})"},
        {R"({"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found"}, "id": "1"})",
         false, true,
         R"({"error":{"code":18446744073709519015,"message":"Method not found"},"id":"1","jsonrpc":"2.0"})"},
        {R"({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"}, "id": null})",
         false, true,
         R"({"error":{"code":18446744073709518916,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc": "2.0", "result": 7})", false, false, nullptr},
        {R"({"jsonrpc": "2.0", "method": "m", "result": 1, "id": 1})", false, false, nullptr},
        {R"({"jsonrpc": "2.0", "method": 1, "params": "bar"})", false, false, nullptr},
        {R"({"jsonrpc": "2.0", "method": "m", "params": "bar"})", false, false, nullptr},
        {R"({"jsonrpc": "2.0", "method": "m", "id": true})", false, false, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const YObject object{YString(c.text)};
        JSONRPC message;
        const unsigned int code = CatchYError([&] { message.FromJSON(object); }).code;
        if (c.written == nullptr)
        {
            // A refused row ends here, so its request and response columns are not looked at.
            EXPECT_EQ(code, Zyn::ZYNERR_JSON_DECODE_FAILURE);
            continue;
        }
        // Stops the whole test, not just this row, because the checks below need a message that
        // was read successfully.
        ASSERT_EQ(code, 0u);
        EXPECT_EQ(message.IsValidRequest(), c.request);
        EXPECT_EQ(message.IsValidResponse(), c.response);
        EXPECT_EQ(message.ToJSON().AsString(false), YString(c.written));
        // The message shares the object's values.
        EXPECT_EQ(message.id, object.FindOpt("id"));
    }
}

TEST(JSONRPC, VersionIsCheckedFirst)
{
    const YObject old(YString(R"({"jsonrpc": "1.0", "method": "m"})"));
    JSONRPC message;
    EXPECT_EQ(CatchYError([&] { message.FromJSON(old); }).code, Zyn::ZYNERR_JSON_DECODE_FAILURE);
    EXPECT_FALSE(message.method); // fields unchanged
    // An absent version and a version that is a number have their own codes, different from that
    // of a wrong version text. Here the constructor does the reading, so it raises the same way as
    // FromJSON.
    EXPECT_EQ(CatchYError([] { JSONRPC(YObject(YString(R"({"method": "m"})"))); }).code,
              Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
    EXPECT_EQ(
        CatchYError([] { JSONRPC(YObject(YString(R"({"jsonrpc": 2, "method": "m"})"))); }).code,
        Zyn::ZYNERR_INVALID_PARAM);
}

TEST(JSONRPC, WritingResponsesAndInvalidMessages)
{
    JSONRPC message;
    // A message with no field set cannot be written, but the id alone is enough, as the next check
    // shows.
    EXPECT_EQ(CatchYError([&] { message.ToJSON(); }).code, Zyn::ZYNERR_JSON_ENCODE_FAILURE);

    message.id = Zyn::JSON::YValue::Create<unsigned int>(4);
    EXPECT_EQ(message.ToJSON().AsString(false), YString(R"({"id":4,"jsonrpc":"2.0"})"));
    message.result = Zyn::JSON::YValue::Create<YString>("r");
    message.error = Zyn::JSON::YValue::Create<YString>("e");
    // With both a result and an error set, only the result is written and the error is dropped
    // without a failure.
    EXPECT_EQ(message.ToJSON().AsString(false),
              YString(R"({"id":4,"jsonrpc":"2.0","result":"r"})"));
    // The written object holds copies, not the message's own values.
    EXPECT_NE(message.ToJSON().FindOpt("id"), message.id);
}

} // namespace
