/*
 * Checks how one command text splits into a program and its arguments, and how a recorded argv is
 * looked up again. The split test runs a table of texts and shares no state. The recording test
 * works on a list that is kept between calls, so its counts of 6 and 7 hold only if nothing was
 * recorded earlier in the same process.
 */
#include "Zyn/Environment/CommandLine.h"

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/File/PathMap.h"

using Zyn::YString;

namespace
{

struct ParseCase
{
    std::string text;
    std::string program;
    std::vector<std::string> arguments;
};

TEST(CommandLine, ParsesCommandTexts)
{
    // A quote groups only at the start of a word, so end" and mid"dle keep theirs as plain
    // characters. An unclosed quote takes the rest of the text, blanks included, and backslashes
    // stay as they are.
    const std::vector<ParseCase> cases = {
        {"", "", {}},
        {"   ", "", {}},
        {"prog  a   b", "prog", {"a", "b"}},
        {"\"/opt/my prog\"next arg", "/opt/my prog", {"next", "arg"}},
        {"\"/opt/unclosed prog", "/opt/unclosed prog", {}},
        {"p \"a  b\" \"\"", "p", {"a  b", ""}},
        {"p \"never closed  x", "p", {"never closed  x"}},
        {"p end\" mid\"dle", "p", {"end\"", "mid\"dle"}},
        {"p \" lone", "p", {" lone"}},
        {"p C:\\dir\\", "p", {"C:\\dir\\"}}};
    for (const ParseCase& c : cases)
    {
        const auto parsed = Zyn::Environment::ParseCommandLine(c.text);
        EXPECT_EQ(parsed.first, c.program) << c.text;
        EXPECT_EQ(std::vector<std::string>(parsed.second.begin(), parsed.second.end()), c.arguments)
            << c.text;
    }
}

// Recording appends; lookups read the whole recorded list.
TEST(CommandLine, RecordsArgumentsAndTheExecutableDirectory)
{
    // Three entries resemble the key port, and the lookup must give 5120. Only the first '='
    // separates key from value, so -key=a=b yields a=b.
    const char* argv[] = {"prog", "-PORT=5120", "port=1", "-port", "-key=a=b", "-Silent"};
    Zyn::Environment::SetCommandline(6, const_cast<char**>(argv));
    EXPECT_EQ(Zyn::Environment::GetCommandlineArgs().size(), 6u);
    EXPECT_EQ(Zyn::Environment::GetCommandline(), "prog -PORT=5120 port=1 -port -key=a=b -Silent");
    EXPECT_EQ(Zyn::Environment::GetCommandlineKeyValue("port"), "5120");
    EXPECT_EQ(Zyn::Environment::GetCommandlineKeyValue("KEY"), "a=b");
    EXPECT_EQ(Zyn::Environment::GetCommandlineKeyValue("missing"), "");
    EXPECT_TRUE(Zyn::Environment::IsCommandlineOptionPresent("-Silent"));
    EXPECT_FALSE(Zyn::Environment::IsCommandlineOptionPresent("-silent"));

    // readlink writes no terminator; the zeroed buffer, read into one byte short, supplies it.
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const std::string exe(self);
    EXPECT_EQ(Zyn::File::GetPathMap(3).AsUnixPath(), exe.substr(0, exe.rfind('/')));
    EXPECT_EQ(Zyn::Environment::GetExecutableName(), exe.substr(exe.rfind('/') + 1));

    Zyn::Environment::SetCommandline(1, const_cast<char**>(argv));
    EXPECT_EQ(Zyn::Environment::GetCommandlineArgs().size(), 7u);
}

} // namespace
