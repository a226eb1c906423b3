#include "Zyn/File/YPath.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::File::YPath;

TEST(YPathTest, NormalFormDropsOnlyTrailingSeparators)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/", "/usr"}, {"a///", "a"},      {"/", "/"},       {"//", ""},
        {"///", ""},       {"", ""},           {"a//b", "a//b"}, {"./x/..", "./x/.."},
        {"a\\", "a\\"},    {"/Ab/c", "/Ab/c"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(YPath(YString(c.first)).AsUnixPath(), c.second) << c.first;
        YPath assigned(YString("x"));
        assigned = YString(c.first);
        EXPECT_EQ(assigned.AsUnixPath(false), c.second) << c.first;
    }
}

TEST(YPathTest, TextFunctions)
{
    struct Case
    {
        const char* base;
        const char* tail;
        const char* joined;
    };
    const Case joins[] = {
        {"/a", "b", "/a/b"}, {"/a/", "/b/", "/a/b"}, {"", "b", "b"},      {"a", "", "a"},
        {"/", "x", "/x"},    {"a", "/", "a"},        {"a", "b//", "a/b"},
    };
    for (const Case& c : joins)
        EXPECT_EQ(YPath::AppendPaths(c.base, c.tail, "/"), c.joined) << c.base << " + " << c.tail;

    EXPECT_EQ(YPath::AppendPathSep("", "/"), "/");
    EXPECT_EQ(YPath::AppendPathSep("a/", "/"), "a/");
    EXPECT_EQ(YPath::AppendPathSep("a", "/"), "a/");
    EXPECT_EQ(YPath::RemoveLeadingPathSep("//a/b", "/"), "a/b");
    EXPECT_EQ(YPath::RemoveLeadingPathSep("///", "/"), "");
    EXPECT_EQ(YPath::ConvertToOsPathSep("/a/b", "\\"), "\\a\\b");
    EXPECT_EQ(YPath::RemovePathSep("\\a\\\\", "\\"), "\\a");
}

TEST(YPathTest, AppendingComponents)
{
    const YPath home(YString("/Users/a/"));
    EXPECT_EQ((home + YString("Desktop")).AsUnixPath(), "/Users/a/Desktop");
    EXPECT_EQ((home + YString("/x/")).AsUnixPath(), "/Users/a/x");
    EXPECT_EQ((home + YPath(YString("y"))).AsUnixPath(), "/Users/a/y");
    EXPECT_EQ(home.Append(YString("z//")).AsUnixPath(), "/Users/a/z");
    EXPECT_EQ((YPath(YString("/")) + YString("etc")).AsUnixPath(), "/etc");
}

TEST(YPathTest, DirectoryFormIsDerivedAndNotCopied)
{
    const std::pair<const char*, const char*> cases[] = {{"", "/"}, {"/", "/"}, {"/a", "/a/"}};
    for (const auto& c : cases)
        EXPECT_EQ(YPath(YString(c.first)).AsUnixPath(true), c.second);

    YPath path(YString("/a"));
    const YString& form = path.AsUnixPath(true);
    EXPECT_EQ(&form, &path.AsUnixPath(true));
    YPath copy(path);
    EXPECT_EQ(copy.AsUnixPath(true), "/a/");
    path = YString("/b");
    EXPECT_EQ(path.AsUnixPath(true), "/b/");
}

TEST(YPathTest, OrdersAndComparesAsBytes)
{
    std::map<YPath, int> paths;
    paths[YPath(YString("/b"))] = 1;
    paths[YPath(YString("/a/"))] = 2;
    paths[YPath(YString("/a"))] = 3;
    paths[YPath(YString("/\xC3\xA9"))] = 4;
    std::vector<std::string> order;
    for (const auto& entry : paths)
        order.push_back(entry.first.AsUnixPath());
    EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "/\xC3\xA9"}));
    EXPECT_EQ(paths[YPath(YString("/a"))], 3);
    EXPECT_NE(YPath(YString("/A")), YPath(YString("/a")));
}

TEST(YPathTest, DerivedFormBuiltOnceAcrossThreads)
{
    const YPath path(YString("/shared/dir"));
    std::vector<const YString*> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { seen[t] = &path.AsUnixPath(true); });
    for (auto& thread : threads)
        thread.join();
    for (const YString* form : seen)
        EXPECT_EQ(form, seen[0]);
    EXPECT_EQ(*seen[0], "/shared/dir/");
}

} // namespace
