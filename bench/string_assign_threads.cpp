// String assignment and copying on several threads at once. Each thread works
// on its own strings; a shared atomic touched on every assignment would show
// as a slowdown that grows with the thread count.
#include "Zyn/String/YString.h"

#include <benchmark/benchmark.h>

namespace
{

void BM_Assign(benchmark::State& state)
{
    const Zyn::YString source("a typical path /var/backup/\xC3\xA9t\xC3\xA9/file-0001.dat");
    Zyn::YString target;
    for (auto _ : state)
    {
        target = source;
        benchmark::DoNotOptimize(target.data());
        target = "short";
        benchmark::DoNotOptimize(target.data());
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_Assign)->ThreadRange(1, 8)->UseRealTime();

void BM_CopyConstructAndDestroy(benchmark::State& state)
{
    const Zyn::YString source("a typical path /var/backup/\xC3\xA9t\xC3\xA9/file-0001.dat");
    for (auto _ : state)
    {
        Zyn::YString copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyConstructAndDestroy)->ThreadRange(1, 8)->UseRealTime();

} // namespace
