#include <gtest/gtest.h>

#include <string>

#include "Zyn/Util/UrlEncode.h"

using Zyn::YString;
using Zyn::Util::UrlEncode;

namespace
{
TEST(UrlEncode, EscapesTheChosenOneByteCharactersWithTheStoredDigits)
{
    const YString dbChars("/\"'");
    const struct
    {
        std::string text;
        std::string chars;
        std::string expected;
    } cases[] = {
        {"a/b", "/\"'", "a%2Eb"},
        {"say \"hi\"", "/\"'", "say %22hi%22"},
        {"it's", "/\"'", "it%27s"},
        {"/Users/x/Library", "/\"'", "%2EUsers%2Ex%2ELibrary"},
        // Ten is written as '@', eleven to fifteen as 'A' to 'E'.
        {"a:b", ":", "a%3@b"},
        {"?;", "?;", "%3E%3A"},
        {"\x1b", "\x1b", "%1A"},
        {"\x7f", "\x7f", "%7E"},
        {"\x0a\x0b\x0c", "\x0a\x0b\x0c", "%0@%0A%0B"},
        {"%", "%", "%25"},
        // Nothing chosen: the text as it is.
        {"a/b\"c'd", "", "a/b\"c'd"},
        {"", "/", ""},
        // Multi-byte characters are copied whole, even when a set byte hides in them.
        {"\xc3\xa9/\xe2\x82\xac", "/\xa9\x82", "\xc3\xa9%2E\xe2\x82\xac"},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"\xf0\x9f\x98\x80'", "'", "\xf0\x9f\x98\x80%27"},
        // A lone continuation byte or 0xFF counts as a character of one byte.
        {"\xa9x", "\xa9", "%@9x"},
        {"\xff", "\xff", "%EE"},
        // A character cut short at the end of the text is copied as it is.
        {"a/\xe2\x82", "/", "a%2E\xe2\x82"},
        {std::string("a\0/b", 4), "/", std::string("a\0%2Eb", 6)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const YString encoded = UrlEncode(YString(c.text), YString(c.chars));
        EXPECT_EQ(c.expected, static_cast<const std::string&>(encoded));
    }
    EXPECT_EQ(YString("db%2Ename%22"), UrlEncode("db/name\"", dbChars));
}
} // namespace
