#include "Zyn/File/DesktopFileServices.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zyn/Util/Util.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using Zyn::YString;
using Zyn::File::YPath;

std::string Representation(const std::string& url)
{
    return Zyn::File::GetFileSystemRepresentation(YPath(YString(url))).AsUnixPath();
}

std::string Hex(const std::string& bytes)
{
    return Zyn::Util::DataToHex(reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned long>(bytes.size()));
}

TEST(FileSystemRepresentation, FileUrlsDecodeAsPythonsUrlParserDoes)
{
    const std::vector<std::string> urls = {
        "file:///tmp/a%20b/c.txt",
        "file://localhost/etc/hosts",
        "FILE:///x%2Fy",
        "file:///tmp/caf%C3%A9",
        "file:///tmp/%ff%FE",
        "file:///a?query=1#fragment",
        "file:/single/slash",
        "file:///a/%2e%2e/b",
        "/plain/path%41",
        "relative/name",
        "file:///with'quote%22and%24(touch%20x)",
        "file:///" + std::string(8190, 'a'),
    };
    const std::string script = "import sys\n"
                               "from urllib.parse import urlsplit, unquote_to_bytes\n"
                               "for url in sys.argv[1:]:\n"
                               "    print(unquote_to_bytes(urlsplit(url).path).hex())\n";
    const std::vector<std::string> expected =
        ZynTest::Lines(ZynTest::RunPython(script, std::string(), urls));
    ASSERT_EQ(expected.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i)
        EXPECT_EQ(Hex(Representation(urls[i])), expected[i]) << urls[i].substr(0, 60);
}

TEST(FileSystemRepresentation, TextsWithoutALocalPathGiveAnEmptyPath)
{
    const std::string cases[] = {
        "http://host/x",
        "mailto:someone@example.com",
        "file://otherhost/share/x",
        "file:///a%2",
        "file:///a%zz",
        "file:///a%00b",
        "file:///" + std::string(8191, 'a'),
        "file://localhost",
        "",
    };
    for (const std::string& url : cases)
        EXPECT_EQ(Representation(url), "") << url.substr(0, 60);
}
TEST(DesktopFileServices, NothingIsAnAliasOrAPackage)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "file", "x");
    ASSERT_EQ(::symlink(dir.Path().c_str(), (dir / "dirlink").c_str()), 0);
    const struct
    {
        std::string path;
        unsigned int code;
    } cases[] = {
        {dir / "missing", 27}, {dir.Path(), 27}, {dir / "dirlink", 27}, {dir / "file", 86}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(
            ZynTest::ExpectYError([&] { Zyn::File::GetAliasTarget(YPath(YString(c.path))); }).code,
            c.code)
            << c.path;
        YPath target{YString("before")};
        YPath resolved{YString("before")};
        bool ok = true;
        EXPECT_FALSE(Zyn::File::GetAliasInfo(YPath(YString(c.path)), target, resolved, &ok));
        EXPECT_EQ(target.AsUnixPath() + resolved.AsUnixPath(), "beforebefore");
        EXPECT_TRUE(ok);
        EXPECT_FALSE(Zyn::File::IsPackage(YPath(YString(c.path))));
    }
}

TEST(DesktopFileServices, BirthTimeIsThePathsOwn)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "file", "x");
    ASSERT_EQ(::symlink("/", (dir / "link").c_str()), 0);
    for (const std::string& path : {dir / "file", dir / "link", dir.Path()})
        EXPECT_EQ(std::to_string(Zyn::File::GetBirthTime(YPath(YString(path)))) + "\n",
                  ZynTest::RunProgram({"stat", "-c", "%W", path}).output)
            << path;
    EXPECT_EQ(
        ZynTest::ExpectYError([&] { Zyn::File::GetBirthTime(YPath(YString(dir / "none"))); }).code,
        24u);
}
} // namespace
