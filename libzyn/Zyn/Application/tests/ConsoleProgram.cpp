// The console framework driven through a console program built for the tests
// (libzyn/testing/programs/ConsoleProgram.cpp): with its input from a file,
// and on a real terminal under tmux.

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

const std::string kProgram = ZYN_CONSOLE_PROGRAM;
// The usage text shows the program without its directory. Should the path hold no slash, npos + 1
// wraps to 0 and the whole path is kept.
const std::string kName = kProgram.substr(kProgram.rfind('/') + 1);

// Puts the program's path in front, so arguments holds only what a user would type after it.
ZynTest::ProgramResult RunConsole(std::vector<std::string> arguments, const std::string& input = "")
{
    arguments.insert(arguments.begin(), kProgram);
    return ZynTest::RunProgram(arguments, input);
}

// Must stay as long as the separator that YConsoleMain::PrintUsage prints between modules.
const std::string kDashes(54, '-');

// The usage text of the files module, at the indentation of a listing.
std::string FilesUsage()
{
    // The verbs stand in the order of the module's map, not of their registration. Empty lines
    // inside the verb listing hold two blanks, because the indentation applies to them as well.
    // The synopsis names each option by its first alias, and the option list shows all of them.
    return "[ files | f ] - The files,f module\n"
           "usage: [ files | f ] [ -v ]\n"
           "\n"
           "Options: \n"
           "    -[ v | verbose ]  Verbose\n"
           "\n"
           "Commands supported by this module: \n"
           "  ask - Reads the keyboard\n"
           "  usage: ask\n"
           "  \n"
           "  bytes - Reads the keyboard\n"
           "  usage: bytes\n"
           "  \n"
           "  fail - Reads the keyboard\n"
           "  usage: fail\n"
           "  \n"
           "  lines - Reads the keyboard\n"
           "  usage: lines\n"
           "  \n"
           "  [ list | ls ] - Prints what it parsed\n"
           "  usage: [ list | ls ] [ -f | -n ] [dir] [files1] [files2] [...]\n"
           "  \n"
           "  Options: \n"
           "      -[ f | file=<path> ]  The file\n"
           "      -n  Count\n"
           "  \n"
           "  secret - Reads the keyboard\n"
           "  usage: secret\n"
           "  \n";
}

// Compares the whole output, so it also proves that the module "hidden", which the next test
// selects, is missing from the listing.
TEST(ConsoleProgram, PrintsTheProgramUsageWithoutArguments)
{
    const ZynTest::ProgramResult result = RunConsole({});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "Usage: \n" + kName +
                                 " [module] [module arguments] [verb] [verb arguments]\n\n" +
                                 kDashes + "\n" + FilesUsage() + kDashes +
                                 "\n"
                                 "net - The net module\n"
                                 "usage: net\n"
                                 "\n"
                                 "Commands supported by this module: \n"
                                 "  ping - Prints what it parsed\n"
                                 "  usage: ping [host]\n"
                                 "  \n");
}

TEST(ConsoleProgram, SelectsModulesAndVerbsAndParsesTheirParameters)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::string output;
    };
    // "next" is the index after parsing, counted with the program's path at 0. In the first case
    // FILES is 1, -v is 2, LS is 3 and the three positional texts are 4 to 6, which gives 7. In
    // the second case three arguments set option f, and the last of them, "--f", leaves it empty.
    const Case cases[] = {
        {{"FILES", "-v", "LS", "dir1", "a", "b"},
         "module option v=\n"
         "verb list next 7\n"
         "argument dir=dir1\n"
         "list files...=<a><b>\n"},
        {{"f", "--verbose=yes", "list", "file=/tmp/a", "-file=/tmp/b", "--f", "x", "n=3"},
         "module option v=yes\n"
         "verb list next 9\n"
         "option f=\n"
         "option n=3\n"
         "argument dir=x\n"},
        // The only verb of a module runs without its name; surplus arguments
        // are dropped, and dashes are positional where no option is declared.
        {{"net", "host1", "surplus"}, "verb ping next 4\nargument host=host1\n"},
        {{"net", "-", "--", "-5"}, "verb ping next 5\nargument host=-\n"},
        // The hidden module is still selectable.
        {{"hidden", "x"}, "verb x next 2\n"},
    };
    for (const Case& c : cases)
    {
        const ZynTest::ProgramResult result = RunConsole(c.arguments);
        EXPECT_EQ(result.exitStatus, 0) << c.arguments[0];
        EXPECT_EQ(result.output, c.output) << c.arguments[0];
    }
}

