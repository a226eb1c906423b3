// Extracting a deflated zip entry of 256 MiB of zero bytes (a quarter of a
// megabyte in the archive), beside Info-ZIP's `unzip` on the same archive in
// the same run. Figures are the rate "MB" (10^6 extracted bytes per second)
// and "peakMiB", the growth of this process's peak resident memory over the
// run (for unzip, its own peak as a child).

#include "Zyn/Compression/YZip.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

std::size_t EntrySize()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr ? (16u << 20) : (256u << 20);
}

ZynTest::TempDir& Scratch()
{
    static ZynTest::TempDir s_dir;
    return s_dir;
}

const std::string& ArchivePath()
{
    static const std::string s_path = [] {
        const std::string path = Scratch() / "zeros.zip";
        ZynTest::RunPython("import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    z.writestr('zeros', bytes(int(sys.argv[2])))\n",
                           "", {path, std::to_string(EntrySize())});
        return path;
    }();
    return s_path;
}

long PeakKiB(int who)
{
    struct rusage usage = {};
    ::getrusage(who, &usage);
    return usage.ru_maxrss;
}

void SetRate(benchmark::State& state)
{
    state.counters["MB"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                  static_cast<double>(EntrySize()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_YZipExtract(benchmark::State& state)
{
    const std::string& archive = ArchivePath();
    const std::string out = Scratch() / "ours";
    const long before = PeakKiB(RUSAGE_SELF);
    for (auto _ : state)
    {
        std::remove((out + "/zeros").c_str());
        Zyn::Compression::YZip zip(Zyn::File::YPath(archive), false);
        zip.ExtractAll(Zyn::File::YPath(out));
    }
    SetRate(state);
    state.counters["peakMiB"] = static_cast<double>(PeakKiB(RUSAGE_SELF) - before) / 1024.0;
}
BENCHMARK(BM_YZipExtract)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InfoUnzip(benchmark::State& state)
{
    const std::string& archive = ArchivePath();
    const std::string out = Scratch() / "reference";
    long peak = 0;
    for (auto _ : state)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            const char* argv[] = {"unzip", "-o",        "-qq",  archive.c_str(),
                                  "-d",    out.c_str(), nullptr};
            ::execvp("unzip", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        int status = -1;
        struct rusage usage = {};
        ::wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            state.SkipWithError("unzip failed");
            return;
        }
        peak = std::max(peak, usage.ru_maxrss);
    }
    SetRate(state);
    state.counters["peakMiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_InfoUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
