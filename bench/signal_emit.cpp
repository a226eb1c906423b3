// Emission cost of a signal with no slot and with one slot, on 1, 4 and 8
// threads; "allocs/emit" counts heap allocations per emission.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "Zyn/Signal/YSignal.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace
{
std::atomic<unsigned long long> g_allocations(0);
}

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
    {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{

Zyn::Signal::YSignal<void(int)> g_empty;
Zyn::Signal::YSignal<void(int)> g_single;
std::atomic<long> g_sink(0);
boost::shared_ptr<Zyn::Signal::YConnection> g_connection;

void Emit(benchmark::State& state, const Zyn::Signal::YSignal<void(int)>& signal)
{
    if (state.thread_index() == 0 && &signal == &g_single && !g_connection)
    {
        g_connection =
            g_single.Connect([](int v) { g_sink.fetch_add(v, std::memory_order_relaxed); });
    }
    const unsigned long long before = g_allocations.load();
    for (auto _ : state)
    {
        signal(1);
    }
    if (state.thread_index() == 0)
    {
        state.counters["allocs/emit"] = benchmark::Counter(
            static_cast<double>(g_allocations.load() - before) /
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
