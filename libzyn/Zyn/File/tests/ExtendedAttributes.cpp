/*
 * Checks the extended attribute functions of Zyn::File against what the system itself reports
 * through setfattr, getfattr and Python's os module. Values set by the tools are read through the
 * library and the other way round, so a mistake shared by the library's reading and writing would
 * still show. The tests work in the fixture's fresh directory, while the long name list uses a
 * file in /dev/shm. The rest pins behaviour on symbolic links, the code and mask of failures, and
 * the exact log lines. The link test sets trusted names, for which Linux demands CAP_SYS_ADMIN.
 */
#include "Zyn/File/ExtendedAttributes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using Zyn::YString;
using Zyn::File::YPath;
using Bytes = Zyn::Memory::YHeap<unsigned char>;

// An empty value returns early, so its pointer is not handed to std::string. Otherwise the size
// goes along, which keeps zero bytes inside the value: 61 00 62 gives three characters, not one.
std::string AsString(const Bytes& value)
{
    if (value.Size() == 0)
        return std::string();
    return std::string(value.Cast<char>(), value.Size());
}

void Touch(const std::string& path)
{
    ZynTest::WriteFile(path, "x");
}

// Runs one of the attr tools and fails the test unless it succeeds.
std::string Attr(const std::vector<std::string>& argv)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
    // EXPECT rather than ASSERT, because ASSERT can return only from a void function. Callers put
    // the path last in argv, so the message names both the tool and the file.
    EXPECT_EQ(result.exitStatus, 0) << argv[0] << " " << argv.back();
    return result.output;
}

// The value as getfattr reads it, without following a final link.
std::string ToolValue(const std::string& path, const std::string& name)
{
    return Attr({"getfattr", "-h", "--absolute-names", "--only-values", "-n", name, path});
}

// The names in the order the system lists them, as Python reads them.
std::vector<std::string> SystemOrder(const std::string& path)
{
    return ZynTest::Lines(
        ZynTest::RunPython("import os,sys\n"
                           "for n in os.listxattr(sys.argv[1], follow_symlinks=False): print(n)\n",
                           std::string(), {path}));
}

// A new empty file on tmpfs, removed at the end.
struct TmpfsFile
{
    TmpfsFile()
    {
        char pattern[] = "/dev/shm/zyntest_XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0)
            throw std::runtime_error("mkstemp failed in /dev/shm");
        ::close(fd);
        // mkstemp has replaced the X characters in place, so the path is copied only now. If the
        // constructor throws, the destructor does not run and nothing is unlinked.
        m_path = pattern;
    }
    ~TmpfsFile() { ::unlink(m_path.c_str()); }
    std::string m_path;
};

class ExtendedAttributesTest : public ::testing::Test
{
protected:
    ZynTest::TempDir m_dir;
};

TEST_F(ExtendedAttributesTest, ValuesAgreeWithTheAttrTools)
{
    const std::string file = m_dir / "f";
    Touch(file);
    const YPath path{YString(file)};

    // Written by the tools, read here.
    Attr({"setfattr", "-n", "user.binary", "-v", "0x00ff0a4100", file});
    Attr({"setfattr", "-n", "user.empty", "-v", "", file});
    // The 0x value stands for the five bytes 00 ff 0a 41 00. With zeros at both ends, a read that
    // stopped at a terminator would return nothing. The expected string needs its explicit 5 for
    // the same reason.
    EXPECT_EQ(AsString(Zyn::File::GetExtendedAttributeValue(path, "user.binary")),
              std::string("\0\xff\nA\0", 5));
    EXPECT_EQ(Zyn::File::GetExtendedAttributeValue(path, "user.empty").Size(), 0u);

    // Written here, read by the tools.
    const std::string bytes("\x01\0\xfe\r\n\0", 6);
    // The last argument is the flags value. Linux refuses setxattr flags other than 1 and 2 with
    // EINVAL, so the success expected for 7 means the number must not reach the system unchanged.
    Zyn::File::AddExtendedAttribute(path, "user.set", bytes.data(),
                                    static_cast<unsigned int>(bytes.size()), 7);
    EXPECT_EQ(ToolValue(file, "user.set"), bytes);
    // A text is stored with its terminating zero byte.
    Zyn::File::AddExtendedAttribute(path, YString("user.text"), YString("a"));
    EXPECT_EQ(ToolValue(file, "user.text"), std::string("a\0", 2));
    Zyn::File::AddExtendedAttribute(path, YString("user.none"), YString(""));
    EXPECT_EQ(ToolValue(file, "user.none"), std::string("\0", 1));
    // Setting again replaces.
    Zyn::File::AddExtendedAttribute(path, YString("user.text"), YString("longer"));
    EXPECT_EQ(ToolValue(file, "user.text"), std::string("longer\0", 7));

    const auto values = Zyn::File::GetExtendedAttributeMap(path);
    ASSERT_EQ(values.size(), 5u);
    std::vector<std::string> names;
    for (const auto& entry : values)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"user.binary", "user.empty", "user.none", "user.set",
                                               "user.text"}));
    EXPECT_EQ(values.at("user.empty").Size(), 0u);
    EXPECT_EQ(AsString(values.at("user.set")), bytes);

    Zyn::File::RemoveExtendedAttribute(path, "user.set");
    // The anchored pattern picks user.set alone out of the dump. getfattr prints nothing and still
    // exits with 0 when no name matches, so empty output here means the attribute is gone.
    EXPECT_EQ(Attr({"getfattr", "--absolute-names", "-d", "-m", "^user\\.set$", file}), "");
    EXPECT_EQ(Zyn::File::GetExtendedAttributeMap(path).size(), 4u);
}

