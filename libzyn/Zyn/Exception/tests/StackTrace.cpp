/*
 * Checks the text of stack traces from two sides. Live captures go through GetCurrentStackTrace,
 * where the frames vary from run to run, so only the numbering, the line count and one known name
 * are tested. A fixed array of symbol strings goes through FormatStackSymbols, where the whole
 * output can be compared exactly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Zyn/Exception/StackTrace.h"

// Outside the unnamed namespace: a function of the program itself, which the
// stack text names only when the program exports its symbols.
__attribute__((noinline)) Zyn::YString StackTraceCaptureInProgram()
{
    Zyn::YString text = Zyn::Exception::GetCurrentStackTrace();
    asm volatile("" ::: "memory"); // not a tail call: this frame stays
    return text;
}

namespace
{
__attribute__((noinline)) Zyn::YString CaptureFromHere()
{
    return Zyn::Exception::GetCurrentStackTrace();
}

TEST(StackTrace, HasAtMost24NumberedLines)
{
    const std::string text = CaptureFromHere();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line))
    {
        ++number;
        // A find result of 0 means the prefix starts the line, so the numbers must run from 1
        // without a gap.
        EXPECT_EQ(0u, line.find("[" + std::to_string(number) + "] ")) << line;
    }
    EXPECT_GE(number, 2);
    EXPECT_LE(number, 24);
}

TEST(StackTrace, NamesTheProgramsOwnFunctions)
{
    const std::string text = StackTraceCaptureInProgram();
    // The leading "] " and the trailing newline make the demangled name fill its line: a path or
    // an offset around it would fail the search.
    EXPECT_NE(std::string::npos, text.find("] StackTraceCaptureInProgram()\n")) << text;
}

TEST(StackTrace, DemanglesNamesAndKeepsLinesItCannotDemangle)
{
    const char* symbols[] = {
        "/lib/libself.so(_ZN3Zyn9Exception20GetCurrentStackTraceEv+0x10) [0x1]",
        "/usr/lib/libZyn.so(_ZN3Zyn3Log10YRegistrar13EnableMessageEj+0x1f) [0x7f00]",
        "./a.out(+0x1234) [0x5500]",
        "/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f11]",
        "/opt/my_app/bin_x(_Z4mainv+0x5) [0x42]",
        "no parenthesis here",
    };
    // Six symbols give five lines: the first one, the capturing function itself, is dropped, so
    // the number 1 goes to symbols[1].
    const Zyn::YString text = Zyn::Exception::FormatStackSymbols(symbols, 6);
    EXPECT_EQ(Zyn::YString("[1] Zyn::Log::YRegistrar::EnableMessage(unsigned int)\n"
                           "[2] ./a.out(+0x1234) [0x5500]\n"
                           "[3] /lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f11]\n"
                           "[4] main()\n"
                           "[5] no parenthesis here\n"),
              text);
    // With a count of 1 only the dropped first frame is left, hence the empty text.
    EXPECT_EQ(Zyn::YString(), Zyn::Exception::FormatStackSymbols(symbols, 1));
}
} // namespace
