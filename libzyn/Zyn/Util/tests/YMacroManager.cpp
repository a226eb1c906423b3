/*
 * Tests a macro manager that replaces marks such as $table$ in a text with registered values, and
 * can turn the values back into marks. Add registers fixed text or a path and AddFunction a
 * callback that supplies the value when a text is expanded or compacted. Reading threads may
 * expand while another thread registers. The last tests use the global manager; those that depend
 * on HOME run in child processes, because its home folders are set up once per process.
 */
#include "Zyn/Util/YMacroManager.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::Util::YMacroManager;

TEST(YMacroManagerTest, ExpandsRegisteredKeysOnly)
{
    YMacroManager macros;
    macros.Add("table", YString("files"));
    // The path drops its trailing separator, so "$root$/bin" expands with a single slash.
    macros.Add("root", Zyn::File::YPath(YString("/opt/app/")));
    // An empty key is allowed, and its mark is then "$$".
    macros.Add("", YString("EMPTY"));

    struct Case
    {
        const char* text;
        const char* expected;
    };
    // Keys are case-sensitive, and an unknown key or a dollar sign without its partner stays in
    // the text unchanged. The UTF-8 row checks that multi-byte characters around a mark survive.
    const Case cases[] = {
        {"SELECT * FROM $table$", "SELECT * FROM files"},
        {"$root$/bin", "/opt/app/bin"},
        {"$table$ and $table$", "files and files"},
        {"$TABLE$", "$TABLE$"},
        {"$nosuch$", "$nosuch$"},
        {"cost: $5", "cost: $5"},
        {"$$", "EMPTY"},
        {"$table", "$table"},
        {"", ""},
        {"caf\xC3\xA9 $table$ \xE2\x82\xAC", "caf\xC3\xA9 files \xE2\x82\xAC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(macros.Expand(c.text), c.expected) << c.text;
}

TEST(YMacroManagerTest, RegisteringAgainReplacesWhateverKind)
{
    YMacroManager macros;
    macros.Add("table", YString("files"));
    macros.Add("table", YString("names"));
    EXPECT_EQ(macros.Expand("$table$"), "names");

    // A key has one value at a time, whatever its kind: the function takes the place of the text,
    // and the text below takes the place of the function.
    macros.AddFunction("table", [](const YString&) { return YString("computed"); });
    EXPECT_EQ(macros.Expand("$table$"), "computed");
    macros.Add("table", YString("plain"));
    EXPECT_EQ(macros.Expand("$table$"), "plain");
}

TEST(YMacroManagerTest, ExistsTakesTheKeyWithDollarSigns)
{
    YMacroManager macros;
    macros.Add("table", YString("files"));
    EXPECT_TRUE(macros.Exists("$table$"));
    // Add takes the bare key, but Exists wants the mark with its dollar signs; the bare name is
    // simply not found.
    EXPECT_FALSE(macros.Exists("table"));
    EXPECT_FALSE(macros.Exists("$Table$"));
}

TEST(YMacroManagerTest, PathMacroKeepsTheTextOfTheMomentItWasAdded)
{
    YMacroManager macros;
    Zyn::File::YPath path(YString("/a/b"));
    macros.Add("dir", path);
    // The manager holds the text of the path and not a reference to it, so this assignment must
    // not show in the expansion.
    path = YString("/elsewhere");
    EXPECT_EQ(macros.Expand("$dir$"), "/a/b");
}

TEST(YMacroManagerTest, FunctionCalledOncePerExpandWithItsKey)
{
    YMacroManager macros;
    std::vector<YString> calls;
    // The callback receives the mark with its dollar signs, not the bare key given to AddFunction.
    macros.AddFunction("lc_root", [&calls](const YString& key) {
        calls.push_back(key);
        return YString("/var/lib/zyn");
    });
    macros.Add("x", YString("1"));

    EXPECT_EQ(macros.Expand("$lc_root$/a:$lc_root$/b"), "/var/lib/zyn/a:/var/lib/zyn/b");
    // The mark occurs twice in the text, but the function is asked once and its value serves both
    // places.
    EXPECT_EQ(calls, (std::vector<YString>{"$lc_root$"}));
    EXPECT_EQ(macros.Expand("no key here"), "no key here");
    EXPECT_EQ(macros.Expand(""), "");
    // The two texts without the key have called the function as well, which makes 1 + 2 = 3 calls.
    // A costly function is thus paid for even by texts that do not use it.
    EXPECT_EQ(calls.size(), 3u);
    // Compact needs the current value to search for, so it adds the fourth call.
    EXPECT_EQ(macros.Compact("/var/lib/zyn/db"), "$lc_root$/db");
    EXPECT_EQ(calls.size(), 4u);
}

TEST(YMacroManagerTest, EmptyFunctionExpandsToEmptyText)
{
    YMacroManager macros;
    // A function object without a target counts as empty text; calling it would be an error.
    macros.AddFunction("gone", YMacroManager::MacroFunction());
    EXPECT_EQ(macros.Expand("[$gone$]"), "[]");
    EXPECT_EQ(macros.Compact("[]"), "[]");
}

TEST(YMacroManagerTest, ValueContainingItsOwnKeyDoesNotRepeat)
{
    YMacroManager macros;
    macros.Add("a", YString("<$a$>"));
    // Inserted text is not scanned again. Otherwise the $a$ inside the value would be replaced
    // over and over and the expansion would not end.
    EXPECT_EQ(macros.Expand("$a$-$a$"), "<$a$>-<$a$>");
}

TEST(YMacroManagerTest, CompactPutsKeysBack)
{
    YMacroManager macros;
    macros.Add("home", YString("/home/u"));
    // An empty value matches at every position of a text, so Compact has to pass over this macro.
    macros.Add("empty", YString(""));
    EXPECT_EQ(macros.Compact("/home/u/doc and /home/u"), "$home$/doc and $home$");
    EXPECT_EQ(macros.Compact("plain"), "plain");
    EXPECT_EQ(macros.Compact(""), "");
}

TEST(YMacroManagerTest, FunctionErrorReachesCallerAndLockIsGiven)
{
    YMacroManager macros;
    macros.AddFunction("bad", [](const YString&) -> YString {
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                         Zyn::ZYNERR_NOT_FOUND, __LINE__, "test", "bad",
                                         "no value");
    });
    try
    {
        // The callback throws while Expand is at work. The error must arrive with its code intact,
        // and the line after this one is reached only if it was lost.
        macros.Expand("$bad$");
        ADD_FAILURE() << "no error";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_NOT_FOUND);
    }
    // The read lock was released: a writer gets in.
    macros.Add("bad", YString("fine"));
    EXPECT_EQ(macros.Expand("$bad$"), "fine");
}

