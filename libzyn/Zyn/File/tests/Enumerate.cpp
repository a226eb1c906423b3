#include "Zyn/File/Enumerate.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::YString;
using Zyn::File::DirEntry;
using Zyn::File::YPath;

YPath P(const std::string& text)
{
    return YPath(YString(text));
}

const Zyn::Match::Descriptor kNone(Zyn::Match::MATCH_NONE, YString(), true);

// A tree with the names a backup meets: multi-byte names, names that are not
// UTF-8, one name in both Unicode normal forms, links, a FIFO, a hard link
// and a directory only its owner may read.
void MakeTree(const std::string& root)
{
    const std::vector<std::string> dirs = {"docs",
                                           "docs/\xE6\x97\xA5\xE6\x9C\xAC",
                                           "bad\xFF"
                                           "dir",
                                           "locked",
                                           "locked/inner",
                                           "empty"};
    for (const std::string& d : dirs)
        ASSERT_EQ(::mkdir((root + "/" + d).c_str(), 0755), 0) << d;
    const std::vector<std::string> files = {
        "top.txt",
        "docs/caf\xC3\xA9.txt",  // composed
        "docs/cafe\xCC\x81.txt", // decomposed: another name
        "docs/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x93\x81.bin",
        "latin1-\xE9.txt",
        "bad\xFF"
        "dir/\xC3(.dat",
        "locked/secret",
        "locked/inner/deeper",
    };
    for (std::size_t i = 0; i < files.size(); ++i)
        ZynTest::WriteFile(root + "/" + files[i], std::string(i * 10, 'x'));
    ::symlink("docs", (root + "/docs-link").c_str());
    ::symlink("nowhere", (root + "/dangling").c_str());
    ::link((root + "/top.txt").c_str(), (root + "/docs/hard").c_str());
    ::mkfifo((root + "/docs/fifo").c_str(), 0644);
    ::chmod((root + "/locked").c_str(), 0700);
}

char TypeOf(unsigned int attributes)
{
    if ((attributes & Zyn::File::ATTRIBUTE_SYMBOLIC_LINK) != 0)
        return 'l';
    if ((attributes & Zyn::File::ATTRIBUTE_DIRECTORY) != 0)
        return 'd';
    if ((attributes & Zyn::File::ATTRIBUTE_SPECIAL) != 0)
        return 'p';
    return 'f';
}

// find's listing: relative name, type and (for plain files) size.
std::multiset<std::string> ListWithFind(const std::string& root, bool asNobody)
{
    std::vector<std::string> argv = {"find", root, "-mindepth", "1", "-printf", "%P|%y|%s\\0"};
    if (asNobody)
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const std::string output = ZynTest::RunProgram(argv).output;
    std::multiset<std::string> entries;
    std::string::size_type start = 0;
    while (start < output.size())
    {
        const std::string::size_type end = output.find('\0', start);
        std::string line = output.substr(start, end - start);
        // Sizes are compared for plain files only (directories and links are 0 here).
        if (line.find("|f|") == std::string::npos)
            line = line.substr(0, line.rfind('|'));
        entries.insert(line);
        start = end + 1;
    }
    return entries;
}

struct Listing
{
    std::multiset<std::string> entries;
    std::vector<std::string> errors;
    std::vector<std::string> errorDirs;
};

Listing ListWithEnumerate(const std::string& root)
{
    Listing listing;
    Zyn::File::Enumerate(
        P(root), kNone, true,
        [&](const DirEntry& entry) {
            EXPECT_FALSE(entry.IsErrorSet()) << entry.path.AsUnixPath();
            const std::string relative = entry.path.AsUnixPath().substr(root.size() + 1);
            const char type = TypeOf(entry.attributes);
            std::string line = relative + "|" + type;
            if (type == 'f')
                line += "|" + std::to_string(entry.size);
            listing.entries.insert(line);
            return true;
        },
        [&](const Zyn::Exception::YError& error, const DirEntry& entry) {
            listing.errors.push_back(std::to_string(error.GetCcode()));
            listing.errorDirs.push_back(entry.path.AsUnixPath());
        });
    return listing;
}

