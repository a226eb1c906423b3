// The brief runs' own check: one row that works and one that reports an
// error, as a benchmark whose set-up failed does.

#include <benchmark/benchmark.h>

namespace
{
void BM_Healthy(benchmark::State& state)
{
    int sum = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(sum += 1);
}
BENCHMARK(BM_Healthy);

void BM_Errored(benchmark::State& state)
{
    state.SkipWithError("the probe's error");
    for (auto _ : state)
    {
    }
}
BENCHMARK(BM_Errored);
} // namespace