TEST_F(ExtendedAttributesTest, ListsInTheReverseOfTheSystemOrder)
{
    const std::string file = m_dir / "f";
    Touch(file);
    const YPath path{YString(file)};
    EXPECT_TRUE(Zyn::File::ListExtendedAttributes(path).empty());
    EXPECT_TRUE(Zyn::File::GetExtendedAttributeMap(path).empty());

    for (const char* name : {"user.b", "user.a", "user.c"})
        Attr({"setfattr", "-n", name, "-v", "1", file});
    const std::list<YString> listed = Zyn::File::ListExtendedAttributes(path);
    std::vector<std::string> system = SystemOrder(file);
    // Guards the comparison below: if Python failed and printed nothing, two empty lists would
    // agree.
    ASSERT_EQ(system.size(), 3u);
    // Walking the library's list backwards must give the system's order: for a system order of x,
    // y, z the library returns z, y, x.
    EXPECT_EQ(std::vector<std::string>(listed.rbegin(), listed.rend()), system);
}

TEST_F(ExtendedAttributesTest, LongNameListGrowsTheBufferAndListsEveryName)
{
    // tmpfs keeps more attribute names than fit into one block of most disk
    // file systems.
    const TmpfsFile shared;
    const std::string& file = shared.m_path;
    // Names 0 to 9 are 247 characters long and names 10 to 23 are 248, just below the 255 that
    // Linux allows for one name.
    ZynTest::RunPython(
        "import os,sys\n"
        "for i in range(24): os.setxattr(sys.argv[1], 'user.%d-' % i + 'n' * 240, b'v')\n",
        std::string(), {file});
    const ZynTest::ScopedRecordingLogger logger({16});
    const std::list<YString> listed = Zyn::File::ListExtendedAttributes(YPath(YString(file)));
    const std::vector<std::string> system = SystemOrder(file);
    ASSERT_EQ(system.size(), 24u);
    EXPECT_EQ(std::vector<std::string>(listed.rbegin(), listed.rend()), system);

    // The system's list holds each name with a terminating zero: 10 * 248 + 14 * 249 = 5966 bytes.
    // The log line must carry that exact size and appear once, so the buffer grows in a single
    // step.
    unsigned long long total = 0;
    for (const std::string& name : system)
        total += name.size() + 1;
    const auto lines = logger->LinesContaining(
        "File: Allocating more space for a very long extended attribute list.  Size is " +
        std::to_string(total) + " bytes");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ExtendedAttributesTest, SymbolicLinkKeepsItsOwnAttributesButRemovalFollowsIt)
{
    const std::string target = m_dir / "target";
    const std::string link = m_dir / "link";
    Touch(target);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const YPath linkPath{YString(link)};

    // Only trusted and security names can be set on a link itself.
    Attr({"setfattr", "-h", "-n", "trusted.tool", "-v", "0x0001", link});
    Attr({"setfattr", "-n", "user.t", "-v", "target", target});
    Zyn::File::AddExtendedAttribute(linkPath, "trusted.ours", "\x7f\x00", 2, 0);

    EXPECT_EQ(ToolValue(link, "trusted.ours"), std::string("\x7f\0", 2));
    EXPECT_EQ(AsString(Zyn::File::GetExtendedAttributeValue(linkPath, "trusted.tool")),
              std::string("\0\x01", 2));
    const auto values = Zyn::File::GetExtendedAttributeMap(linkPath);
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values.count("user.t"), 0u);
    // The target must have no trusted name, which shows that neither set went through the link.
    // The -m is needed because getfattr dumps only user names by default.
    EXPECT_EQ(Attr({"getfattr", "--absolute-names", "-d", "-m", "trusted", target}), "");

    // A user name is refused on a link: a set failure of its own.
    const auto refused = ZynTest::ExpectYError(
        [&] { Zyn::File::AddExtendedAttribute(linkPath, YString("user.x"), YString("v")); });
    EXPECT_EQ(refused.code, 35u);
    EXPECT_EQ(refused.info, "Could not set extended attribute(s) errno: " + std::to_string(EPERM));
    EXPECT_EQ(refused.mask, 16u);

    // The link itself has no user.t, so this succeeds only by following the link to the target.
    // The link's own attributes must survive it, as the last check shows.
    Zyn::File::RemoveExtendedAttribute(linkPath, "user.t");
    EXPECT_EQ(Attr({"getfattr", "--absolute-names", "-d", target}), "");
    EXPECT_EQ(ToolValue(link, "trusted.ours"), std::string("\x7f\0", 2));
}