TEST(YMacroManagerTest, ReadersAndWritersRunConcurrently)
{
    YMacroManager macros;
    macros.Add("fixed", YString("F"));
    std::atomic<bool> stop{false};
    std::atomic<int> expansions{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop)
            {
                // The key is registered before the threads start and is not touched again, so its
                // value must stay the same while other keys are being added.
                const YString text = macros.Expand("$fixed$");
                EXPECT_EQ(text, "F");
                ++expansions;
            }
        });
    for (int i = 0; i < 200; ++i)
        macros.Add(YString("name") + YString(std::to_string(i)), YString(std::to_string(i)));
    // Waits until the readers have made 100 expansions between them, so the test cannot end before
    // they have done real work.
    while (expansions < 100)
        std::this_thread::yield();
    stop = true;
    for (auto& reader : readers)
        reader.join();
    // None of the 200 additions may get lost beside the readers; two of them are sampled.
    EXPECT_EQ(macros.Expand("$name7$ $name199$"), "7 199");
}

// The global manager is preloaded by its first use in the process; each
// case runs in a fresh process (the threadsafe death-test style re-executes
// the test program).
class GlobalMacroManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GlobalMacroManagerTest, PreloadsHomeFolders)
{
    // The block runs in the child process, where a failed EXPECT would not reach this one, so the
    // result travels in the exit code. HOME must be set before the first ExpandMacros call, which
    // triggers the preload.
    EXPECT_EXIT(
        {
            setenv("HOME", "/Users/a", 1);
            const bool ok =
                Zyn::Util::ExpandMacros("$desktop$/notes.txt") == "/Users/a/Desktop/notes.txt" &&
                Zyn::Util::ExpandMacros("$documents$") == "/Users/a/Documents" &&
                Zyn::Util::ExpandMacros("$downloads$") == "/Users/a/Downloads" &&
                Zyn::Util::ExpandMacros("$DESKTOP$") == "$DESKTOP$";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalMacroManagerTest, HomeWithTrailingSeparator)
{
    // The separator at the end of HOME must not be doubled when the folder name is added.
    EXPECT_EXIT(
        {
            setenv("HOME", "/home/u/", 1);
            std::exit(Zyn::Util::ExpandMacros("$desktop$") == "/home/u/Desktop" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalMacroManagerTest, HomeUnsetAtFirstUseIsNeverLookedAtAgain)
{
    // With HOME unset at first use, the folder macros are not registered at all: the marks stay in
    // the text and Exists returns false.
    EXPECT_EXIT(
        {
            unsetenv("HOME");
            bool ok = Zyn::Util::ExpandMacros("$desktop$") == "$desktop$";
            setenv("HOME", "/Users/a", 1);
            ok = ok && Zyn::Util::ExpandMacros("$desktop$") == "$desktop$" &&
                 !Zyn::Util::GetGlobalMacroManager().Exists("$documents$");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalMacroManagerTest, RegisterFunctionsInTheGlobalManager)
{
    int calls = 0;
    Zyn::Util::RegisterMacro("h7_text", "value");
    Zyn::Util::RegisterMacro("h7_path", Zyn::File::YPath(YString("/p/")));
    // The global manager outlives this test, while the lambda refers to the local calls. The key
    // therefore has to be registered anew before the test returns, or a later expansion would
    // write to a variable that is gone.
    Zyn::Util::RegisterMacro("h7_fn", [&calls](const YString& key) {
        ++calls;
        return key + YString("!");
    });
    // The function returns its own mark plus "!", which is not expanded again; hence the mark in
    // the result and the single call.
    EXPECT_EQ(Zyn::Util::ExpandMacros("$h7_text$ $h7_path$ $h7_fn$"), "value /p $h7_fn$!");
    EXPECT_EQ(calls, 1);
    // Keep later tests of this process unaffected by the function.
    Zyn::Util::RegisterMacro("h7_fn", "");
}

} // namespace
