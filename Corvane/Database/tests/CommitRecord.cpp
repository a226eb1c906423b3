/*
 * Checks the ordering, equality, text form and JSON form of a commit record, with Python's own
 * results as the reference for order and JSON. The order test sends one text line per record to a
 * script and compares what it prints, so the line helper and the script must keep the same layout.
 * The JSON tests write a record, read Python's output back, and then run a table of inputs that
 * must each raise a given code and text. Every test builds its own records and depends on no other
 * test.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Database/YCommitRecord.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Time/DisplayString.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using Corvane::Database::YCommitRecord;
using Zyn::Time::YUtc;
using Zyn::Type::YUuid;

namespace
{
YUuid Uuid(const char* text)
{
    return YUuid(Zyn::YString(text));
}

// "time stream-bytes-in-hex uuid" for a record, as the Python side prints it.
std::string Line(const YCommitRecord& record)
{
    // Hex keeps stream bytes such as 0xe9 or 0xff out of the text. An empty stream id leaves two
    // spaces in a row, which the script's split(' ') reads back as an empty middle field.
    return std::to_string(record.backupSessionTime.GetSeconds()) + " " +
           ZynTest::ToHex(std::string(record.streamId.c_str(), record.streamId.size())) + " " +
           record.commitId.GetString().c_str();
}

// A set of records orders them as Python's sort on (time, stream bytes, UUID
// bytes) does.
TEST(CommitRecordTest, OrderIsPythonsSortOnTimeStreamBytesAndUuidBytes)
{
    // The leading bytes 0x7f and 0xff tell an unsigned comparison from a signed one, which would
    // put ff before 00. The first two ids tell a comparison that starts at the first byte from one
    // that starts at the last.
    const char* const uuids[] = {
        "00000000-0000-0000-0000-000000000001", "01000000-0000-0000-0000-000000000000",
        "00ff0000-0000-0000-0000-000000000000", "ff000000-0000-0000-0000-000000000000",
        "7fffffff-ffff-ffff-ffff-ffffffffffff"};
    // Byte order differs here from other plausible orders: "10" comes before "2", "B" before "bs",
    // and "b\xe9" after "bs1" because 0xe9 is above 's' only when bytes are unsigned. The empty id
    // comes first.
    const char* const streams[] = {"", "1", "10", "2", "bs", "bs1", "b\xe9", "\xff", "B"};
    // 4294967296 is 2^32: cut to 32 bits it would become 0 and tie with the first time.
    const long long times[] = {0, 5, 1700000000, 4294967296LL};
    std::set<YCommitRecord> set;
    std::string input;
    // Since 7 leaves remainder 1 when divided by 3, every third combination is skipped: 60 of 4 *
    // 9 * 5 = 180, so 120 records remain.
    unsigned int n = 0;
    for (long long t : times)
        for (const char* s : streams)
            for (const char* u : uuids)
            {
                // A spread of the combinations, inserted out of order.
                if ((++n * 7) % 3 == 0)
                    continue;
                const YCommitRecord record(YUtc(t), s, Uuid(u));
                set.insert(record);
                // Each line goes in front, so Python receives the rows in the reverse of the order
                // they were inserted and has to sort them itself.
                input = Line(record) + "\n" + input;
            }
    std::string ours;
    for (const YCommitRecord& record : set)
        ours += Line(record) + "\n";
    // The tuples compare time, then stream bytes, then UUID bytes. Two different records that the
    // set took for equal would leave a line out of ours, so the comparison also catches a tie.
    const std::string python = ZynTest::RunPython(
        "import sys, uuid\n"
        "rows = [l.split(' ') for l in sys.stdin.read().splitlines()]\n"
        "rows = [(int(t), bytes.fromhex(s), uuid.UUID(u).bytes, u) for t, s, u in rows]\n"
        "for t, s, b, u in sorted(rows):\n"
        "    print(t, s.hex(), u)\n",
        input);
    EXPECT_EQ(ours, python);
}

TEST(CommitRecordTest, EqualityNullAndTextForm)
{
    const YCommitRecord a(YUtc(10), "bs1", Uuid("0123abcd-0000-0000-0000-0000000000ff"));
    struct Case
    {
        YCommitRecord other;
        bool equal;
    };
    // The first row is the id of a in upper case, equal because the text is parsed to a UUID. Each
    // later row changes one field alone: time 10 to 11, "bs1" to "bs10", last byte ff to fe.
    const Case cases[] = {
        {YCommitRecord(YUtc(10), "bs1", Uuid("0123ABCD-0000-0000-0000-0000000000FF")), true},
        {YCommitRecord(YUtc(11), "bs1", Uuid("0123abcd-0000-0000-0000-0000000000ff")), false},
        {YCommitRecord(YUtc(10), "bs10", Uuid("0123abcd-0000-0000-0000-0000000000ff")), false},
        {YCommitRecord(YUtc(10), "bs1", Uuid("0123abcd-0000-0000-0000-0000000000fe")), false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(a == c.other, c.equal) << Line(c.other);
        EXPECT_EQ(a != c.other, !c.equal) << Line(c.other);
        // Exactly the unequal records must be ordered one way or the other, so a set and
        // operator== agree on what a duplicate is.
        EXPECT_EQ(a < c.other || c.other < a, !c.equal) << Line(c.other);
    }

    // The commit id alone decides: a time and a stream id do not make a record with a null id
    // non-null, and time 0 with an empty stream id does not make one null. The last two ids have a
    // single bit set, at either end of the UUID.
    EXPECT_TRUE(YCommitRecord().IsNull());
    EXPECT_TRUE(YCommitRecord(YUtc(5), "bs1", YUuid()).IsNull());
    EXPECT_FALSE(YCommitRecord(YUtc(0), "", Uuid("00000000-0000-0000-0000-000000000001")).IsNull());
    EXPECT_FALSE(YCommitRecord(YUtc(0), "", Uuid("80000000-0000-0000-0000-000000000000")).IsNull());

    Zyn::YStream stream;
    stream << a;
    EXPECT_EQ(Zyn::YString(stream), Zyn::YString("YCommitRecord(backupSessionTime = ") +
                                        Zyn::Time::GetDateTimeString(YUtc(10), true, true) +
                                        ", streamId = bs1, commitId = "
                                        "0123abcd-0000-0000-0000-0000000000ff)");
}

TEST(CommitRecordTest, TheJsonFormIsWhatPythonReadsAndWrites)
{
    // A lone 0xe9 is not valid UTF-8. Python's surrogateescape holds it as one surrogate and
    // encodes it back to the same byte, so the script shows whether the byte survived.
    const YCommitRecord record(YUtc(1700000001), "bs\xe9",
                               Uuid("A0B1C2D3-E4F5-4677-8899-AABBCCDDEEFF"));
    const boost::shared_ptr<Zyn::JSON::YValue> value =
        Zyn::JSON::YValue::Create<YCommitRecord>(record);
    const std::string json = value->Stringify(false).c_str();
    EXPECT_EQ(ZynTest::RunPython("import json, sys\n"
                                 "o = json.loads(sys.stdin.read())\n"
                                 "print(list(o))\n"
                                 "print(o['backup_session_time'])\n"
                                 "print(o['stream_id'].encode('utf-8', 'surrogateescape').hex())\n"
                                 "print(o['commit_id'])\n",
                                 json),
              "['backup_session_time', 'commit_id', 'stream_id']\n1700000001\n" +
                  ZynTest::ToHex("bs\xe9") + "\na0b1c2d3-e4f5-4677-8899-aabbccddeeff\n");

    // Python's form, an upper-case id and members in another order, read back.
    const std::string python = ZynTest::RunPython(
        "import json\n"
        "print(json.dumps({'stream_id': 'bs' + b'\\xe9'.decode('utf-8', "
        "'surrogateescape'), 'commit_id': 'A0B1C2D3-E4F5-4677-8899-AABBCCDDEEFF', "
        "'backup_session_time': 1700000001, 'more': 1}))\n");
    const Zyn::JSON::YObject parsed{Zyn::YString(python)};
    const boost::shared_ptr<Zyn::JSON::YValue> parsedValue =
        Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(parsed);
    EXPECT_EQ(parsedValue->Convert<YCommitRecord>(), record);
    // Get converts once and keeps the record in the value (a YAny cast).
    const YCommitRecord& kept = parsedValue->Get<YCommitRecord>();
    EXPECT_EQ(kept, record);
    EXPECT_EQ(&parsedValue->Get<YCommitRecord>(), &kept);
    EXPECT_EQ(ZynTest::ExpectYError([&]() { parsedValue->Get<Zyn::YString>(); }).code, 58u);
    // As a member of an object, read like any other type.
    Zyn::JSON::YObject holder;
    holder.Set<YCommitRecord>("c", record);
    EXPECT_EQ(holder.Get<YCommitRecord>("c", 15), record);
}

TEST(CommitRecordTest, FormsThatCannotBeReadMakeNoRecord)
{
    struct Case
    {
        const char* json;
        unsigned int code;
        const char* info;
    };
    // Where commit_id is "x", which is no UUID either, the expected error is still that of the
    // other bad member, so the id's text is parsed after the other two are read.
    const Case cases[] = {
        {R"([1])", 58, "Unable to cast "},
        {R"("text")", 58, "Unable to cast "},
        {R"({"stream_id":"s","commit_id":"00000000-0000-0000-0000-000000000001"})", 59,
         "Required field missing backup_session_time"},
        {R"({"backup_session_time":1,"commit_id":"00000000-0000-0000-0000-000000000001"})", 59,
         "Required field missing stream_id"},
        {R"({"backup_session_time":1,"stream_id":"s"})", 59, "Required field missing commit_id"},
        {R"({"backup_session_time":{},"stream_id":"s","commit_id":"x"})", 164,
         "Unable to convert uint64_t"},
        {R"({"backup_session_time":1,"stream_id":5,"commit_id":"x"})", 58, "Unable to cast "},
        {R"({"backup_session_time":1,"stream_id":"s","commit_id":false})", 58, "Unable to cast "},
        {R"({"backup_session_time":1,"stream_id":"s","commit_id":"nope"})", 58,
         "Failed to parse uuid string nope"},
    };
    for (const Case& c : cases)
    {
        // Parse takes the address of a pointer, so it gets a copy, and c.json still points at the
        // whole text for the messages below.
        const char* cursor = c.json;
        const boost::shared_ptr<Zyn::JSON::YValue> value = Zyn::JSON::YValue::Parse(&cursor);
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&]() { value->Convert<YCommitRecord>(); });
        EXPECT_EQ(e.code, c.code) << c.json;
        // Code 58 stands for both a wrong type and an unreadable UUID, so only the text tells
        // those rows apart.
        EXPECT_EQ(e.info, c.info) << c.json;
    }
    // Decimal text and a boolean are numbers.
    const char* text = R"({"backup_session_time":"42","stream_id":"s",)"
                       R"("commit_id":"00000000-0000-0000-0000-000000000001"})";
    EXPECT_EQ(Zyn::JSON::YValue::Parse(&text)->Convert<YCommitRecord>().backupSessionTime,
              YUtc(42));
}
} // namespace
