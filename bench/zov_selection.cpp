// The selection manager's answer for one path, nanoseconds per call, with 1
// and with 100 rules (a selected tree with 99 glob exclusions of which none
// matches, so every rule is consulted), for a path 6 components deep.

#include <string>

#include <benchmark/benchmark.h>

#include "zovIzizod/File/YSelectionManager.h"

namespace
{
using Backup::File::YSelectionDescriptor;

void BM_GetPathSelectionType(benchmark::State& state)
{
    Backup::File::YSelectionManager manager;
    manager.Add(Zyn::File::YPath("/home"), Zyn::Match::Descriptor(Zyn::Match::MATCH_ANY, "", true),
                YSelectionDescriptor::RECURSION_TREE, YSelectionDescriptor::SELECTION_INCLUDE,
                true);
    for (int i = 1; i < state.range(0); ++i)
        manager.Add(
            Zyn::File::YPath(i % 2 ? "/home" : "/home/user"),
            Zyn::Match::Descriptor(Zyn::Match::MATCH_GLOB, "*.tmp" + std::to_string(i), i % 3 != 0),
            i % 4 ? YSelectionDescriptor::RECURSION_TREE
                  : YSelectionDescriptor::RECURSION_DIRECTORY,
            YSelectionDescriptor::SELECTION_EXCLUDE, true);
    const Zyn::File::YPath path("/home/user/projects/source/module/file.cpp");
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.GetPathSelectionType(path));
}

BENCHMARK(BM_GetPathSelectionType)->Arg(1)->Arg(100);
} // namespace
