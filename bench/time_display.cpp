// Costs of the time, lock and id primitives that every log line, wait and
// container operation pays.
#include <benchmark/benchmark.h>

#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Util/Random.h"
#include "Zyn/Util/Uuid.h"

namespace
{

void BM_PreciseNow(benchmark::State& state)
{
    // DoNotOptimize makes the compiler treat the result as used, so the call cannot be dropped as
    // dead code.
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Time::YPrecise::Now());
}
BENCHMARK(BM_PreciseNow);

void BM_GetThreadId(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Thread::GetThreadId());
}
BENCHMARK(BM_GetThreadId);

void BM_MutexLockUnlock(benchmark::State& state)
{
    // Static so that the four threads of the second row contend for one mutex; a plain local would
    // give each thread its own.
    static Zyn::Thread::YMutex s_mutex;
    for (auto _ : state)
    {
        // The lock's scope is the loop body, so every iteration pays for the release as well as
        // the acquisition.
        Zyn::Thread::YMutex::YLock lock = s_mutex.Lock();
        benchmark::DoNotOptimize(&lock);
    }
}
BENCHMARK(BM_MutexLockUnlock)->Threads(1)->Threads(4);

void BM_ElapsedTimeFull(benchmark::State& state)
{
    // Summed before the loop, which leaves only the formatting in the timed part.
    const Zyn::Time::YDuration d = Zyn::Time::YDuration(6, 45) + Zyn::Time::YDuration(1, 1500);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Zyn::Time::GetElapsedTimeDisplayString(d, false, Zyn::Time::ALL_UNITS, false));
}
BENCHMARK(BM_ElapsedTimeFull);

void BM_DateTimeStringLocal(benchmark::State& state)
{
    const Zyn::Time::YUtc utc(1709820309);
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Time::GetDateTimeString(utc, true, true));
}
BENCHMARK(BM_DateTimeStringLocal);

void BM_GenerateUuid(benchmark::State& state)
{
    // The figure covers turning the id into text as well as generating it, here and in the secure
    // variant below.
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Util::GenerateUuid().GetString());
}
BENCHMARK(BM_GenerateUuid)->Threads(1)->Threads(4);

void BM_GenerateSecureUuid(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Util::GenerateSecureUuid().GetString());
}
BENCHMARK(BM_GenerateSecureUuid);

} // namespace
