/*
 * Checks the system profile as callers use it, through typed reads with defaults and through the
 * free Get, Put and GetNumber functions. Each test gets its own config.ini in a temporary
 * directory, and the path map is pointed there so that OpenSystem finds it. Opened profiles are
 * shared for the whole process, so the fixture empties that cache before and after each test. The
 * cases cover durations, ports, floating-point numbers and the errors raised for missing or
 * malformed values.
 */
#include "Zyn/Profile/SystemProfile.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Time/YDuration.h"

#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

namespace
{
using Zyn::YString;
using Zyn::Time::YDuration;

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened gives an empty string, so the searches in the result then fail with
// nothing to show.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A system profile in a private directory for each test.
class SystemProfileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        WriteFile(m_dir / "config.ini", "[configuration]\n"
                                        "port=6000\n"
                                        "negativePort=-1\n"
                                        "bigPort=65536\n"
                                        "wordPort=abc\n"
                                        "jobTimeout=1 hour, 40 minutes\n"
                                        "shortTimeout=40m 1h\n"
                                        "threshold=0.25\n"
                                        "notANumber=many\n");
        // Without this, OpenSystem could hand out a profile that was read earlier from another
        // directory.
        Zyn::Profile::ClearShared();
        Zyn::File::SetPathMap(6, Zyn::File::YPath(m_dir.Path()));
    }
    void TearDown() override { Zyn::Profile::ClearShared(); }

    ZynTest::TempDir m_dir;
};

TEST_F(SystemProfileTest, DurationDefaultsPassThroughTheirDisplayText)
{
    const YDuration hundredMinutes(Zyn::Time::PRECISION_MINUTE, 100);
    const YDuration fourHours(Zyn::Time::PRECISION_HOUR, 4);
    // Fixes the text that a default of 100 minutes takes on, which is the same text the file
    // stores for jobTimeout.
    EXPECT_EQ(
        YString("1 hour, 40 minutes"),
        Zyn::Time::GetElapsedTimeDisplayString(hundredMinutes, false, Zyn::Time::ALL_UNITS, false));
    const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
    struct Case
    {
        const char* key;
        YDuration defaultValue;
        YDuration expected;
    };
    // The file has no reconnectTimeout, so those four cases return their default, down to 1500
    // milliseconds and zero. The other two ignore the default of four hours: "40m 1h" is 40 + 60 =
    // 100 minutes, whatever the order of the units.
    const std::vector<Case> cases = {
        {"reconnectTimeout", hundredMinutes, hundredMinutes},
        {"reconnectTimeout", fourHours, fourHours},
        {"reconnectTimeout", YDuration(Zyn::Time::PRECISION_MILLISECOND, 1500),
         YDuration(Zyn::Time::PRECISION_MILLISECOND, 1500)},
        {"reconnectTimeout", YDuration(), YDuration()},
        {"jobTimeout", fourHours, hundredMinutes},
        {"shortTimeout", fourHours, hundredMinutes},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected.AsNanoseconds(),
                  profile->Get<YDuration>("configuration", c.key, c.defaultValue).AsNanoseconds())
            << c.key;
}

TEST_F(SystemProfileTest, PortsAreUnsignedShortsWithoutSign)
{
    const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
    const unsigned short defaultPort = 5120;
    EXPECT_EQ(6000, profile->Get<unsigned short>("configuration", "port", defaultPort));
    EXPECT_EQ(5120, profile->Get<unsigned short>("configuration", "missing", defaultPort));
    // The keys are present but do not fit: -1 has a sign, 65536 is one above the largest 16-bit
    // value, 65535, and abc is no number. The read must raise and not fall back to 5120, which is
    // kept for a missing key.
    for (const char* key : {"negativePort", "bigPort", "wordPort"})
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError(
            [&] { profile->Get<unsigned short>("configuration", key, defaultPort); });
        EXPECT_EQ(e.code, Zyn::ZYNERR_UNEXPECTED_OS_ERROR) << key;
        EXPECT_EQ(e.mask, 510u) << key;
    }
}

TEST_F(SystemProfileTest, FreeAccessorsReadAndWriteTheSystemProfile)
{
    EXPECT_EQ(YString("6000"), Zyn::Profile::Get<YString>("configuration", "port"));
    EXPECT_EQ(
        Zyn::ZYNERR_PROFILE_OPTION_NOT_FOUND,
        ZynTest::ExpectYError([] { Zyn::Profile::Get<YString>("configuration", "none"); }).code);
    EXPECT_EQ(Zyn::ZYNERR_PROFILE_OPTION_NOT_FOUND,
              ZynTest::ExpectYError([] { Zyn::Profile::Get<YString>("nowhere", "port"); }).code);

    // Put has to reach the disk by itself, as no Commit follows. The file must gain the new
    // section and still hold the port line it had before.
    Zyn::Profile::Put<YString>("agent", "flags", "debug,trace");
    EXPECT_EQ(YString("debug,trace"), Zyn::Profile::Get<YString>("agent", "flags"));
    const std::string onDisk = ReadFile(m_dir / "config.ini");
    EXPECT_NE(onDisk.find("[agent]"), std::string::npos) << onDisk;
    EXPECT_NE(onDisk.find("flags=debug,trace"), std::string::npos) << onDisk;
    EXPECT_NE(onDisk.find("port=6000"), std::string::npos) << onDisk;

    EXPECT_DOUBLE_EQ(0.25, Zyn::Profile::GetNumber<double>("configuration", "threshold", 0.5));
    EXPECT_DOUBLE_EQ(0.5, Zyn::Profile::GetNumber<double>("configuration", "missing", 0.5));
    // A default covers a missing key only; text that is no number raises.
    EXPECT_EQ(Zyn::ZYNERR_PARSE_FAILURE, ZynTest::ExpectYError([] {
                                             Zyn::Profile::GetNumber<double>("configuration",
                                                                             "notANumber", 0.5);
                                         }).code);
}
} // namespace
