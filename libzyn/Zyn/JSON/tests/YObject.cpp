/*
 * Exercises the JSON object as a keyed container, as a source of typed reads, and as the carrier
 * of binary attachments. Members are kept in byte order of their keys, and copies share the member
 * values, so the tests compare objects with an ordered map and look for changes seen through a
 * copy. Binary data sits in a list beside the members, which hold just a text reference such as
 * "BinaryIndex-0". Gathering moves the lists of nested objects into the top one and renumbers
 * those references, and a receiver installs a list to resolve them again. Expected failures are
 * caught as an error code and text.
 */
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YRegistrar.h"

#include "ZynTest/ExpectYError.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::JSON::AttachmentList;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;
typedef Zyn::Memory::YHeap<unsigned char> Bytes;
typedef boost::shared_ptr<YValue> ValuePtr;

using ZynTest::CatchYError;
using ZynTest::CaughtError;

Bytes MakeBytes(const std::string& content)
{
    // An empty string gives a buffer of size zero, and the copy is skipped because there is
    // nothing to copy.
    Bytes bytes(content.size());
    if (!content.empty())
        bytes.Copy(0, content.data(), content.size());
    return bytes;
}

std::string Content(const Bytes& bytes)
{
    // Returns early because offset 0 already lies past the end of an empty buffer.
    if (bytes.Size() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(bytes.RawOffset<unsigned char>(0, 0)),
                       bytes.Size());
}

// The object stored under key, for changing it in place the way nested
// objects are reached through their shared values.
YObject& Nested(const YObject& object, const char* key)
{
    // A missing key raises in Find and a value of another type raises in AsObject, so a wrong path
    // in a test ends here with an error.
    return const_cast<YObject&>(object.Find(key, 15)->AsObject());
}

