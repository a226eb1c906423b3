/*
 * Tests how the main-object base class answers questions about its arguments and what its end does
 * to the global log. YTestMain supplies the Main override so that objects can be built;
 * YSubstitutingMain puts its own argument list behind the virtual accessors. The first test copies
 * the process-wide argument record before building anything, since that record outlives each
 * object and grows with it.
 */
#include "Zyn/Application/YMain.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLog.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;

class YTestMain : public Zyn::Application::YMain
{
public:
    YTestMain(int argc, char** argv)
        : YMain(argc, argv)
    {
    }
    void Main() override {}
};

// A derived main that shows other arguments through the virtual accessors.
class YSubstitutingMain : public YTestMain
{
public:
    // The base still receives argc and argv, so the two lists can differ and a test can tell which
    // one a method reads.
    YSubstitutingMain(int argc, char** argv, std::vector<char*> shown)
        : YTestMain(argc, argv)
        , m_shown(std::move(shown))
    {
    }
    unsigned int GetArgC() const override { return static_cast<unsigned int>(m_shown.size()); }
    char** GetArgV() const override { return const_cast<char**>(m_shown.data()); }

private:
    // GetArgV hands out this vector's storage, with no null entry added; the strings stay with the
    // caller and must outlive the object.
    std::vector<char*> m_shown;
};

TEST(YMain, AnswersQuestionsAboutItsArguments)
{
    char program[] = "/opt/x/setup";
    char silent[] = "-SILENT=yes";
    char dir[] = "-dir";
    char value[] = "/tmp/d";
    char last[] = "-last";
    char* argv[] = {program, silent, dir, value, last, nullptr};
    const std::vector<YString> before = Zyn::Environment::GetCommandlineArgs();
    YTestMain main(5, argv);

    EXPECT_EQ(main.GetArgC(), 5u);
    EXPECT_EQ(main.GetArgCRef(), 5);
    EXPECT_EQ(main.GetArgs(),
              (std::vector<YString>{"/opt/x/setup", "-SILENT=yes", "-dir", "/tmp/d", "-last"}));
    EXPECT_TRUE(main.CheckCommandLineOption("-silent=Yes"));
    EXPECT_FALSE(main.CheckCommandLineOption("-silent=Yes2"));
    EXPECT_EQ(main.GetCommandLineOptionString("-DIR"), "/tmp/d");
    EXPECT_EQ(main.GetCommandLineOptionString("-last"), "");
    EXPECT_EQ(main.GetCommandLineOptionString("-none"), "");

    // Index 5 equals the argument count, so it is the first one refused.
    const auto error = ZynTest::ExpectYError([&] { main.GetArgAtIndex(5); });
    EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
    EXPECT_EQ(error.info, "Arg index 5 is out of range");

    // Each main object records its arguments once more.
    YTestMain second(2, argv);
    std::vector<YString> expected = before;
    for (int i : {0, 1, 2, 3, 4, 0, 1})
        expected.emplace_back(argv[i]);
    EXPECT_EQ(Zyn::Environment::GetCommandlineArgs(), expected);

    char shown[] = "shown";
    YSubstitutingMain substituting(5, argv, {program, shown});
    EXPECT_EQ(substituting.GetArgs(), (std::vector<YString>{"/opt/x/setup", "shown"}));
    // Index 2 is below the 5 arguments given to the base but past the 2 shown, so the bound must
    // come from GetArgC.
    EXPECT_TRUE(ZynTest::CatchYError([&] { substituting.GetArgAtIndex(2); }).raised);
}

TEST(YMain, EndingClosesTheGlobalLogFile)
{
    ZynTest::TempDir dir;
    auto owned = std::make_unique<Zyn::Log::YLog>();
    // Ownership moves to the global logger below, so this plain pointer is kept to look at the log
    // afterwards.
    Zyn::Log::YLog* const log = owned.get();
    log->Open(Zyn::Log::YLog::Param(Zyn::File::YPath(YString(dir / "main.log"))));
    ASSERT_TRUE(log->IsOpen());
    Zyn::Log::InstallGlobalLogger(std::move(owned));
    {
        char program[] = "/opt/x/setup";
        char* argv[] = {program, nullptr};
        YTestMain main(1, argv);
        EXPECT_TRUE(log->IsOpen());
    }
    // The log object must still exist here: the end of main closes the file but leaves the logger
    // installed.
    EXPECT_FALSE(log->IsOpen());
    Zyn::Log::InstallGlobalLogger(nullptr);
}

} // namespace
