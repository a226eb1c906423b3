#include "Zyn/Profile/SharedProfiles.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/File/PathMap.h"
#include "ZynTest/TempDir.h"

namespace
{

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(SharedProfiles, OneObjectPerFileUntilReleasedOrTheDirectoryMoves)
{
    const char* argv[] = {"prog", "-Port=9"};
    Zyn::Environment::SetCommandline(2, const_cast<char**>(argv));

    ZynTest::TempDir first;
    ZynTest::TempDir second;
    WriteFile(first / "config.ini", "[net]\nport=1\nhost=a\n");
    WriteFile(second / "config.ini", "[net]\nhost=b\n");
    Zyn::File::SetPathMap(6, Zyn::File::YPath(first.Path()));

    const auto system = Zyn::Profile::OpenSystem();
    EXPECT_EQ(Zyn::Profile::OpenSystem(), system);
    EXPECT_EQ(system->GetKeyValue("net", "port"), "9"); // the command line wins
    EXPECT_EQ(system->GetKeyValue("net", "host"), "a");
    // Opened by path, the system profile is the same object, overrides included.
    EXPECT_EQ(Zyn::Profile::Open(Zyn::File::YPath(first / "config.ini")), system);
    system->PutKeyValue("net", "host", "changed");
    EXPECT_EQ(Zyn::Profile::OpenSystem()->GetKeyValue("net", "host"), "changed");

    // A released profile is replaced by a fresh read of the file.
    system->Release();
    const auto reread = Zyn::Profile::OpenSystem();
    EXPECT_NE(reread, system);
    EXPECT_EQ(reread->GetKeyValue("net", "host"), "a");
    EXPECT_EQ(system->GetKeyValue("net", "host"), "changed");

    // A new configuration directory empties the cache.
    Zyn::File::SetPathMap(6, Zyn::File::YPath(second.Path()));
    const auto moved = Zyn::Profile::OpenSystem();
    EXPECT_NE(moved, reread);
    EXPECT_EQ(moved->GetKeyValue("net", "host"), "b");

    // Another name for the system profile.
    WriteFile(second / "other.ini", "[net]\nhost=c\n");
    Zyn::Profile::SetSystemProfileName("other.ini");
    EXPECT_EQ(Zyn::Profile::GetSystemProfileName(), "other.ini");
    EXPECT_EQ(Zyn::Profile::OpenSystem()->GetKeyValue("net", "host"), "c");
    Zyn::Profile::SetSystemProfileName("config.ini");
    EXPECT_EQ(Zyn::Profile::OpenSystem(), moved);

    // A profile opened by path first has no overrides, and the system profile
    // then shares it.
    Zyn::Profile::ClearShared();
    const auto plain = Zyn::Profile::Open(Zyn::File::YPath(second / "config.ini"));
    EXPECT_EQ(plain->GetKeyValue("net", "port", "none"), "none");
    EXPECT_EQ(Zyn::Profile::OpenSystem(), plain);
}

} // namespace