// Checks the exit code together with the kind of usage that follows the error.
TEST(ConsoleProgram, CommandLineErrorsPrintTheErrorTheUsageAndExitWithTheCode)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int code;
        std::string error;
        // True where Main has no module yet when the error is thrown. That covers "files -x" too:
        // the module is found, but it refuses the option while LoadVerbModule is still running.
        bool programUsage;
    };
    // "-V" fails although the program knows "-v", because the module's option does not belong to
    // the verb and option names are compared with their case.
    const Case cases[] = {
        {{"nosuch"}, 53, "No such module registered nosuch", true},
        {{"files", "nosuch"}, 52, "No such verb nosuch in module files", false},
        {{"files", "ls", "-V"}, 51, "Invalid option -V", false},
        {{"files", "ls", "-"}, 51, "Invalid option -", false},
        {{"files", "-x"}, 51, "Invalid option -x", true},
        {{"files", "fail"}, 50, "host", false},
    };
    for (const Case& c : cases)
    {
        const ZynTest::ProgramResult result = RunConsole(c.arguments);
        EXPECT_EQ(result.exitStatus, c.code) << c.error;
        const std::vector<std::string> lines = ZynTest::Lines(result.output);
        // An assertion, so that the three lines indexed below exist.
        ASSERT_GE(lines.size(), 3u) << c.error;
        // rfind with position 0 can match only at the start of the line.
        EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
        // The empty line comes from the second EndLine that Main writes after the error.
        EXPECT_EQ(lines[1], "");
        EXPECT_EQ(lines[2], c.programUsage ? "Usage: " : "[ files | f ] - The files,f module");
    }
}

TEST(ConsoleProgram, ReadsLinesAndBytesToTheEndOfInput)
{
    // Covers a carriage return that stays in the line, an empty line and a last line without a
    // newline. Only after that one does the read fail with 66.
    const ZynTest::ProgramResult lines = RunConsole({"files", "lines"}, "one\r\n\nthree\nlast");
    EXPECT_EQ(lines.exitStatus, 0);
    EXPECT_EQ(lines.output, "line [one\r]\nline []\nline [three]\nline [last]\nend of input 66\n");

    // Bytes come back as signed char values: 0xC3 is 195, and 195 - 256 is -61; 0xA9 is 169, which
    // gives -87.
    const ZynTest::ProgramResult bytes = RunConsole({"files", "bytes"}, "A\xC3\xA9");
    EXPECT_EQ(bytes.output, "byte 65\nbyte -61\nbyte -87\nend of input 66\n");

    const ZynTest::ProgramResult empty = RunConsole({"files", "lines"});
    EXPECT_EQ(empty.output, "end of input 66\n");
}

// The answer must match to the letter: a capital "Y" or a trailing blank counts as no.
TEST(ConsoleProgram, PromptYesNoAcceptsOnlyYAndYes)
{
    for (const auto& answer : std::vector<std::pair<std::string, std::string>>{
             {"y\n", "yes"}, {"yes\n", "yes"}, {"Y\n", "no"}, {"yes \n", "no"}, {"no\n", "no"}})
    {
        const ZynTest::ProgramResult result = RunConsole({"files", "ask"}, answer.first);
        EXPECT_EQ(result.output, "Continue? \nanswer " + answer.second + "\n") << answer.first;
    }
}

