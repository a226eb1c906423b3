// Cost of one cancellation check: on a thread without a framework object, on a
// framework thread, and inside a cancellation scope (one child runnable).
#include <benchmark/benchmark.h>

#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YCancellationScope.h"
#include "Zyn/Thread/YThread.h"

namespace
{

void BM_TerminateCheckNoObject(benchmark::State& state)
{
    for (auto _ : state)
    {
        Zyn::Thread::TerminateCheck();
    }
}

void BM_TerminateCheckFrameworkThread(benchmark::State& state)
{
    Zyn::Thread::YThread thread("bench", []() {});
    Zyn::Thread::Attach(&thread);
    for (auto _ : state)
    {
        Zyn::Thread::TerminateCheck();
    }
    Zyn::Thread::Detach();
}

void BM_TerminateCheckInScope(benchmark::State& state)
{
    Zyn::Thread::YThread thread("bench", []() {});
    Zyn::Thread::Attach(&thread);
    {
        Zyn::Thread::YCancellationScope scope;
        for (auto _ : state)
        {
            Zyn::Thread::TerminateCheck();
        }
    }
    Zyn::Thread::Detach();
}

} // namespace

BENCHMARK(BM_TerminateCheckNoObject);
BENCHMARK(BM_TerminateCheckFrameworkThread);
BENCHMARK(BM_TerminateCheckInScope);