TEST(JSONObject, EmptyObjectQueries)
{
    YObject object;
    EXPECT_EQ(object.GetType("x"), Zyn::JSON::Null);
    // FindOpt answers a missing key with an empty pointer, where Find below raises.
    EXPECT_FALSE(object.FindOpt("x"));
    object.IterateKeys(boost::function<void(const YString&)>()); // no member: no call, no error
    const CaughtError f = CatchYError([&] { object.Find("missing", 15); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
    EXPECT_EQ(f.info, "Required field missing missing");
    EXPECT_EQ(CatchYError([&] { object.Get<YString>("missing", 15); }).code,
              Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
}

// Keeps every line handed to the logger.
class RecordingLogger : public Zyn::Log::YLogBase
{
public:
    // Each context made by this factory points back at the logger, so a context must be released
    // before the logger goes away.
    RecordingLogger()
        : YLogBase([this]() { return new Zyn::Log::YLogCtx(this); })
    {
    }
    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        // The text is taken out before Reset, which readies the context for the next line.
        m_lines.push_back(std::string(YString(ctx)));
        ctx.Reset();
    }
    std::vector<std::string> m_lines;
};

TEST(JSONObject, MissingRequiredMemberIsLoggedUnderTheCallersLogType)
{
    auto owned = std::make_unique<RecordingLogger>();
    // The global logger takes ownership in the next statement, so this plain pointer is the test's
    // only way to reach the lines. It is not used after the logger is replaced at the end.
    RecordingLogger* logger = owned.get();
    Zyn::Log::InstallGlobalLogger(std::move(owned));
    const unsigned int logType = 15;
    Zyn::Log::GetGlobalRegistrar().EnableMessage(logType);
    const YObject object;
    EXPECT_THROW(object.Get<YString>("key", logType), Zyn::Exception::YError);
    Zyn::Log::GetGlobalRegistrar().DisableMessage(logType);
    // The same error is raised with logging disabled; the count of three lines below shows that
    // this second read added none.
    EXPECT_THROW(object.Get<YString>("key", logType), Zyn::Exception::YError);
    // Copied while the logger is still installed, since its lines cannot be counted on once it is
    // replaced.
    const std::vector<std::string> lines = logger->m_lines;
    // Drops this thread's context, which refers to the logger, while that logger still exists.
    logger->ReleaseThreadSpecificContext();
    Zyn::Log::InstallGlobalLogger(nullptr);

    // Find's line, the error's own line, then Get's line; nothing once disabled.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("YObject: Failed to find field "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("key"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Required field missing key"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("YObject: "), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("Required field missing key"), std::string::npos) << lines[2];
}

TEST(JSONObject, MembersAreOrderedByKeyBytes)
{
    YObject object;
    object.Set<unsigned int>("b", 1);
    object.Set<unsigned int>("a", 2);
    object.Set<unsigned int>("B", 3);
    // Two bytes above 0x7F. Sorted as unsigned bytes the key comes last, after "b" (0x62);
    // compared as signed chars it would come first.
    object.Set<unsigned int>("\xC3\xA9", 4);
    object.Set<unsigned int>("ab", 5);
    std::vector<std::string> keys;
    object.IterateKeys([&keys](const YString& key) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
    EXPECT_EQ(object.AsString(false), YString("{\"B\":3,\"a\":2,\"ab\":5,\"b\":1,\"\\u00E9\":4}"));
    // Here there is a member to visit, so the empty function really is called, unlike on the empty
    // object in the first test, and boost's exception arrives as a framework error.
    const CaughtError f =
        CatchYError([&] { object.IterateKeys(boost::function<void(const YString&)>()); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
    EXPECT_EQ(f.info, "call to empty boost::function");
}

// Every key of the reference is found with its number, keys not in it are
// not found, and iteration gives the reference's keys in byte order.
void ExpectSameMembers(const YObject& object, const std::map<std::string, unsigned int>& reference,
                       const std::vector<std::string>& absent)
{
    // Equal sizes are required first, because the loop below advances an iterator of the reference
    // once per member and would otherwise run past its end.
    ASSERT_EQ(object.Size(), reference.size());
    auto expected = reference.begin();
    for (const YObject::Members::value_type& member : object.GetMembers())
    {
        ASSERT_EQ(member.first, expected->first);
        ASSERT_EQ(member.second->AsNumber(), expected->second) << member.first;
        ++expected;
    }
    // Looks up each key on its own, since a correct order in iteration does not prove that the
    // search finds every member.
    for (const auto& entry : reference)
    {
        const ValuePtr& found = object.FindOpt(entry.first);
        ASSERT_TRUE(found) << entry.first;
        EXPECT_EQ(found->AsNumber(), entry.second) << entry.first;
    }
    for (const std::string& key : absent)
        EXPECT_FALSE(object.FindOpt(key)) << key;
}

// Objects small and large, filled in shuffled key order with keys replaced
// and removed on the way, read the same as an ordered map at every step;
// copies and moves keep what they hold.
TEST(JSONObject, MembersFilledInAnyOrderReadInKeyOrder)
{
    // The fixed seed gives the generator the same sequence in each run, so a failure can be
    // repeated.
    std::mt19937 rng(20261215);
    for (const unsigned int count : {5u, 31u, 40u, 3000u})
    {
        std::vector<std::string> keys;
        // The keys are distinct, because 7919 and 100003 have no common factor and i stays below
        // 100003. They also do not grow with i: 1 gives "k7919", but 13 gives 102947 % 100003, so
        // "k2944".
        for (unsigned int i = 0; i < count; ++i)
            keys.push_back("k" + std::to_string(i * 7919u % 100003u));
        std::shuffle(keys.begin(), keys.end(), rng);
        YObject object;
        std::map<std::string, unsigned int> reference;
        for (unsigned int i = 0; i < count; ++i)
        {
            object.Set<unsigned long long>(keys[i], i);
            reference[keys[i]] = i;
            // Now and then a key put before is put again with a new value.
            if (i % 5 == 4)
            {
                // Picks among the first i + 1 keys, so the key is already present and Put replaces
                // its value. The new numbers start at 100004 and cannot be mistaken for a first
                // value, which is below 3000.
                const std::string& again = keys[rng() % (i + 1)];
                object.Put(YString(again), YValue::Create<unsigned long long>(100000 + i));
                reference[again] = 100000 + i;
            }
            // The full comparison walks the whole object, so it runs on every 97th insertion and
            // the last one. The absent keys cannot occur: the generated ones are "k" and a number
            // without leading zeros.
            if (i % 97 == 0 || i + 1 == count)
                ExpectSameMembers(object, reference, {"k", "k00", "z", keys[i] + "x"});
        }
        // Taken before the removals, so that it can show below that it still has all its members.
        const YObject copy(object);
        // Removes each third key in insertion order, which is scattered in key order; with five
        // keys, keys[0] and keys[3] go and three stay.
        for (unsigned int i = 0; i < count; i += 3)
        {
            object.Remove(keys[i]);
            reference.erase(keys[i]);
        }
        // Removing a key that is not there changes nothing and raises nothing.
        object.Remove("not there");
        ExpectSameMembers(object, reference, {keys[0]});
        const YObject moved(std::move(object));
        // A moved-from object is empty and can still be queried.
        EXPECT_TRUE(object.Empty());
        ExpectSameMembers(moved, reference, {keys[0]});
        EXPECT_EQ(copy.Size(), count);
        EXPECT_TRUE(copy.FindOpt(keys[0]));
        // What is written reads back in the same order.
        const YObject again(moved.AsString(false));
        ExpectSameMembers(again, reference, {keys[0]});
    }
}

// Text with keys out of order and repeated reads as if each member had been
// put in turn: in key order, the last of equal keys kept.
TEST(JSONObject, ParsedKeysInAnyOrderAndRepeated)
{
    // The empty string is a legal key and sorts before all others. Of the two values for "b", 1
    // and 3, the later one stays, and likewise 5 for "a".
    const YObject small(YString("{\"b\":1,\"a\":2,\"b\":3,\"c\":4,\"a\":5,\"\":6}"));
    EXPECT_EQ(small.AsString(false), YString("{\"\":6,\"a\":5,\"b\":3,\"c\":4}"));
    const YObject repeated(YString("{\"a\":1,\"a\":2}"));
    EXPECT_EQ(repeated.AsString(false), YString("{\"a\":2}"));

    std::mt19937 rng(7);
    std::vector<unsigned int> order(2000);
    for (unsigned int i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::string text = "{";
    std::map<std::string, unsigned int> reference;
    for (unsigned int i = 0; i < order.size(); ++i)
    {
        // The remainder makes keys repeat: numbers 1500 to 1999 fall on 0 to 499 again. The 2000
        // members thus give 1500 distinct keys, 500 of them written twice at places far apart or
        // near, as the shuffle has it.
        const std::string key = "m" + std::to_string(order[i] % 1500);
        text += (i == 0 ? "\"" : ",\"") + key + "\":" + std::to_string(i);
        // Overwriting keeps the position of the last occurrence, the same rule the parser has to
        // follow.
        reference[key] = i;
    }
    text += "}";
    const YObject large{YString(text)};
    // The highest key is "m1499", so "m1500" must be absent.
    ExpectSameMembers(large, reference, {"m1500", "m"});
}

TEST(JSONObject, TextConstructorAndCopies)
{
    const YObject parsed(YString("{\"n\":{\"x\":1},\"s\":\"t\"}"));
    EXPECT_EQ(parsed.Get<YString>("s", 15), YString("t"));
    // Two kinds of failure: "[1]" is valid JSON but no object, while "{" is not valid JSON at all,
    // and each has its own code.
    EXPECT_EQ(CatchYError([] { YObject(YString("[1]")); }).code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(CatchYError([] { YObject(YString("{")); }).code, Zyn::ZYNERR_JSON_DECODE_FAILURE);

    // Copies share member values: a change through a nested object shows in both.
    YObject copy(parsed);
    // Compares the pointers, so equality means one shared value and not two alike.
    EXPECT_EQ(copy.FindOpt("n"), parsed.FindOpt("n"));
    Nested(copy, "n").Set<unsigned int>("y", 2);
    EXPECT_EQ(parsed.AsString(false), YString("{\"n\":{\"x\":1,\"y\":2},\"s\":\"t\"}"));
    // Replacing a member of the copy does not touch the source.
    copy.Set<YString>("s", "u");
    EXPECT_EQ(parsed.Get<YString>("s", 15), YString("t"));

    YObject moved(std::move(copy));
    EXPECT_TRUE(copy.Empty());
    EXPECT_EQ(moved.Get<YString>("s", 15), YString("u"));
}

TEST(JSONObject, TypedReads)
{
    YObject object(
        YString("{\"b\":\"yes\",\"n\":\"12\",\"big\":18446744073709551615,\"arr\":[1],\"e\":[],"
                "\"o\":{\"k\":1},\"s\":\"x\"}"));
    EXPECT_TRUE(object.Get<bool>("b", 15));
    // The same address twice means the converted bool is stored in the value and handed out by
    // reference, not converted anew.
    EXPECT_EQ(&object.Get<bool>("b", 15), &object.Get<bool>("b", 15));
    EXPECT_EQ(object.Get<unsigned int>("n", 15), 12u);
    EXPECT_EQ(object.Get<unsigned long long>("big", 15), 18446744073709551615ull);
    EXPECT_EQ(object.Get<Zyn::JSON::YArray>("arr", 15).size(), 1u);
    EXPECT_TRUE(object.Get<YObject>("e", 15).Empty()); // an empty array reads as an empty object
    EXPECT_EQ(object.Get<YObject>("o", 15).Get<unsigned int>("k", 15), 1u);
    EXPECT_EQ(CatchYError([&] { object.Get<YObject>("arr", 15); }).code, Zyn::ZYNERR_INVALID_PARAM);
    // Once converted to bool, a value cannot be read as another converted type.
    EXPECT_EQ(CatchYError([&] { object.Get<unsigned int>("b", 15); }).code,
              Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(CatchYError([&] { object.Get<YString>("big", 15); }).code, Zyn::ZYNERR_INVALID_PARAM);

    // The default must outlive the reference that GetOpt may return. An absent member and an
    // unreadable one, "x" as a number, both yield 9, but the text "12" converts and wins over the
    // default.
    const unsigned int fallback = 9;
    EXPECT_EQ(object.GetOpt<unsigned int>("absent", fallback), 9u);
    EXPECT_EQ(object.GetOpt<unsigned int>("s", fallback), 9u); // unreadable: the default
    EXPECT_EQ(object.GetOpt<unsigned int>("n", fallback), 12u);
}

TEST(JSONObject, AttachmentsAreGatheredWithRenumberedReferences)
{
    YObject top;
    // Each object numbers its own attachments from 0, so at this stage all three references in the
    // tree read "BinaryIndex-0".
    top.Set<Bytes>("t", MakeBytes("top"));
    YObject a;
    a.Set<Bytes>("d", MakeBytes("from a"));
    YObject b;
    b.Set<Bytes>("d", MakeBytes("from b"));
    top.Set<YObject>("a", a);
    top.Set<YObject>("b", b);
    EXPECT_EQ(Nested(top, "a").Get<YString>("d", 15), YString("BinaryIndex-0"));

    // Gathering appends the nested lists behind the object's own entry: "top" stays at 0, the
    // entry of "a" goes to 1 and that of "b" to 2. The references are rewritten to match, as
    // checked below.
    const YObject::AttachmentListPtr list = top.GetData();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(Content(*(*list)[0].second), "top");
    EXPECT_EQ(Content(*(*list)[1].second), "from a");
    EXPECT_EQ(Content(*(*list)[2].second), "from b");
    EXPECT_EQ((*list)[1].first, YString());
    EXPECT_EQ(top.Get<YString>("t", 15), YString("BinaryIndex-0"));
    EXPECT_EQ(Nested(top, "a").Get<YString>("d", 15), YString("BinaryIndex-1"));
    EXPECT_EQ(Nested(top, "b").Get<YString>("d", 15), YString("BinaryIndex-2"));
    EXPECT_TRUE(top.IsGathered());
    // A second call must return the same list without appending or renumbering again; otherwise
    // each send of the object would change it.
    EXPECT_EQ(top.GetData(), list);
    EXPECT_EQ(list->size(), 3u);
}

TEST(JSONObject, UnreferencedNestedAttachmentsStayBehind)
{
    YObject top;
    YObject removed;
    removed.Set<Bytes>("d", MakeBytes("r"));
    // Removing the member drops the reference but not the bytes, which stay in the object's list.
    // The next two objects lose their reference by overwriting it, with a number and with an empty
    // string.
    removed.Remove("d");
    YObject number;
    number.Set<Bytes>("d", MakeBytes("n"));
    number.Set<unsigned int>("d", 5);
    YObject empty;
    empty.Set<Bytes>("d", MakeBytes("e"));
    empty.Set<YString>("d", "");
    YObject twice;
    twice.Set<Bytes>("d", MakeBytes("first"));
    // The second buffer takes index 1 and the member now names it, which leaves the first without
    // a reference.
    twice.Set<Bytes>("d", MakeBytes("second"));
    top.Set<YObject>("1", removed);
    top.Set<YObject>("2", number);
    top.Set<YObject>("3", empty);
    top.Set<YObject>("4", twice);

    const YObject::AttachmentListPtr list = top.GetData();
    // One reference in a nested object is enough to bring its whole list along, so "first" moves
    // too although no member names it. Objects "1" to "3" hold no reference and add nothing.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(Content(*(*list)[0].second), "first");
    EXPECT_EQ(Content(*(*list)[1].second), "second");
    EXPECT_EQ(Nested(top, "4").Get<YString>("d", 15), YString("BinaryIndex-1"));
    // Their bytes are neither moved nor dropped: each of the three objects keeps its list of one.
    EXPECT_EQ(Nested(top, "1").GetAttachments()->size(), 1u);
    EXPECT_EQ(Nested(top, "2").GetAttachments()->size(), 1u);
    EXPECT_EQ(Nested(top, "3").GetAttachments()->size(), 1u);
    // After the move, object "4" may have no list or an empty one; either passes.
    EXPECT_FALSE(Nested(top, "4").GetAttachments() && !Nested(top, "4").GetAttachments()->empty());
}

TEST(JSONObject, ResolvingReferences)
{
    YObject object;
    object.Set<Bytes>("x", MakeBytes("bytes"));
    // Get lends the buffer and can be repeated, but GetData with a key takes the bytes out, so its
    // second call returns an empty buffer. The two reads with Get therefore have to come first.
    EXPECT_EQ(Content(object.Get<Bytes>("x", 15)), "bytes");
    EXPECT_EQ(Content(object.Get<Bytes>("x", 15)), "bytes");
    EXPECT_EQ(Content(object.GetData("x", 15)), "bytes");
    EXPECT_EQ(Content(object.GetData("x", 15)), "");

    object.Set<YString>("plain", "hello");
    // Three ways to fail to resolve: text not in the form of an index, an index past the end (7 in
    // a list of one), and a member that is no string. The first has a code of its own, and the
    // messages tell the other two apart.
    CaughtError f = CatchYError([&] { object.GetData("plain", 15); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(f.info, "No such data index << hello");
    object.Set<YString>("far", "BinaryIndex-7");
    f = CatchYError([&] { object.GetData("far", 15); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
    EXPECT_EQ(f.info, "Required field missing data far");
    object.Set<unsigned int>("num", 1);
    f = CatchYError([&] { object.GetData("num", 15); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
    EXPECT_EQ(f.info, "Field was not of String num");
    f = CatchYError([&] { object.Get<Bytes>("none", 15); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);

    // Parsed text brings a reference but no list, and without SetData it fails just like an index
    // past the end.
    const YObject received(YString("{\"x\":\"BinaryIndex-0\"}"));
    f = CatchYError([&] { const_cast<YObject&>(received).GetData("x", 15); });
    EXPECT_EQ(f.code, Zyn::ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND);
    EXPECT_EQ(f.info, "Required field missing data x");
}

// A received entry without bytes reads as an empty buffer, from several
// threads at once: reading it writes to nothing the threads share (under
// ThreadSanitizer a shared empty buffer moved from would show as a race).
TEST(JSONObject, EntriesWithoutBytesReadEmptyOnSeveralThreads)
{
    const YObject::AttachmentListPtr list = boost::make_shared<AttachmentList>();
    // The single entry holds a null pointer, and all four objects share the list, so every thread
    // resolves to this entry.
    list->emplace_back(YString(), boost::shared_ptr<Bytes>());
    std::vector<YObject> objects(4);
    for (YObject& object : objects)
    {
        object.Set<YString>("x", "BinaryIndex-0");
        object.SetData(list);
    }
    std::vector<std::thread> threads;
    // One counter per thread, each a separate int, so that the counting itself adds no shared
    // write. They are read after all threads have been joined.
    std::vector<int> nonEmpty(objects.size(), 0);
    for (std::size_t i = 0; i < objects.size(); ++i)
    {
        // The index is captured by value because the loop changes i while the threads run.
        threads.emplace_back([&objects, &nonEmpty, i] {
            for (int n = 0; n < 200; ++n)
            {
                if (objects[i].GetData("x", 15).Size() != 0 ||
                    objects[i].Get<Bytes>("x", 15).Size() != 0)
                    ++nonEmpty[i];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nonEmpty, std::vector<int>(objects.size(), 0));
    // The pointer is still null, so no read has put a buffer into the shared list.
    EXPECT_FALSE((*list)[0].second);
}

// Builds a tree with attachments at several depths, inside objects and
// arrays; returns the expected bytes by member path.
void AddLevel(YObject& object, int depth, std::vector<std::string>& contents)
{
    // The length and the filler byte both depend on the depth, so a swapped or cut blob would
    // show. Depth 64 adds 2368 % 200 = 168 bytes of value 64, depth 10 adds 170 line feeds, and
    // depth 0 adds none.
    const std::string content =
        "level " + std::to_string(depth) + std::string(depth * 37 % 200, '\x00' + depth);
    object.Set<Bytes>("blob", MakeBytes(content));
    // Recorded before going deeper, so the expected list has the outer level first, the order
    // gathering has to produce.
    contents.push_back(content);
    if (depth == 0)
        return;
    YObject child;
    AddLevel(child, depth - 1, contents);
    // Even depths store the child directly, odd ones as the second element of an array behind a
    // number, so gathering must also look inside arrays. Child follows the same layout and has to
    // change with it.
    if (depth % 2 == 0)
    {
        object.Set<YObject>("child", child);
    }
    else
    {
        Zyn::JSON::YArray array;
        array.push_back(YValue::Create<unsigned int>(1));
        array.push_back(YValue::Create<YObject>(child));
        object.Set<Zyn::JSON::YArray>("child", array);
    }
}

const YObject& Child(const YObject& object)
{
    // The type of the member decides which of the two layouts applies; in an array the object is
    // at index 1, after the number.
    const ValuePtr& child = object.Find("child", 15);
    if (child->IsObject())
        return child->AsObject();
    return child->AsArray()[1]->AsObject();
}

TEST(JSONObject, TreeSurvivesTheWireByteExact)
{
    const int depth = 64;
    YObject top;
    std::vector<std::string> contents;
    AddLevel(top, depth, contents);

    // Sender: gather, write text, send blobs in list order.
    const YObject::AttachmentListPtr gathered = top.GetData();
    ASSERT_EQ(gathered->size(), contents.size());
    const YString text = top.AsString(false);
    std::vector<std::string> blobs;
    for (const auto& entry : *gathered)
        blobs.push_back(Content(*entry.second));
    EXPECT_EQ(blobs, contents); // pre-order walk: each level before the deeper ones

    // Receiver: parse, install a list of unnamed entries, resolve anywhere.
    YObject received(text);
    YObject::AttachmentListPtr list = boost::make_shared<AttachmentList>();
    for (const std::string& blob : blobs)
        list->emplace_back(YString(), boost::make_shared<Bytes>(MakeBytes(blob)));
    // Called once on the top object, yet the loop below finds the same list at every level, so
    // nested objects can resolve their own references.
    received.SetData(list);
    const YObject* level = &received;
    for (int i = 0; i <= depth; ++i)
    {
        SCOPED_TRACE(i);
        // Each level holds one blob and the outer ones come first, so level i must refer to index
        // i, from 0 up to 64.
        EXPECT_EQ(level->Get<YString>("blob", 15), YString("BinaryIndex-" + std::to_string(i)));
        EXPECT_EQ(level->GetAttachments(), list);
        EXPECT_EQ(Content(const_cast<YObject*>(level)->GetData("blob", 15)), contents[i]);
        if (i < depth)
            level = &Child(*level);
    }
    // A received list is installed, not gathered again.
    EXPECT_EQ(received.GetData()->size(), contents.size());
}

TEST(JSONObject, IterateObjectsIsPreOrder)
{
    // The ids give the expected visiting order. The outer object is visited first although its
    // "id" member sorts last, and an object is found even in an array within an array.
    const YObject object(YString(
        "{\"a\":{\"id\":\"1\",\"z\":[{\"id\":\"2\"},[{\"id\":\"3\"}]]},\"b\":{\"id\":\"4\"},"
        "\"id\":\"0\"}"));
    std::vector<std::string> seen;
    YObject::IterateObjects(const_cast<YObject&>(object),
                            [&seen](YObject& o) { seen.push_back(o.Get<YString>("id", 15)); });
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    const CaughtError f = CatchYError([&] {
        YObject::IterateObjects(const_cast<YObject&>(object), boost::function<void(YObject&)>());
    });
    EXPECT_EQ(f.code, Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
}

} // namespace
