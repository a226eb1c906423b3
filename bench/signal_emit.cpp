// Emission cost of a signal with no slot and with one slot, on 1, 4 and 8
// threads; "allocs/emit" counts heap allocations per emission.
#include <atomic>

#include <benchmark/benchmark.h>

#include "Zyn/Signal/YSignal.h"
#include "ZynTest/CountingNew.h"

namespace
{

Zyn::Signal::YSignal<void(int)> g_empty;
Zyn::Signal::YSignal<void(int)> g_single;
std::atomic<long> g_sink(0);
boost::shared_ptr<Zyn::Signal::YConnection> g_connection;

void Emit(benchmark::State& state, const Zyn::Signal::YSignal<void(int)>& signal)
{
    // Only thread 0 connects, and the test of g_connection keeps repeated runs from adding a
    // second slot. The timing loop starts behind a barrier shared by all threads, so the slot is
    // in place before any thread emits.
    if (state.thread_index() == 0 && &signal == &g_single && !g_connection)
    {
        g_connection =
            g_single.Connect([](int v) { g_sink.fetch_add(v, std::memory_order_relaxed); });
    }
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (auto _ : state)
    {
        signal(1);
    }
    // Counters are summed over the threads, so one thread alone sets this one. iterations() counts
    // per thread: 16000 allocations over 8 threads of 1000 emissions give 16000 / 1000 / 8 = 2.
    if (state.thread_index() == 0)
    {
        state.counters["allocs/emit"] = benchmark::Counter(
            static_cast<double>(ZynTest::AllocationCount().load() - before) /
            static_cast<double>(state.iterations()) / static_cast<double>(state.threads()));
    }
}

void BM_EmitNoSlot(benchmark::State& state)
{
    Emit(state, g_empty);
}

void BM_EmitOneSlot(benchmark::State& state)
{
    Emit(state, g_single);
}

} // namespace

BENCHMARK(BM_EmitNoSlot)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_EmitOneSlot)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
