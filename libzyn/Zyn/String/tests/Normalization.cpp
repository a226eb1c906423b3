/*
 * Compares ConvertToUtf8FormC with Python's unicodedata as the reference, then checks that
 * malformed UTF-8 is refused. The cases travel to one Python process as lines on standard input,
 * and the output lines are matched to them by index.
 */
#include "Zyn/String/Normalization.h"

#include <gtest/gtest.h>

#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

namespace
{

TEST(NormalizationTest, ComposesAsPythonsNfcDoes)
{
    const std::string cases[] = {
        "",
        "plain ascii",
        "caf\xC3\xA9",                          // composed already
        "cafe\xCC\x81",                         // e + combining acute
        "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", // Hangul jamo
        "a\xCC\xA3\xCC\x87",                    // marks in canonical order
        "a\xCC\x87\xCC\xA3",                    // marks out of order
        "\xE2\x84\xAB",                         // Angstrom sign: a singleton
        "\xF0\x9F\x93\x81 \xE6\x97\xA5",        // outside the BMP, CJK
        std::string(10000, 'x') + "e\xCC\x81",  // longer than any fixed buffer
    };
    // One line per case, so a case must not contain a newline itself.
    std::string input;
    for (const std::string& text : cases)
        input += text + '\n';
    const std::vector<std::string> expected = ZynTest::Lines(ZynTest::RunPython(
        "import sys,unicodedata\n"
        "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
        "    sys.stdout.buffer.write(unicodedata.normalize('NFC', line).encode('utf-8') + "
        "b'\\n')\n",
        input));
    // Stops before the loop, which indexes cases by the number of lines returned.
    ASSERT_EQ(expected.size(), sizeof cases / sizeof cases[0]);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(std::string(Zyn::String::ConvertToUtf8FormC(Zyn::YString(cases[i]))), expected[i])
            << i;
    // A literal result, independent of the Python run.
    EXPECT_EQ(std::string(Zyn::String::ConvertToUtf8FormC(Zyn::YString("cafe\xCC\x81"))),
              "caf\xC3\xA9");
}

TEST(NormalizationTest, InvalidUtf8IsAParseFailure)
{
    // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong form, and an
    // encoded surrogate after valid text.
    for (const char* text : {"\xFF", "caf\xC3", "\xC0\xAF", "ok\xED\xA0\x80"})
    {
        const ZynTest::CaughtError error =
            ZynTest::ExpectYError([&] { Zyn::String::ConvertToUtf8FormC(Zyn::YString(text)); });
        EXPECT_EQ(error.code, Zyn::ZYNERR_PARSE_FAILURE) << text;
        EXPECT_EQ(error.info, "");
    }
}

} // namespace