TEST(EnumerateTest, TreeListsExactlyAsFindDoes)
{
    ZynTest::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    MakeTree(dir.Path());

    const Listing asRoot = ListWithEnumerate(dir.Path());
    EXPECT_EQ(asRoot.entries, ListWithFind(dir.Path(), false));
    EXPECT_TRUE(asRoot.errors.empty());
    EXPECT_EQ(asRoot.entries.count("docs/caf\xC3\xA9.txt|f|10"), 1u);
    EXPECT_EQ(asRoot.entries.count("docs/cafe\xCC\x81.txt|f|20"), 1u);
    EXPECT_EQ(asRoot.entries.count("latin1-\xE9.txt|f|40"), 1u);
    EXPECT_EQ(asRoot.entries.count("docs-link|l"), 1u);

    // Without the right to read "locked", its contents are missing and the
    // failure is reported; the walk goes on.
    Listing asNobody;
    ZynTest::AsNobody([&] { asNobody = ListWithEnumerate(dir.Path()); });
    EXPECT_EQ(asNobody.entries, ListWithFind(dir.Path(), true));
    EXPECT_EQ(asNobody.entries.count("locked|d"), 1u);
    EXPECT_EQ(asNobody.entries.count("locked/secret|f|60"), 0u);
    EXPECT_EQ(asNobody.errors, std::vector<std::string>{"79"});
    EXPECT_EQ(asNobody.errorDirs, std::vector<std::string>{dir / "locked"});

    // Names that are not UTF-8 are real paths: they can be examined.
    for (const DirEntry& entry : Zyn::File::QueryFiles(P(dir.Path()), kNone, true))
        EXPECT_TRUE(Zyn::File::DoesFileExist(entry.path)) << entry.path.AsUnixPath();
}

TEST(EnumerateTest, CallbackFormRules)
{
    ZynTest::TempDir dir;
    MakeTree(dir.Path());
    bool errorCalled = false;
    const Zyn::File::ErrorFunction noteError = [&](const Zyn::Exception::YError&, const DirEntry&) {
        errorCalled = true;
    };

    // A glob sees files inside directories whose own names do not match.
    std::set<std::string> texts;
    Zyn::File::Enumerate(
        P(dir.Path()), Zyn::Match::Descriptor(Zyn::Match::MATCH_GLOB, "*.txt", true), true,
        [&](const DirEntry& entry) {
            texts.insert(YPath::GetFileFromPath(entry.path.AsUnixPath(), "/"));
            return true;
        },
        noteError);
    EXPECT_EQ(texts, (std::set<std::string>{"top.txt", "caf\xC3\xA9.txt", "cafe\xCC\x81.txt",
                                            "latin1-\xE9.txt"}));

    // False keeps a directory's contents out, and the siblings still come.
    std::vector<std::string> seen;
    Zyn::File::Enumerate(
        P(dir.Path()), kNone, true,
        [&](const DirEntry& entry) {
            seen.push_back(entry.path.AsUnixPath().substr(dir.Path().size() + 1));
            return seen.back() != "docs";
        },
        noteError);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& s) { return s.compare(0, 5, "docs/") == 0; }),
              0);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "top.txt"), seen.end());
    // Pre-order: a directory comes before its contents.
    const auto locked = std::find(seen.begin(), seen.end(), "locked");
    const auto secret = std::find(seen.begin(), seen.end(), "locked/secret");
    ASSERT_NE(secret, seen.end());
    EXPECT_LT(locked, secret);

    // A throwing entry function ends the listing quietly.
    int calls = 0;
    Zyn::File::Enumerate(
        P(dir.Path()), kNone, true,
        [&](const DirEntry&) -> bool {
            ++calls;
            throw Zyn::Exception::YError(15, 66, 0, 0, nullptr, nullptr);
        },
        noteError);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(errorCalled);

    // Listing through a link, an empty directory or a missing path gives nothing.
    for (const char* name : {"docs-link", "empty", "none"})
        EXPECT_TRUE(Zyn::File::QueryFiles(P(dir / name), kNone, true).empty()) << name;

    const auto invalid = ZynTest::ExpectYError([&] {
        Zyn::File::QueryFiles(P(dir.Path()),
                              Zyn::Match::Descriptor(Zyn::Match::MATCH_REGEX, "(", true), false);
    });
    EXPECT_TRUE(invalid.raised);
}

