/*
 * Compares what the library says about the host and its own process with a second source: system
 * tools, /proc, uname, getcwd and readlink. Where the machine at hand offers only one answer, the
 * tests feed in their own data instead, as release texts and a CPUID table. The load test depends
 * on call order, since its first reading must be the first in the process.
 */
#include "Zyn/Environment/HostInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

std::string ToolOutput(const std::vector<std::string>& argv)
{
    std::string output = ZynTest::RunProgram(argv).output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// The kB value of a /proc/self/status field.
unsigned long long StatusKb(const std::string& field)
{
    // The colon is part of the match, so a longer field name with the same beginning is passed
    // over. stoull skips the blanks before the number and stops at the unit; a missing field gives
    // 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoull(line.substr(field.size() + 1));
    return 0;
}

TEST(HostInfo, AgreesWithTheSystemTools)
{
    EXPECT_EQ(std::to_string(Zyn::Environment::GetNumberOfCpus()),
              ToolOutput({"getconf", "_NPROCESSORS_ONLN"}));
    EXPECT_EQ(Zyn::Environment::GetHostName(), ToolOutput({"hostname"}));
    EXPECT_EQ(Zyn::Environment::GetOsVersionText(), ToolOutput({"uname", "-r"}));

    std::string machineId;
    std::ifstream("/etc/machine-id") >> machineId;
    std::string hostId = Zyn::Environment::GetUniqueHostIdentifier();
    // The identifier is the machine id in another form: 32 hex digits plus four dashes make 36
    // characters. Without a machine id of that length, the identifier must be empty.
    if (machineId.size() == 32)
    {
        ASSERT_EQ(hostId.size(), 36u);
        hostId.erase(std::remove(hostId.begin(), hostId.end(), '-'), hostId.end());
        for (char& c : hostId)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(hostId, machineId);
    }
    else
        EXPECT_EQ(hostId, "");

    EXPECT_EQ(Zyn::Environment::GetUserName(), ToolOutput({"id", "-un"}));

    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool aes = false;
    while (std::getline(cpuinfo, line))
        if (line.compare(0, 5, "flags") == 0)
        {
            // The blanks on both sides keep out flags that merely contain the name, such as vaes,
            // and the one appended to the line lets a last flag match.
            aes = (line + " ").find(" aes ") != std::string::npos;
            break;
        }
    EXPECT_EQ(Zyn::Environment::CpuSupportsAesNi(), aes);

    const unsigned long long rss = Zyn::Environment::GetResidentMemoryUsage() / 1024;
    const unsigned long long vmRss = StatusKb("VmRSS");
    // The two readings are taken at different moments, so they may differ by a tenth plus 1024 kB:
    // for 20480 kB that is 3072 kB.
    EXPECT_NEAR(static_cast<double>(rss), static_cast<double>(vmRss), vmRss * 0.1 + 1024);
    EXPECT_NEAR(static_cast<double>(Zyn::Environment::GetVirtualMemoryUsage() / 1024),
                static_cast<double>(StatusKb("VmSize")), StatusKb("VmSize") * 0.1 + 1024);

    char cwd[4096] = {};
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(Zyn::Environment::GetWorkingDirectory().AsUnixPath(), cwd);
}

TEST(HostInfo, PacksKernelReleases)
{
    // The major number goes into the high byte and the minor into the low one: 5.15.0 gives 5 ×
    // 256 + 15 = 0x050F. Later parts are ignored, a missing minor counts as 0, and text without a
    // leading number gives 0.
    const std::vector<std::pair<std::string, unsigned int>> cases = {{"6.1.0-13-amd64", 0x0601},
                                                                     {"5.15.0", 0x050F},
                                                                     {"14.5.0", 0x0E05},
                                                                     {"4", 0x0400},
                                                                     {"", 0},
                                                                     {"abc", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Zyn::Environment::PackKernelRelease(c.first), c.second) << c.first;
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    EXPECT_EQ(Zyn::Environment::GetOsVersion(), Zyn::Environment::PackKernelRelease(name.release));
}

TEST(HostInfo, ReadsAesNiFromLeafOne)
{
    Zyn::Environment::CpuIdTable table(2, {0, 0, 0, 0});
    EXPECT_FALSE(Zyn::Environment::CpuSupportsAesNi(table));
    // Rows are leaves and columns are EAX, EBX, ECX and EDX; AES-NI is bit 25 of ECX in leaf 1.
    table[1][2] = 1u << 25;
    EXPECT_TRUE(Zyn::Environment::CpuSupportsAesNi(table));
    // Every bit except 25 is set, so a test of the wrong bit would show.
    table[1][2] = ~(1u << 25);
    EXPECT_FALSE(Zyn::Environment::CpuSupportsAesNi(table));
    // Without a row for leaf 1 the question has no answer, and that must raise an error instead of
    // returning false.
    table.resize(1);
    const auto e = ZynTest::ExpectYError([&] { Zyn::Environment::CpuSupportsAesNi(table); });
    EXPECT_EQ(e.code, Zyn::ZYNERR_NOT_SUPPORTED);
    EXPECT_EQ(e.info, "Unable to CPU feature bits");
    EXPECT_GE(Zyn::Environment::GetCpuId().size(), 2u);
}

TEST(HostInfo, CpuLoadStartsAtZeroAndMeasuresWork)
{
    // Load is measured between two calls, so the first has nothing to compare with and gives 0.
    EXPECT_EQ(Zyn::Environment::GetCpuLoad(), 0.0);
    // volatile keeps the compiler from removing the loop, which has to use up real CPU time.
    volatile unsigned long long sink = 0;
    for (unsigned long long i = 0; i < 20000000ull; ++i)
        sink = sink + i;
    const double load = Zyn::Environment::GetCpuLoad();
    EXPECT_GT(load, 0.0);
    // Each CPU counts for 100, so with four the load must stay below 401.
    EXPECT_LT(load, 100.0 * Zyn::Environment::GetNumberOfCpus() + 1.0);
}

TEST(HostInfo, FindsItsOwnExecutable)
{
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    EXPECT_EQ(Zyn::Environment::GetPathToSelf().AsUnixPath(), self);
}

// After a self-upgrade the running program's file is gone or another one:
// its path is still known.
TEST(HostInfo, FindsItsOwnExecutableAfterItWasDeletedOrReplaced)
{
    for (const char* how : {"delete", "replace"})
    {
        ZynTest::TempDir dir;
        const std::string copy = dir / "helper";
        ASSERT_EQ(ZynTest::RunProgram({"cp", ZYN_PROCESS_HELPER, copy}).exitStatus, 0);
        const ZynTest::ProgramResult result = ZynTest::RunProgram({copy, "self", how});
        EXPECT_EQ(result.exitStatus, 0) << how;
        // Linux adds " (deleted)" to the /proc/self/exe link of a removed file; the helper must
        // print the plain path.
        EXPECT_EQ(result.output, copy + "\n") << how;
    }
}

} // namespace
