// Copying a 64 MiB file keeping its mode and times: the framework's CopyFile
// beside std::filesystem::copy_file followed by the same mode and time
// changes, and beside cp --preserve=mode,timestamps (a process per copy), in
// the same run on the same file. Bytes per second are the bytes copied; the
// file stays in the page cache, so this measures the copying itself.
//
// Also the removal of a tree of 10,000 files in 100 directories:
// DeleteRecursive beside rm -rf, each on a freshly made tree.

#include "Zyn/File/CompoundOperations.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

namespace
{

// 64 << 20 is 67,108,864 bytes. The ULL type keeps the product with the iteration count in Finish
// in 64 bits.
constexpr unsigned long long kFileSize = 64ULL << 20;

// One directory serves all benchmarks here, so each copy target and tree needs a name that no
// other live file uses.
const ZynTest::TempDir& Scratch()
{
    static const ZynTest::TempDir s_dir;
    return s_dir;
}

const std::string& Source()
{
    // The lambda runs on the first call only; later calls return the same path, so all three
    // copies read the same file.
    static const std::string s_source = [] {
        const std::string path = Scratch() / "source";
        std::string bytes(kFileSize, '\0');
        unsigned int value = 12345;
        for (char& c : bytes)
        {
            // A linear congruential step whose unsigned overflow wraps modulo 2^32. The top byte
            // is taken because the low bits of such a generator repeat after short periods. From
            // 12345 the first value is 3554416254, which gives the byte 211. The fixed start makes
            // the content equal in every run.
            value = value * 1103515245u + 12345u;
            c = static_cast<char>(value >> 24);
        }
        // The mode is set with chmod after the write because chmod ignores the umask, so the
        // copies have a known 0640 to carry over.
        ZynTest::WriteFile(path, bytes);
        ::chmod(path.c_str(), 0640);
        return path;
    }();
    return s_source;
}

void Finish(benchmark::State& state)
{
    // Ten iterations, for example, report 671,088,640 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CopyFile(benchmark::State& state)
{
    // The braces matter: with parentheses, YPath source(YString(Source())) would be parsed as the
    // declaration of a function.
    const Zyn::File::YPath source{Zyn::YString(Source())};
    const Zyn::File::YPath copy{Zyn::YString(Scratch() / "copy-zyn")};
    for (auto _ : state)
        Zyn::File::CopyFile(source, copy);
    Finish(state);
}
BENCHMARK(BM_CopyFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_StdFilesystemCopy(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const fs::path source(Source());
    const fs::path copy(Scratch() / "copy-std");
    for (auto _ : state)
    {
        // The target exists from the second iteration on, and copy_file would then fail without
        // overwrite_existing.
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::status(source).permissions());
        // The time has to follow the copy, since writing the contents sets the modification time
        // to now.
        fs::last_write_time(copy, fs::last_write_time(source));
    }
    Finish(state);
}
BENCHMARK(BM_StdFilesystemCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_CpPreserve(benchmark::State& state)
{
    const std::string copy = Scratch() / "copy-cp";
    for (auto _ : state)
    {
        // Starting the process is part of the time. UseRealTime below is needed because the work
        // happens in a child, whose CPU time is not this process's own.
        if (ZynTest::RunProgram({"cp", "--preserve=mode,timestamps", Source(), copy}).exitStatus !=
            0)
            state.SkipWithError("cp failed");
    }
    Finish(state);
}
BENCHMARK(BM_CpPreserve)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

constexpr unsigned int kTreeDirectories = 100;
constexpr unsigned int kTreeFiles = 100;

std::string MakeTree(unsigned long long round)
{
    // Parents are made before their children, as mkdir creates a single level.
    const std::string root = Scratch() / ("tree" + std::to_string(round));
    ::mkdir(root.c_str(), 0755);
    for (unsigned int d = 0; d < kTreeDirectories; ++d)
    {
        const std::string dir = root + "/dir" + std::to_string(d);
        ::mkdir(dir.c_str(), 0755);
        for (unsigned int f = 0; f < kTreeFiles; ++f)
            ZynTest::WriteFile(dir + "/file" + std::to_string(f), "x");
    }
    return root;
}

void FinishTree(benchmark::State& state)
{
    // Counts files and their directories but not the root: 100 * (100 + 1) = 10,100 items per
    // iteration.
    state.SetItemsProcessed(
        static_cast<int64_t>(state.iterations() * kTreeDirectories * (kTreeFiles + 1)));
}

void BM_DeleteRecursive(benchmark::State& state)
{
    // The numbering restarts with each call of this function, so names are reused; this relies on
    // every iteration deleting the tree it made.
    unsigned long long round = 0;
    for (auto _ : state)
    {
        // Making the 10,000 files is kept out of the time; only the removal counts.
        state.PauseTiming();
        const Zyn::File::YPath root{Zyn::YString(MakeTree(round++))};
        state.ResumeTiming();
        Zyn::File::DeleteRecursive(root);
    }
    FinishTree(state);
}
BENCHMARK(BM_DeleteRecursive)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_RmRf(benchmark::State& state)
{
    unsigned long long round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const std::string root = MakeTree(round++);
        state.ResumeTiming();
        if (ZynTest::RunProgram({"rm", "-rf", root}).exitStatus != 0)
            state.SkipWithError("rm failed");
    }
    FinishTree(state);
}
BENCHMARK(BM_RmRf)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

} // namespace
