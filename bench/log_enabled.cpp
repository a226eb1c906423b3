#include <benchmark/benchmark.h>

#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Log/YRegistrar.h"
#include "ZynTest/CountingNew.h"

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

class DerivedWidget : public Widget
{
};
struct PlainWidget
{
    int m_value = 0;
};

// A prefix once the class name is cached, of a polymorphic object seen
// through its base (the dynamic type's name) and of a plain one; "allocs/call"
// counts heap allocations per prefix.
template <typename Seen, typename Made>
void BM_GetLogPrefix(benchmark::State& state)
{
    const Made made;
    const Seen& seen = made;
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Log::GetLogPrefix(seen));
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(ZynTest::AllocationCount().load() - before) /
                           static_cast<double>(state.iterations()));
}
BENCHMARK_TEMPLATE(BM_GetLogPrefix, Widget, DerivedWidget);
BENCHMARK_TEMPLATE(BM_GetLogPrefix, PlainWidget, PlainWidget);
} // namespace