TEST(EnumerateTest, DirectorySwappedForALinkIsNotListedThrough)
{
    ZynTest::TempDir dir;
    ZynTest::TempDir outside;
    ZynTest::WriteFile(outside / "private", "x");
    ::mkdir((dir / "d").c_str(), 0755);
    ZynTest::WriteFile(dir / "d/own", "y");
    std::vector<std::string> seen;
    Zyn::File::Enumerate(
        P(dir.Path()), kNone, true,
        [&](const DirEntry& entry) {
            seen.push_back(entry.path.AsUnixPath());
            if (entry.path.AsUnixPath() == dir / "d")
            {
                // Between the listing of "d" and the descent into it.
                ::rename((dir / "d").c_str(), (dir / "moved").c_str());
                ::symlink(outside.Path().c_str(), (dir / "d").c_str());
            }
            return true;
        },
        Zyn::File::ErrorFunction());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), dir / "d/private"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), dir / "d"), 1);
}

TEST(EnumerateTest, IteratorForm)
{
    ZynTest::TempDir dir;
    MakeTree(dir.Path());

    const Zyn::File::YDirectoryIterator empty = Zyn::File::Enumerate(P(dir / "empty"), kNone);
    EXPECT_TRUE(empty.m_end);
    EXPECT_FALSE(empty.m_error.IsErrorSet());
    const Zyn::File::YDirectoryIterator link = Zyn::File::Enumerate(P(dir / "docs-link"), kNone);
    EXPECT_TRUE(link.m_end);
    EXPECT_FALSE(link.m_error.IsErrorSet());
    for (const std::string& missing : {dir / "none", std::string()})
    {
        const Zyn::File::YDirectoryIterator it = Zyn::File::Enumerate(P(missing), kNone);
        EXPECT_TRUE(it.m_end);
        EXPECT_EQ(it.m_error.GetCcode(), Zyn::ZYNERR_FILE_NOT_FOUND) << missing;
    }
    ZynTest::AsNobody([&] {
        const Zyn::File::YDirectoryIterator locked = Zyn::File::Enumerate(P(dir / "locked"), kNone);
        EXPECT_TRUE(locked.m_end);
        EXPECT_EQ(locked.m_error.GetCcode(), Zyn::ZYNERR_FILE_ACCESS_DENIED);
    });
    const Zyn::File::YDirectoryIterator none = Zyn::File::Enumerate(
        P(dir / "docs"), Zyn::Match::Descriptor(Zyn::Match::MATCH_GLOB, "*.none", true));
    EXPECT_TRUE(none.m_end);
    EXPECT_FALSE(none.m_error.IsErrorSet());

    std::set<std::string> names;
    Zyn::File::YDirectoryIterator it =
        Zyn::File::Enumerate(P(dir / "docs"), Zyn::Match::AnyDescriptor());
    while (!it.m_end)
    {
        names.insert(YPath::GetFileFromPath(it.m_entry.path.AsUnixPath(), "/"));
        it.increment();
    }
    EXPECT_FALSE(it.m_error.IsErrorSet());
    EXPECT_EQ(names, (std::set<std::string>{"caf\xC3\xA9.txt", "cafe\xCC\x81.txt",
                                            "\xE6\x97\xA5\xE6\x9C\xAC", "hard", "fifo"}));
    it.increment();
    EXPECT_TRUE(it.m_end);

    // Copies share one stream.
    Zyn::File::YDirectoryIterator first = Zyn::File::Enumerate(P(dir / "docs"), kNone);
    Zyn::File::YDirectoryIterator copy = first;
    const YPath firstEntry = first.m_entry.path;
    copy.increment();
    EXPECT_EQ(first.m_entry.path, firstEntry);
    first.increment();
    EXPECT_NE(first.m_entry.path, copy.m_entry.path);
    EXPECT_NE(first.m_entry.path, firstEntry);
}

