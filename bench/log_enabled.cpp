#include <benchmark/benchmark.h>

#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Log/YRegistrar.h"

namespace
{
// The test made before every potential log message.
void BM_IsMessageEnabled_Disabled(benchmark::State& state)
{
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    unsigned int id = 22;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(registrar.IsMessageEnabled(id));
    }
}
BENCHMARK(BM_IsMessageEnabled_Disabled);

void BM_IsMessageEnabled_Enabled(benchmark::State& state)
{
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    unsigned int id = 510;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(registrar.IsMessageEnabled(id));
    }
}
BENCHMARK(BM_IsMessageEnabled_Enabled);

void BM_IsMessageEnabled_Invalid(benchmark::State& state)
{
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    unsigned int id = 0x8000000;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(registrar.IsMessageEnabled(id));
    }
}
BENCHMARK(BM_IsMessageEnabled_Invalid);

class Widget
{
public:
    virtual ~Widget() = default;
};

// A prefix once the class name is cached.
void BM_GetLogPrefix(benchmark::State& state)
{
    Widget widget;
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Log::GetLogPrefix(widget));
}
BENCHMARK(BM_GetLogPrefix);
} // namespace
