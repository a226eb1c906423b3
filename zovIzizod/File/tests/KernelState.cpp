#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Zyn/File/Attributes.h"
#include "Zyn/File/Enumerate.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/FileStatus.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YMetadataBase.h"

namespace
{
using Backup::YJobPath;
using Backup::File::YFile;
using Backup::File::YMetadataBase;
using Zyn::File::YPath;

const char* const kChildVariable = "ZOV_KERNEL_STATE_CHILD";
const char* const kBegin = "/zov-kernel-state-begin";
const char* const kEnd = "/zov-kernel-state-end";

// What a backup does with one entry: describe it, build its metadata and read
// all of its data.
void BackUp(const std::string& path)
{
    YFile file;
    try
    {
        file.Open(YFile::OPEN_MODE_BACKUP, YPath(path), YFile::OPTION_BACKUP_SEMANTICS);
    }
    catch (const Zyn::Exception::YError&)
    {
        return; // vanished meanwhile (a task ended)
    }
    YMetadataBase::ConstructFromFile(file, [](const YPath& p, bool directory) {
        return YJobPath::FromFilePath(YJobPath(), p, directory);
    });
    std::vector<char> buffer(65536);
    while (file.Read(buffer.data(), static_cast<unsigned int>(buffer.size())) > 0)
    {
    }
    file.Finish();
}

// Runs in the traced copy of this program: backs up a FIFO without a writer
// and the first levels of /proc and /sys between two marker opens, inside
// which nothing may be opened at all.
TEST(KernelStateChild, BacksUpKernelStateAndAFifo)
{
    const char* fifo = std::getenv(kChildVariable);
    if (fifo == nullptr)
        GTEST_SKIP() << "runs only under strace";
    // The listing is the walker's business (it never lists these, as they
    // are not followable); it happens before the window.
    std::vector<std::string> paths = {fifo};
    for (const char* top : {"/proc", "/proc/self", "/proc/sys/kernel", "/sys/kernel"})
    {
        paths.push_back(top);
        for (const Zyn::File::DirEntry& entry : Zyn::File::QueryFiles(
                 YPath(top), Zyn::Match::Descriptor(Zyn::Match::MATCH_NONE, "", true), false))
        {
            if (!entry.IsErrorSet())
                paths.push_back(entry.path.AsUnixPath());
        }
    }
    ::open(kBegin, O_RDONLY);
    for (const std::string& path : paths)
        BackUp(path);
    ::open(kEnd, O_RDONLY);
}

TEST(KernelState, NothingUnderProcOrSysIsOpenedAndAFifoNeverBlocks)
{
    ZynTest::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string trace = dir / "trace";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const ZynTest::ProgramResult result =
        ZynTest::RunProgram({"env", std::string(kChildVariable) + "=" + fifo,
                             // LeakSanitizer cannot run under a tracer.
                             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "strace", "-f", "-qq",
                             "-o", trace, "-e", "trace=open,openat,openat2", self,
                             "--gtest_filter=KernelStateChild.BacksUpKernelStateAndAFifo"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;

    bool inside = false;
    int opens = 0; // inside the window
    for (const std::string& line : ZynTest::Lines(ZynTest::ReadFile(trace)))
    {
        if (line.find(kBegin) != std::string::npos)
        {
            inside = true;
            continue;
        }
        if (line.find(kEnd) != std::string::npos)
            inside = false;
        if (!inside)
            continue;
        ++opens;
        EXPECT_EQ(line.find("\"/proc"), std::string::npos) << line;
        EXPECT_EQ(line.find("\"/sys"), std::string::npos) << line;
        EXPECT_EQ(line.find(fifo), std::string::npos) << line;
    }
    EXPECT_EQ(opens, 0);
    EXPECT_TRUE(ZynTest::ReadFile(trace).find(kEnd) != std::string::npos);
}
} // namespace