TEST(EnumerateTest, VanishedEntryCarriesItsError)
{
    ZynTest::TempDir dir;
    for (const char* name : {"a", "b", "c"})
        ZynTest::WriteFile(dir / name, "data");
    Zyn::File::FindInfo info;
    const DirEntry first = Zyn::File::EnumerateFirst(P(dir.Path()), kNone, info);
    ASSERT_FALSE(first.path.IsEmpty());
    for (const char* name : {"a", "b", "c"})
    {
        if (first.path.AsUnixPath() != dir / name)
            ::unlink((dir / name).c_str());
    }
    for (int i = 0; i < 2; ++i)
    {
        const DirEntry gone = Zyn::File::EnumerateNext(info, P(dir.Path()));
        EXPECT_TRUE(gone.IsErrorSet());
        EXPECT_EQ(gone.error.GetCcode(), Zyn::ZYNERR_FILE_NOT_FOUND);
        EXPECT_EQ(gone.attributes, 0u);
        EXPECT_EQ(gone.size, 0u);
        EXPECT_EQ(gone.path.RemoveFile().AsUnixPath(), dir.Path());
    }
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::EnumerateNext(info, P(dir.Path())); }).code,
              Zyn::ZYNERR_NOT_FOUND);
}

TEST(EnumerateTest, MountPointsAmongEntries)
{
    bool sawProc = false;
    Zyn::File::Enumerate(
        P("/"), kNone, false,
        [&](const DirEntry& entry) {
            if (entry.path.AsUnixPath() == "/proc")
            {
                sawProc = true;
                EXPECT_EQ(entry.attributes & Zyn::File::ATTRIBUTE_MOUNT_POINT,
                          Zyn::File::ATTRIBUTE_MOUNT_POINT);
                EXPECT_EQ(entry.attributes, Zyn::File::GetAttributes(entry.path));
            }
            return true;
        },
        Zyn::File::ErrorFunction());
    EXPECT_TRUE(sawProc);
}

// A chain of levels directories below root, each name nameLength bytes long,
// with a file at each level; made relative to the parent's descriptor, since
// the full path can be longer than PATH_MAX.
void MakeDeepTree(const std::string& root, int levels, std::size_t nameLength)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < levels; ++level)
    {
        const std::string file = "file" + std::to_string(level);
        const int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::write(out, "x", level % 2), level % 2);
        ::close(out);
        const std::string name(nameLength, static_cast<char>('a' + level % 26));
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << level;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << level;
        fd = next;
    }
    ::close(fd);
}

TEST(EnumerateTest, DeepTreesListAsFindDoesAndAreRemoved)
{
    // As under "ulimit -n 1024": fewer descriptors than the deeper tree has
    // levels.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);

    const struct
    {
        int levels;
        std::size_t nameLength;
    } cases[] = {{30, 200}, {1100, 1}};
    ZynTest::TempDir dir;
    for (const auto& c : cases)
    {
        const std::string root = dir / ("tree" + std::to_string(c.levels));
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        MakeDeepTree(root, c.levels, c.nameLength);

        const Listing listing = ListWithEnumerate(root);
        EXPECT_EQ(listing.entries.size(), 2u * c.levels) << c.levels;
        EXPECT_TRUE(listing.entries == ListWithFind(root, false)) << c.levels;
        EXPECT_TRUE(listing.errors.empty()) << c.levels;

        Zyn::File::DeleteRecursive(P(root));
        struct stat status;
        EXPECT_NE(::lstat(root.c_str(), &status), 0) << c.levels;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

} // namespace
