// Recursive listing of a tree of 100,000 files with their attributes (type,
// size, mode, link count, mount point) beside find -printf asking for the
// same facts, in the same run on the same tree. Entries per second are the
// items processed. The tree is made once under TMPDIR (or /tmp); set
// ZYN_BENCH_TREE to list an existing tree instead (for strace -c runs).
// ZYN_BENCH_BRIEF (the test suite's run) shrinks the tree to 1,000 files and
// runs each side once.

#include "Zyn/File/Attributes.h"
#include "Zyn/File/Enumerate.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace
{

bool Brief()
{
    static const bool s_brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return s_brief;
}

unsigned int Directories()
{
    return Brief() ? 10 : 100;
}

unsigned int FilesPerDirectory()
{
    return Brief() ? 100 : 1000;
}

int Repetitions()
{
    return Brief() ? 1 : 7;
}

// The root of the tree: 100 directories of 1,000 small files each (brief: 10
// of 100).
const std::string& TreeRoot()
{
    static std::unique_ptr<ZynTest::TempDir> s_tree;
    static const std::string s_root = [] {
        const char* given = std::getenv("ZYN_BENCH_TREE");
        if (given != nullptr && *given != '\0')
            return std::string(given);
        s_tree.reset(new ZynTest::TempDir());
        for (unsigned int d = 0; d < Directories(); ++d)
        {
            const std::string dir = *s_tree / ("dir" + std::to_string(d));
            ::mkdir(dir.c_str(), 0755);
            for (unsigned int f = 0; f < FilesPerDirectory(); ++f)
                ZynTest::WriteFile(dir + "/file" + std::to_string(f) + ".dat",
                                   std::string(f % 64, 'x'));
        }
        return s_tree->Path();
    }();
    return s_root;
}

void BM_EnumerateWithAttributes(benchmark::State& state)
{
    const Zyn::File::YPath root{Zyn::YString(TreeRoot())};
    const Zyn::Match::Descriptor none(Zyn::Match::MATCH_NONE, Zyn::YString(), true);
    unsigned long long entries = 0;
    for (auto _ : state)
    {
        unsigned long long count = 0;
        unsigned long long bytes = 0;
        Zyn::File::Enumerate(
            root, none, true,
            [&](const Zyn::File::DirEntry& entry) {
                ++count;
                bytes += entry.size + entry.attributes;
                return true;
            },
            Zyn::File::ErrorFunction());
        benchmark::DoNotOptimize(bytes);
        entries += count;
    }
    state.SetItemsProcessed(static_cast<int64_t>(entries));
}
BENCHMARK(BM_EnumerateWithAttributes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);

void BM_FindPrintf(benchmark::State& state)
{
    const std::string root = TreeRoot();
    for (auto _ : state)
    {
        const ZynTest::ProgramResult result = ZynTest::RunProgram(
            {"find", root, "-mindepth", "1", "-fprintf", "/dev/null", "%p %y %s %m %n %D\\n"});
        if (result.exitStatus != 0)
            state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(
        static_cast<int64_t>(state.iterations() * (Directories() * (FilesPerDirectory() + 1))));
}
BENCHMARK(BM_FindPrintf)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(true);

} // namespace
