// The file logger under load: lines per second and the latency of one log
// call (median, 99th percentile, worst) with 1, 4 and 8 writing threads, and
// the longest stall a caller sees while the log rotates (1 MiB files, three
// archives). Beside each, spdlog's rotating file sink on the same lines in the
// same run: once flushed after every line, as our logger writes every line at
// once, and once with its default buffering.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "Zyn/File/YPath.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YRegistrar.h"

#include "ZynTest/TempDir.h"

namespace
{
typedef std::chrono::steady_clock Clock;

// The test suite runs every benchmark once with ZYN_BENCH_BRIEF set: the
// fixed workloads then shrink a hundredfold.
int Workload(int full)
{
    static const bool brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return brief ? std::max(1, full / 100) : full;
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * (values.size() - 1))];
}

const unsigned long long kNoRotation = 1ULL << 40;
const unsigned long long kRotationSize = 1048576;

// Runs lines log calls spread over threads; each call is timed. call(t, i)
// writes line i of thread t.
template <typename Call>
void Measure(benchmark::State& state, int threads, int lines, Call call)
{
    std::vector<std::vector<double>> latencies(threads);
    double seconds = 0;
    for (auto _ : state)
    {
        for (auto& each : latencies)
            each.clear();
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
        {
            workers.emplace_back([&, t]() {
                std::vector<double>& mine = latencies[t];
                mine.reserve(lines / threads);
                for (int i = 0; i < lines / threads; ++i)
                {
                    const Clock::time_point before = Clock::now();
                    call(t, i);
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::vector<double> all;
    for (const auto& each : latencies)
        all.insert(all.end(), each.begin(), each.end());
    state.counters["lines_per_s"] =
        static_cast<double>(state.iterations()) * (lines / threads) * threads / seconds;
    state.counters["p50_us"] = Percentile(all, 0.5);
    state.counters["p99_us"] = Percentile(all, 0.99);
    state.counters["max_us"] = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
}

const std::string& Filler()
{
    static const std::string s_filler(80, 'z');
    return s_filler;
}

void RunYLog(benchmark::State& state, unsigned long long maxSize)
{
    const int threads = static_cast<int>(state.range(0));
    ZynTest::TempDir dir;
    Zyn::Log::YLog log;
    Zyn::Log::YLog::Param param(Zyn::File::YPath(Zyn::YString(dir / "kvtrace.txt")));
    param.maxSize = maxSize;
    param.maxLogFiles = 3;
    log.Open(param);
    const Zyn::YString prefix = Zyn::Log::GetLogPrefix(log);
    Measure(state, threads, Workload(200000), [&](int t, int i) {
        if (Zyn::Log::GetGlobalRegistrar().IsMessageEnabled(510))
        {
            Zyn::Log::YLogCtx& ctx = *log.GetThreadSpecificContext();
            ctx << prefix.c_str() << "thread " << t << " line " << i << " " << Filler().c_str()
                << Zyn::EndLine;
        }
    });
    while (log.IsRotating())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log.Close();
}

void RunSpdlog(benchmark::State& state, unsigned long long maxSize, bool flushEveryLine)
{
    const int threads = static_cast<int>(state.range(0));
    ZynTest::TempDir dir;
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        dir / "kvtrace.txt", static_cast<std::size_t>(std::min(maxSize, 1ULL << 40)), 3);
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%m/%d/%Y %H:%M:%S 0x%t %v");
    if (flushEveryLine)
        logger.flush_on(spdlog::level::trace);
    Measure(state, threads, Workload(200000), [&](int t, int i) {
        logger.info("spdlog::logger: thread {} line {} {}", t, i, Filler());
    });
    logger.flush();
}

void BM_YLog_Write(benchmark::State& state)
{
    RunYLog(state, kNoRotation);
}
BENCHMARK(BM_YLog_Write)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();

void BM_Spdlog_Write_FlushEachLine(benchmark::State& state)
{
    RunSpdlog(state, kNoRotation, true);
}
BENCHMARK(BM_Spdlog_Write_FlushEachLine)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();

void BM_Spdlog_Write_Buffered(benchmark::State& state)
{
    RunSpdlog(state, kNoRotation, false);
}
BENCHMARK(BM_Spdlog_Write_Buffered)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();

// About 25 MiB through 1 MiB files: the worst call is the longest stall a
// rotation causes (our rename and new file; spdlog's renames and reopen).
void BM_YLog_Rotating(benchmark::State& state)
{
    RunYLog(state, kRotationSize);
}
BENCHMARK(BM_YLog_Rotating)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

void BM_Spdlog_Rotating_FlushEachLine(benchmark::State& state)
{
    RunSpdlog(state, kRotationSize, true);
}
BENCHMARK(BM_Spdlog_Rotating_FlushEachLine)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();
} // namespace
