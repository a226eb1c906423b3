// The selection rules the objects read from the appliance's options: their
// JSON form, copies and the anchor path's clean-up.
#include <gtest/gtest.h>

#include <string>

#include "Zyn/JSON/YObject.h"
#include "Zyn/Match/GlobDescriptor.h"
#include "ZynTest/ExpectYError.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"

namespace
{
using Backup::File::YSelectionDescriptor;
using Backup::File::YSelectionPathDescriptor;

// Builds the JSON object from its text, so each case below can state a rule the way it would
// arrive.
Zyn::JSON::YObject Json(const std::string& text)
{
    return Zyn::JSON::YObject(Zyn::YString(text));
}

// Each path is read, written and read again, so a clean-up that changed its own result on a second
// pass would fail here. Bad input is then given to both the constructor and FromJSON, which must
// raise the same code.
TEST(SelectionPathDescriptor, ReadsCleansAndWritesTheAnchorPath)
{
    const struct
    {
        std::string path;     // as JSON text
        // In "/a/" plus a NUL, the slash is last only once the NUL is gone, so stripping slashes
        // first would leave "/a/". A path of slashes alone keeps one, and an empty path stays
        // empty.
        std::string expected; // the stored path
    } cases[] = {
        {"\"/Users/\"", "/Users"},
        {"\"/\"", "/"},
        {"\"///\"", "/"},
        {"\"/a\\u0000\\u0000\"", "/a"},
        {"\"/a/\\u0000\"", "/a"},
        {"\"relative/x/\"", "relative/x"},
        {"\"\"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        const YSelectionPathDescriptor read(Json("{\"path\":" + c.path + "}"));
        EXPECT_EQ(read.GetPath().AsUnixPath(), c.expected);
        // Written and read again: the same path.
        const Zyn::JSON::YObject written = read.ToJSON();
        EXPECT_EQ(std::string(written.Get<Zyn::YString>("path", 15)), c.expected);
        EXPECT_EQ(YSelectionPathDescriptor(written).GetPath().AsUnixPath(), c.expected);
        // The defaults of a rule read without the base's members.
        EXPECT_EQ(read.GetMatch().GetType(), 0u);
        EXPECT_TRUE(read.GetMatch().IsCaseSensitive());
        EXPECT_EQ(read.GetRecursionType(), YSelectionDescriptor::RECURSION_DIRECTORY);
        EXPECT_EQ(read.GetSelectionType(), YSelectionDescriptor::SELECTION_INCLUDE);
        EXPECT_TRUE(read.IsPrimary());
        EXPECT_FALSE(read.IsExplicitSelection());
    }

    const struct
    {
        std::string json;
        // A missing path gives 59 even beside a valid match; a path of the wrong type, or
        // selection_type 4, gives 58.
        unsigned int code;
    } failures[] = {
        {"{}", 59},
        {"{\"match\":{\"type\":\"any\",\"pattern\":\"\",\"caseSensitive\":true}}", 59},
        {"{\"path\":7}", 58},
        {"{\"path\":[\"/a\"]}", 58},
        {"{\"path\":\"/a\",\"selection_type\":4}", 58},
    };
    for (const auto& f : failures)
    {
        SCOPED_TRACE(f.json);
        EXPECT_EQ(ZynTest::CatchYError([&] { YSelectionPathDescriptor rule(Json(f.json)); }).code,
                  f.code);
        // This rule already has a path, yet {} still raises 59: FromJSON does not fall back on the
        // old one.
        YSelectionPathDescriptor kept(Json("{\"path\":\"/kept\"}"));
        EXPECT_EQ(ZynTest::CatchYError([&] { kept.FromJSON(Json(f.json)); }).code, f.code);
    }
}

TEST(SelectionPathDescriptor, CopiesAndSetPath)
{
    // The match, the selection type and both flags differ from the defaults checked above, so a
    // member lost in reading shows.
    YSelectionPathDescriptor rule(Json("{\"path\":\"/srv/data\",\"match\":{\"type\":\"glob\","
                                       "\"pattern\":\"*.C\",\"caseSensitive\":false},"
                                       "\"recursion_type\":1,\"selection_type\":3,"
                                       "\"primary\":false,\"explicit_selection\":true}"));
    EXPECT_EQ(rule.GetMatch().GetType(), 2u);
    EXPECT_FALSE(rule.GetMatch().IsCaseSensitive());
    EXPECT_TRUE(rule.IsExclude());
    EXPECT_FALSE(rule.IsPrimary());
    EXPECT_TRUE(rule.IsExplicitSelection());

    const YSelectionPathDescriptor copy(rule);
    EXPECT_EQ(std::string(copy.ToJSON().AsString(false)),
              std::string(rule.ToJSON().AsString(false)));
    EXPECT_TRUE(copy == rule);

    // Its own path object: nothing changes.
    rule.SetPath(rule.GetPath());
    EXPECT_EQ(rule.GetPath().AsUnixPath(), "/srv/data");
    // The length is explicit because a C string would end at the first NUL: 6 characters plus 2
    // NULs make 8.
    rule.SetPath(Zyn::File::YPath(Zyn::YString("/other\0\0", 8)));
    EXPECT_EQ(rule.GetPath().AsUnixPath(), "/other");
    EXPECT_EQ(copy.GetPath().AsUnixPath(), "/srv/data");
    EXPECT_FALSE(copy == rule);
    // Unequal rules must order one way or the other, or an ordered container would treat them as
    // duplicates; which comes first is left open.
    EXPECT_TRUE(copy < rule || rule < copy);
}
} // namespace
