#pragma once

// What the loopback benchmarks share: the brief workload of the suite's runs,
// the timed loop over chains of round trips, and the Python asyncio peers
// they are measured beside.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ZynTest/Latch.h"
#include "ZynTest/RunProgram.h"

namespace LoopbackBench
{
typedef std::chrono::steady_clock Clock;

// Whether this is the test suite's brief run (ZYN_BENCH_BRIEF set): it only
// proves that each exchange still works.
inline bool Brief()
{
    static const bool brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return brief;
}

// In the brief run fixed workloads shrink a hundredfold.
inline int Workload(int full)
{
    return Brief() ? std::max(1, full / 100) : full;
}

// Times each iteration's rounds on every chain at once and reports round
// trips per second with the median and 99th-percentile latency. A chain has
// `left`, `latencies` (microseconds, one per round trip), `latch`, and
// `Next()`, which starts its next round trip or, with none left, counts the
// latch down.
template <typename Chain>
void MeasureRoundTrips(benchmark::State& state, std::vector<Chain>& chains, int rounds)
{
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state)
    {
        ZynTest::Latch latch(chains.size());
        const Clock::time_point start = Clock::now();
        for (Chain& chain : chains)
        {
            chain.left = rounds;
            chain.latencies.clear();
            chain.latch = &latch;
            chain.Next();
        }
        latch.Wait();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (Chain& chain : chains)
            all.insert(all.end(), chain.latencies.begin(), chain.latencies.end());
    }
    state.counters["round_trips_per_s"] = all.size() / seconds;
    state.counters["p50_us"] = ZynTest::Percentile(all, 0.5);
    state.counters["p99_us"] = ZynTest::Percentile(all, 0.99);
}

// Runs `python3 -c script server serverArgs...` in the background and
// `python3 -c script client clientArgs...`, waits for both and returns the
// first three numbers the client printed (missing ones as 0).
inline std::vector<double> RunPythonPeers(const std::string& script,
                                          const std::vector<std::string>& serverArgs,
                                          const std::vector<std::string>& clientArgs)
{
    auto argv = [&script](const char* role, const std::vector<std::string>& args) {
        std::vector<std::string> made{ZynTest::PythonProgram(), "-c", script, role};
        made.insert(made.end(), args.begin(), args.end());
        return made;
    };
    const std::vector<std::string> serverArgv = argv("server", serverArgs);
    std::future<ZynTest::ProgramResult> server =
        std::async(std::launch::async, [serverArgv]() { return ZynTest::RunProgram(serverArgv); });
    const ZynTest::ProgramResult client = ZynTest::RunProgram(argv("client", clientArgs));
    server.get();
    std::istringstream text(client.output);
    std::vector<double> figures;
    double value = 0;
    while (text >> value)
        figures.push_back(value);
    figures.resize(3);
    return figures;
}
} // namespace LoopbackBench