// A tmux server of its own on a private socket, killed at the end.
class Tmux
{
public:
    Tmux()
        : m_socket(m_dir / "tmux.sock")
    {
        // Starts detached, so the tests need no terminal of their own. The width of 150 matters to
        // AwaitScreen, which would miss a text broken over two rows.
        Command({"new-session", "-d", "-x", "150", "-y", "50", "/bin/sh"});
        // The device path of the pane's terminal, which Echoes hands to stty; the newline printed
        // after it has to go first.
        m_tty = Command({"display-message", "-p", "#{pane_tty}"});
        while (!m_tty.empty() && m_tty.back() == '\n')
            m_tty.pop_back();
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;
    ~Tmux() { Command({"kill-server"}); }

    std::string Command(std::vector<std::string> arguments) const
    {
        // The socket keeps this server apart from any other tmux of the user, and /dev/null in
        // place of a configuration file keeps personal settings out.
        arguments.insert(arguments.begin(), {"tmux", "-S", m_socket, "-f", "/dev/null"});
        // The exit status is dropped, so a failing tmux command shows up only as a text that never
        // appears.
        return ZynTest::RunProgram(arguments).output;
    }

    // Types a command line that runs the console program with arguments and
    // then shows its exit code as "code=N".
    void StartProgram(const std::string& arguments) const
    {
        // The typed line itself shows "code=$?", so a wait for a number such as "code=52" is met
        // only by what echo prints after the program has ended.
        Type(kProgram + " " + arguments + "; echo \"code=$?\"");
        Key("Enter");
    }

    // With -l the text is typed letter by letter. Key leaves it out, so that tmux reads "Enter" or
    // "C-d" as the name of a key.
    void Type(const std::string& keys) const { Command({"send-keys", "-t", "0", "-l", keys}); }
    void Key(const std::string& key) const { Command({"send-keys", "-t", "0", key}); }
    // Captures the visible rows only; lines that have scrolled off are not found.
    std::string Screen() const { return Command({"capture-pane", "-p", "-t", "0"}); }

    // Waits until the screen shows text (capture-pane drops blanks at the
    // ends of lines); false after 30 seconds.
    bool AwaitScreen(const std::string& text) const
    {
        // A steady clock keeps the limit at 30 seconds even if the system time is changed
        // meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (Screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Whether the terminal echoes, from stty.
    bool Echoes() const
    {
        // Asks from outside through the device path, so nothing is typed into the pane and its
        // screen stays as it is.
        const std::string settings = ZynTest::RunProgram({"stty", "-a", "-F", m_tty}).output;
        // The blanks make it a whole word, since stty also lists settings such as "echoe" and
        // "-echonl".
        if (settings.find(" -echo ") != std::string::npos)
            return false;
        // Neither form present means that the output of stty was not as expected, and the test is
        // marked as failed.
        EXPECT_NE(settings.find(" echo "), std::string::npos) << settings;
        return true;
    }

private:
    // Declared before m_socket, whose path is built from it. It is also destroyed after the
    // destructor's body has stopped the server that uses the directory.
    ZynTest::TempDir m_dir;
    std::string m_socket;
    std::string m_tty;
};

TEST(ConsoleProgramOnATerminal, SecretPromptTurnsEchoOffAndBackOn)
{
    Tmux tmux;
    // Shows that echo was on to begin with; otherwise the check for echo off would prove nothing.
    ASSERT_TRUE(tmux.Echoes());
    tmux.StartProgram("files secret");
    ASSERT_TRUE(tmux.AwaitScreen("Secret:"));
    // Checked as soon as the prompt is visible, so the program has to turn echo off before it
    // prints the prompt.
    EXPECT_FALSE(tmux.Echoes());
    tmux.Type("hunter2");
    tmux.Key("Enter");
    ASSERT_TRUE(tmux.AwaitScreen("code=0"));
    // "hunter2" has seven bytes; the newline from Enter is not counted.
    EXPECT_NE(tmux.Screen().find("secret has 7 bytes"), std::string::npos);
    EXPECT_EQ(tmux.Screen().find("hunter2"), std::string::npos) << tmux.Screen();
    EXPECT_TRUE(tmux.Echoes());
}

TEST(ConsoleProgramOnATerminal, EndOfInputAtASecretPromptFailsAndRestoresEcho)
{
    Tmux tmux;
    tmux.StartProgram("files secret");
    ASSERT_TRUE(tmux.AwaitScreen("Secret:"));
    EXPECT_FALSE(tmux.Echoes());
    // C-d on an empty line ends the terminal's input. With no byte left the read raises 66, which
    // becomes the exit code.
    tmux.Key("C-d");
    ASSERT_TRUE(tmux.AwaitScreen("code=66"));
    EXPECT_NE(tmux.Screen().find("Error: "), std::string::npos) << tmux.Screen();
    EXPECT_TRUE(tmux.Echoes());
}

TEST(ConsoleProgramOnATerminal, InterruptAtASecretPromptRestoresEcho)
{
    Tmux tmux;
    tmux.StartProgram("files secret");
    ASSERT_TRUE(tmux.AwaitScreen("Secret:"));
    EXPECT_FALSE(tmux.Echoes());
    // The terminal turns C-c into an interrupt signal for the program in the foreground, not into
    // a byte of input.
    tmux.Key("C-c");
    ASSERT_TRUE(tmux.AwaitScreen("code="));
    EXPECT_TRUE(tmux.Echoes()) << tmux.Screen();
}

TEST(ConsoleProgramOnATerminal, BadVerbPrintsTheErrorAndExitsWithItsCode)
{
    Tmux tmux;
    tmux.StartProgram("files nosuch");
    ASSERT_TRUE(tmux.AwaitScreen("code=52"));
    // The error and the 29 lines of module usage fit in the pane's 50 rows, so the error line is
    // still on the screen.
    const std::string screen = tmux.Screen();
    EXPECT_NE(screen.find("Error: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("No such verb nosuch in module files"), std::string::npos) << screen;
    EXPECT_NE(screen.find("usage: [ files | f ] [ -v ]"), std::string::npos) << screen;
}

} // namespace