TEST_F(ExtendedAttributesTest, FailuresCarryTheirCodes)
{
    const std::string file = m_dir / "f";
    Touch(file);
    const YPath path{YString(file)};
    const YPath missing{YString(m_dir / "missing")};
    const YPath proc{YString("/proc/self/status")};

    // One row per failure. The same code can come with different masks: 111 has 15 for a read and
    // 510 for a removal. A missing path also differs by call, with 24 for listing and reading but
    // 35 for setting. The lambdas capture the paths by reference, so these must outlive the table.
    struct Case
    {
        const char* what;
        std::function<void()> call;
        unsigned int code;
        unsigned int mask;
    };
    const Case cases[] = {
        {"read of a missing attribute",
         [&] { Zyn::File::GetExtendedAttributeValue(path, "user.none"); }, 111, 15},
        {"removal of a missing attribute",
         [&] { Zyn::File::RemoveExtendedAttribute(path, "user.none"); }, 111, 510},
        {"listing of a missing path", [&] { Zyn::File::ListExtendedAttributes(missing); }, 24, 510},
        {"read at a missing path", [&] { Zyn::File::GetExtendedAttributeValue(missing, "user.a"); },
         24, 15},
        {"set at a missing path",
         [&] { Zyn::File::AddExtendedAttribute(missing, YString("user.a"), YString("v")); }, 35,
         16},
        // A volume that keeps no extended attributes.
        {"read on /proc", [&] { Zyn::File::GetExtendedAttributeValue(proc, "user.a"); }, 34, 16},
        {"set on /proc",
         [&] { Zyn::File::AddExtendedAttribute(proc, YString("user.a"), YString("v")); }, 34, 16},
        {"removal on /proc", [&] { Zyn::File::RemoveExtendedAttribute(proc, "user.a"); }, 34, 16},
        // A name outside the system's name spaces.
        {"read of a name without name space",
         [&] { Zyn::File::GetExtendedAttributeValue(path, "plain"); }, 34, 16},
    };
    for (const Case& c : cases)
    {
        const auto error = ZynTest::ExpectYError(c.call);
        EXPECT_EQ(error.code, c.code) << c.what;
        EXPECT_EQ(error.mask, c.mask) << c.what;
        if (c.code == 34)
        {
            EXPECT_EQ(error.info, "Extended attributes are not supported") << c.what;
        }
    }
    // Listing differs from the other calls on /proc: it gives an empty list where they fail with
    // code 34.
    EXPECT_TRUE(Zyn::File::ListExtendedAttributes(proc).empty());
    EXPECT_EQ(ZynTest::ExpectYError([&] { Zyn::File::ListExtendedAttributes(missing); }).info,
              "listxattr errno: " + std::to_string(ENOENT));
}

TEST_F(ExtendedAttributesTest, LogsReadsSetsAndRemovals)
{
    const std::string file = m_dir / "f";
    Touch(file);
    const YPath path{YString(file)};
    const ZynTest::ScopedRecordingLogger logger({16});
    Zyn::File::AddExtendedAttribute(path, "user.a", "xyz", 3, 9);
    Zyn::File::GetExtendedAttributeValue(path, "user.a");
    // The error is caught and dropped, since the point is the log: a failed read must still write
    // its line, with -1 as the size.
    ZynTest::CatchYError([&] { Zyn::File::GetExtendedAttributeValue(path, "user.b"); });
    Zyn::File::RemoveExtendedAttribute(path, "user.a");

    const std::string quoted = file; // paths are written unquoted
    EXPECT_EQ(logger
                  ->LinesContaining("File: Attempting to add extended attribute for path: " +
                                    quoted + " name: user.a size: 3 flags: 9\n")
                  .size(),
              1u);
    EXPECT_EQ(logger
                  ->LinesContaining("File: Getting extended attribute value at path: " + quoted +
                                    " and with name = user.a and size = 3\n")
                  .size(),
              1u);
    EXPECT_EQ(logger->LinesContaining(" and with name = user.b and size = -1\n").size(), 1u);
    EXPECT_EQ(logger
                  ->LinesContaining("File: Attempting to remove extended attribute for path: " +
                                    quoted + " name: user.a\n")
                  .size(),
              1u);
}
} // namespace
