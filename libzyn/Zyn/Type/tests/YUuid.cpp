/*
 * Checks uuid values through their text form: the nil value, parsing and printing, the error for
 * malformed text, and the shape of generated uuids. Most checks compare GetString, raw bytes or
 * error fields with fixed values. The cases share no state, so they can run in any order.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/Type/YUuid.h"
#include "Zyn/Util/Uuid.h"

using Zyn::Type::YUuid;

namespace
{

TEST(YUuid, NilUuidText)
{
    EXPECT_EQ(std::string(YUuid().GetString()), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(YUuid().IsNil());
}

TEST(YUuid, ParsesEitherCaseAndRoundTrips)
{
    // Text and bytes as Python's uuid module gives them.
    const YUuid lower(Zyn::YString("12345678-9abc-def0-1234-56789abcdef0"));
    const YUuid upper(Zyn::YString("12345678-9ABC-DEF0-1234-56789ABCDEF0"));
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(std::string(upper.GetString()), "12345678-9abc-def0-1234-56789abcdef0");
    EXPECT_EQ(lower.Get().data[0], 0x12);
    EXPECT_EQ(lower.Get().data[15], 0xf0);
    EXPECT_EQ(YUuid(lower.GetString()), lower);
    // Characters after the 36th are not examined.
    EXPECT_EQ(YUuid(Zyn::YString("12345678-9abc-def0-1234-56789abcdef0}trailing")), lower);
}

TEST(YUuid, RejectsTextThatIsNotAUuid)
{
    // Each text breaks the form in one way: empty, 35 characters, first dash missing although the
    // length is 36, an underscore for the last dash, the non-hex digit g, and enclosing braces.
    const char* bad[] = {
        "",
        "12345678-9abc-def0-1234-56789abcdef",
        "123456789abc-def0-1234-56789abcdef0a",
        "12345678-9abc-def0-1234_56789abcdef0",
        "1234567g-9abc-def0-1234-56789abcdef0",
        "{12345678-9abc-def0-1234-56789abcdef0}",
    };
    for (const char* text : bad)
    {
        try
        {
            YUuid uuid{Zyn::YString(text)};
            // Reached only when the constructor did not throw; the failure is recorded and the
            // loop goes on to the remaining texts.
            ADD_FAILURE() << "parsed '" << text << "'";
        }
        catch (const Zyn::Exception::YError& e)
        {
            EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_INVALID_PARAM);
            EXPECT_EQ(std::string(e.GetInfo()), std::string("Failed to parse uuid string ") + text);
            EXPECT_EQ(std::string(e.GetFile()), "libzyn/Zyn/Type/YUuid");
            // The reported line is compared with a fixed 16, so changing it fails here even if
            // parsing stays the same.
            EXPECT_EQ(e.GetLine(), 16u);
            EXPECT_EQ(e.GetMessageMask(), 510u);
        }
    }
}

TEST(YUuid, RandomUuidsAreVersion4AndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
    {
        // Both generators feed one set, so all 400 texts must differ, across the two sources as
        // well.
        for (const YUuid& uuid : {Zyn::Util::GenerateUuid(), Zyn::Util::GenerateSecureUuid()})
        {
            const std::string text = uuid.GetString();
            // Stops the test on a wrong length, because the indexes 14 and 19 below need the full
            // text.
            ASSERT_EQ(text.size(), 36U);
            EXPECT_EQ(text[14], '4') << text;
            // The variant bits are binary 10 at the top of this digit, which leaves 8, 9, a or b.
            EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
            EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
        }
    }
}

} // namespace
