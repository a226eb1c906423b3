// The job path's JSON form both ways, checked against Python's json module.
#include "Corvane/Core/JobPathJson.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

namespace
{
using Backup::YJobPath;
using Component = Backup::YJobPath::Component;

boost::shared_ptr<Zyn::JSON::YValue> ParseJson(const std::string& text)
{
    // Parse takes the address of the pointer, so a named local is needed; it points into text,
    // which outlives the call.
    const char* cursor = text.c_str();
    return Zyn::JSON::YValue::Parse(&cursor);
}

YJobPath ReadPath(const std::string& text)
{
    // The parsed value is a temporary released at the end of this statement, so the path goes out
    // by value rather than as a reference into it. An error thrown while parsing or converting
    // passes through to the caller.
    return ParseJson(text)->Convert<YJobPath>();
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Bytes are taken as unsigned because a negative char would give a negative index into digits.
    // 0xC3 gives 12 and 3, hence "c3", the same lower-case form that Python's hex() prints.
    for (unsigned char b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Python reads each line as JSON and prints, per component, class id,
// subclass id, the name's bytes (surrogate escapes turned back into bytes)
// in hex, and the display name in hex or "-" when absent.
const char* const kReader = R"PY(
import json, sys
for line in sys.stdin:
    doc = json.loads(line)
    assert list(doc.keys()) == ['components'], doc
    out = []
    for c in doc['components']:
        assert isinstance(c['class_id'], int) and isinstance(c['subclass_id'], int)
        name = c['name'].encode('utf-8', 'surrogateescape').hex()
        disp = c['display_name'].encode('utf-8', 'surrogateescape').hex() if 'display_name' in c else '-'
        out.append('%d,%d,%s,%s' % (c['class_id'], c['subclass_id'], name, disp))
    print(' '.join(out) if out else 'empty')
)PY";

// Checks each case twice: Python's reading of the written text against the expected line, then the
// path read back against the path it was written from. A mistake shared by writer and reader could
// pass the second check but would show in the first.
TEST(JobPathJson, WrittenPathsReadByPythonAndBackUnchanged)
{
    struct Case
    {
        std::vector<Component> components;
        std::string expected; // what Python prints
    };
    const std::string multiByte = "\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80";
    // FF and FE never occur in UTF-8, and C3 opens a two-byte sequence that "(" cannot continue,
    // so these bytes reach Python's result only if they are carried as surrogate escapes.
    const std::string notUtf8 = "a\xFF\xFE\xC3(z";
    const std::vector<Case> cases = {
        {{}, "empty"},
        // A display name equal to the name is not kept, so not written.
        {{Component("Os Filters", "Os Filters", 1815, 33)}, "1815,33," + Hex("Os Filters") + ",-"},
        {{Component("File Systems", "Disks", 1814, 7), Component("home", "", 1538, 0)},
         "1814,7," + Hex("File Systems") + "," + Hex("Disks") + " 1538,0," + Hex("home") + ",-"},
        {{Component(multiByte, notUtf8, 4294967295u, 65535)},
         "4294967295,65535," + Hex(multiByte) + "," + Hex(notUtf8)},
        {{Component(notUtf8, "", 1539, 0)}, "1539,0," + Hex(notUtf8) + ",-"},
    };
    std::string input;
    for (const Case& c : cases)
    {
        YJobPath path;
        for (const Component& component : c.components)
            path.AppendComponent(component);
        // The Python loop takes one document per line, so the text from Stringify(false) must hold
        // no raw line break; one inside a document would split it in two.
        input += Zyn::JSON::YValue::Create<YJobPath>(path)->Stringify(false) + "\n";
    }
    const std::vector<std::string> lines = ZynTest::Lines(ZynTest::RunPython(kReader, input));
    // Fatal, because the loop below indexes lines by case number. The empty path still takes up a
    // line, since the reader prints "empty" for it.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(lines[i], cases[i].expected) << "case " << i;
        YJobPath path;
        for (const Component& component : cases[i].components)
            path.AppendComponent(component);
        const std::string text = Zyn::JSON::YValue::Create<YJobPath>(path)->Stringify(false);
        const YJobPath back = ReadPath(text);
        // Fatal, because the loop below calls GetComponent on both paths with an index bounded by
        // the count of one.
        ASSERT_EQ(back.GetComponentCount(), path.GetComponentCount()) << "case " << i;
        for (unsigned long k = 0; k < path.GetComponentCount(); ++k)
        {
            EXPECT_EQ(back.GetComponent(k).m_classId, path.GetComponent(k).m_classId);
            EXPECT_EQ(back.GetComponent(k).m_subclassId, path.GetComponent(k).m_subclassId);
            EXPECT_EQ(std::string(back.GetComponent(k).m_name),
                      std::string(path.GetComponent(k).m_name));
            // Compared with the built path, not with the case's own component: where the display
            // name equals the name, the built path has already dropped it.
            EXPECT_EQ(std::string(back.GetComponent(k).m_displayName),
                      std::string(path.GetComponent(k).m_displayName));
        }
    }
}

TEST(JobPathJson, ReadingFollowsTheJsonLayerAndRefusesBadEntries)
{
    struct Case
    {
        const char* json;
        unsigned int code; // 0: read succeeds
        unsigned int classId;
        unsigned short subclassId;
        const char* displayName;
    };
    // Numbers are converted leniently: 65537 keeps its low 16 bits and becomes subclass 1, "12"
    // becomes 12 and true becomes 1. A class id of 4294967296, one more than 32 bits hold, is
    // refused with 111 instead of being cut. A missing required member gives 59, a member of the
    // wrong kind 58.
    const Case cases[] = {
        {R"({"components":[]})", 0, 0, 0, ""},
        {R"({"components":[{"class_id":1815,"subclass_id":65537,"name":"a"}]})", 0, 1815, 1, ""},
        {R"({"components":[{"class_id":"12","subclass_id":0,"name":"a"}]})", 0, 12, 0, ""},
        {R"({"components":[{"class_id":true,"subclass_id":false,"name":"a"}]})", 0, 1, 0, ""},
        // A display name read from JSON is kept even when equal to the name.
        {R"({"components":[{"class_id":1,"subclass_id":2,"name":"a","display_name":"a","x":1}]})",
         0, 1, 2, "a"},
        {R"({"components":[{"class_id":4294967296,"subclass_id":0,"name":"a"}]})", 111, 0, 0, ""},
        {R"({"components":[{"class_id":1,"subclass_id":0}]})", 59, 0, 0, ""},
        {R"({"components":[{"subclass_id":0,"name":"a"}]})", 59, 0, 0, ""},
        {R"({"other":[]})", 59, 0, 0, ""},
        {R"({"components":{}})", 58, 0, 0, ""},
        {R"([])", 58, 0, 0, ""},
        {R"({"components":[{"class_id":1,"subclass_id":0,"name":7}]})", 58, 0, 0, ""},
        // File-system entries whose names would leave the object's root.
        {R"({"components":[{"class_id":1538,"subclass_id":0,"name":".."}]})", 58, 0, 0, ""},
        {R"({"components":[{"class_id":1539,"subclass_id":0,"name":"a/b"}]})", 58, 0, 0, ""},
        {R"({"components":[{"class_id":1538,"subclass_id":0,"name":""}]})", 58, 0, 0, ""},
        {R"({"components":[{"class_id":1538,"subclass_id":0,"name":"."}]})", 58, 0, 0, ""},
        // The same names are plain names for other classes.
        {R"({"components":[{"class_id":1815,"subclass_id":0,"name":".."}]})", 0, 1815, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        YJobPath path;
        // When ReadPath throws, the assignment never happens and path stays empty.
        const ZynTest::CaughtError error = ZynTest::CatchYError([&] { path = ReadPath(c.json); });
        EXPECT_EQ(error.code, c.code) << error.summary;
        // An empty path has no root to compare. This covers the empty component list and also a
        // read that failed unexpectedly, which the check above has already reported.
        if (c.code != 0 || path.IsEmpty())
            continue;
        EXPECT_EQ(path.GetRoot().m_classId, c.classId);
        EXPECT_EQ(path.GetRoot().m_subclassId, c.subclassId);
        EXPECT_EQ(std::string(path.GetRoot().m_displayName), c.displayName);
    }
}

TEST(JobPathJson, NamesAndPathsLongerThanTheSystemTakesAreRefused)
{
    // The name is pasted in without JSON escaping, so it must hold no quotes, backslashes or
    // control characters.
    auto component = [](unsigned int classId, const std::string& name) {
        return R"({"class_id":)" + std::to_string(classId) + R"(,"subclass_id":0,"name":")" + name +
               R"("})";
    };
    auto path = [](const std::vector<std::string>& components) {
        std::string text = R"({"components":[)";
        for (std::size_t i = 0; i < components.size(); ++i)
            text += (i ? "," : "") + components[i];
        return text + "]}";
    };
    const std::string volume = component(1815, "/");
    // Entries of 255 bytes down to where the path reaches its limit.
    std::vector<std::string> deep{volume};
    std::vector<std::string> tooDeep{volume};
    for (int i = 0; i < 16; ++i)
    {
        deep.push_back(component(1538, std::string(254, 'd')));
        tooDeep.push_back(component(1538, std::string(254, 'd')));
    }
    // The 16 directories take 254 bytes and a slash each, the first slash being the volume itself.
    // With PATH_MAX at 4096 that is 4080 bytes; a slash and 15 more bytes make exactly 4096. The
    // name in tooDeep is one byte longer, and as no single entry passes 255 bytes, only the total
    // can be refused.
    deep.push_back(component(1539, std::string(PATH_MAX - 16 * 255 - 1, 'f')));
    tooDeep.push_back(component(1539, std::string(PATH_MAX - 16 * 255, 'f')));
    struct Case
    {
        const char* name;
        std::string json;
        unsigned int code;
    };
    // The 255-byte limit is tested on classes 1538 and 1539; a volume of class 1815 may be as long
    // as PATH_MAX.
    const Case cases[] = {
        {"a name of 255 bytes", path({volume, component(1539, std::string(255, 'n'))}), 0},
        {"a name of 256 bytes", path({volume, component(1539, std::string(256, 'n'))}), 58},
        {"a name of 300 bytes", path({volume, component(1538, std::string(300, 'n'))}), 58},
        {"a volume of PATH_MAX bytes", path({component(1815, std::string(PATH_MAX, 'v'))}), 0},
        {"a volume over PATH_MAX", path({component(1815, std::string(PATH_MAX + 1, 'v'))}), 58},
        {"a path of PATH_MAX bytes", path(deep), 0},
        {"a path over PATH_MAX", path(tooDeep), 58},
    };
    for (const Case& c : cases)
    {
        const ZynTest::CaughtError error = ZynTest::CatchYError([&] { ReadPath(c.json); });
        EXPECT_EQ(error.code, c.code) << c.name << " " << error.summary;
    }
}

TEST(JobPathJson, ObjectGetCachesThePathInTheValue)
{
    const Zyn::JSON::YObject params(
        Zyn::YString(R"({"path":{"components":[{"class_id":5,"subclass_id":6,"name":"n"}]}})"));
    // Bound as references so that the addresses can be compared: two separate conversions would
    // give two objects and fail the check below.
    const YJobPath& first = params.Get<YJobPath>("path", 15);
    const YJobPath& second = params.Get<YJobPath>("path", 15);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.GetRoot().m_classId, 5u);
}
} // namespace
