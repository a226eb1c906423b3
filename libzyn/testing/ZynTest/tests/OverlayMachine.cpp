// The overlay machine's comparison: files of the real machine the body left
// alone are described as untouched and not read; every file the body touched
// is compared byte for byte with the real machine's, on the overlay and on
// the machine's own /run.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZynTest/OverlayMachine.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using ZynTest::OverlayMachine;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Overwrites the byte at offset in place, without truncating the file.
bool Poke(const std::string& path, off_t offset, char byte)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && ::pwrite(fd, &byte, 1, offset) == 1;
    if (fd >= 0)
        ::close(fd);
    return done;
}

// The SHA-256 of text, by the coreutils tool.
std::string Sha256(const std::string& text)
{
    const std::string output = ZynTest::RunProgram({"sha256sum"}, text).output;
    return output.substr(0, output.find(' '));
}

std::string FileLine(const std::string& mode, const std::string& text)
{
    return "file mode=" + mode + " owner=0:0 size=" + std::to_string(text.size()) +
           " sha256=" + Sha256(text);
}

TEST(OverlayMachine, FilesTheBodyTouchedAreComparedInFullAndTheRestAreNotRead)
{
    // The real machine's files, on the file system the overlay lies over.
    char pattern[] = "/tmp/zyntest_overlay_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string real = pattern;
    struct stat root, here;
    ASSERT_EQ(::stat("/", &root), 0);
    ASSERT_EQ(::stat(real.c_str(), &here), 0);
    if (root.st_dev != here.st_dev)
    {
        ::rmdir(real.c_str());
        GTEST_SKIP() << "/tmp is not on the root file system, which the overlay lies over";
    }
    const std::string big(1 << 20, 'b');
    const std::string text(4096, 't');
    std::string poked = text;
    poked[100] = 'T';
    const char* const names[] = {"left alone",   "poked",   "same bytes again", "mode and back",
                                 "mode changed", "removed", "xattr added",      "grown"};
    for (const char* name : names)
        WriteFile(real + "/" + name, std::string(name) == "left alone" ? big : text);
    std::map<std::string, std::string> realBefore;
    for (const char* name : names)
        realBefore[name] = ZynTest::DescribeEntry(real + "/" + name);

    // Files of the machine itself: made by prepare on the overlay (in the
    // upper layer before the body) and on the machine's own /run.
    const std::string made = real + "/made by prepare";
    const std::string run = "/run/zyntest_overlay";
    OverlayMachine::Options options;
    options.fixedPaths = {real, run};
    const auto outcome = OverlayMachine::Run(
        [&](std::ostream&) {
            ::mkdir(run.c_str(), 0755);
            WriteFile(made, text);
            WriteFile(run + "/pid", text);
            WriteFile(run + "/kept", text);
            return 0;
        },
        [&](std::ostream& report) {
            bool done = Poke(real + "/poked", 100, 'T') && Poke(made, 100, 'T') &&
                        Poke(run + "/pid", 100, 'T');
            WriteFile(real + "/same bytes again", text);
            done = done && ::chmod((real + "/mode and back").c_str(), 0600) == 0 &&
                   ::chmod((real + "/mode and back").c_str(), 0644) == 0 &&
                   ::chmod((real + "/mode changed").c_str(), 0600) == 0 &&
                   ::unlink((real + "/removed").c_str()) == 0 &&
                   ::setxattr((real + "/xattr added").c_str(), "user.k", "v", 1, 0) == 0;
            std::ofstream(real + "/grown", std::ios::app) << "+";
            WriteFile(real + "/new", "new");
            report << (done ? "" : "a step failed\n");
            return 0;
        },
        options);
    ASSERT_EQ(outcome.setupError, "");
    ASSERT_EQ(outcome.prepareStatus, 0);
    ASSERT_EQ(outcome.bodyStatus, 0);
    EXPECT_EQ(outcome.report, "");

    const std::string file = FileLine("0644", text);
    std::vector<std::string> expected = {
        run + "/pid: " + file + " => " + FileLine("0644", poked),
        real + "/grown: " + file + " => " + FileLine("0644", text + "+"),
        real + "/made by prepare: " + file + " => " + FileLine("0644", poked),
        real + "/mode changed: " + file + " => " + FileLine("0600", text),
        real + "/new: absent => " + FileLine("0644", "new"),
        real + "/poked: " + file + " => " + FileLine("0644", poked),
        real + "/removed: " + file + " => absent",
        real + "/xattr added: " + file + " => " + file + " xattr:user.k=76",
    };
    EXPECT_EQ(outcome.changed, expected);
    // Left alone: described by its size, never read. Touched with nothing
    // changed: read and found equal to the real machine's.
    EXPECT_EQ(outcome.after.at(real + "/left alone"),
              "file mode=0644 owner=0:0 size=1048576 untouched");
    EXPECT_EQ(outcome.after.at(real + "/same bytes again"), file);
    EXPECT_EQ(outcome.after.at(real + "/mode and back"), file);
    EXPECT_EQ(outcome.after.at(run + "/kept"), file);
    const auto touched = [&](const std::string& path) {
        return std::find(outcome.touched.begin(), outcome.touched.end(), path) !=
               outcome.touched.end();
    };
    EXPECT_TRUE(touched(real + "/same bytes again"));
    EXPECT_TRUE(touched(real + "/mode and back"));
    EXPECT_FALSE(touched(real + "/left alone"));

    // The real machine is as it was.
    for (const char* name : names)
        EXPECT_EQ(ZynTest::DescribeEntry(real + "/" + name), realBefore[name]) << name;
    struct stat status;
    EXPECT_NE(::lstat((real + "/new").c_str(), &status), 0);
    ZynTest::RunProgram({"rm", "-rf", real});
}

} // namespace
