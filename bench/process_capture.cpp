// Capturing a child's output: Exec of cat on a file of 100 MB in lines of 100
// bytes, cut into lines, against the same cat writing into a pipe that is
// read in 64 KiB blocks and dropped (the floor any capture must pay).
//
// A time-out while output floods in: Exec of yes with a time-out of 250 ms,
// from the call to its return (the child killed and reaped, what it wrote
// dropped; the aim is under 500 ms), against yes started by hand, its pipe
// read and dropped for 250 ms, then killed and reaped (the floor). With the
// default output cap yes passes the cap first; with a cap of 16 GiB the call
// reads everything yes writes until the time-out ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Zyn/Environment/Environment.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

extern char** environ;

namespace
{

// 100 MB, or 4 MB in the brief run of the test suite.
long long OutputBytes()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr ? 4000000LL : 100000000LL;
}

struct Fixture
{
    Fixture()
        : m_file(m_dir / "lines.txt")
    {
        std::ofstream out(m_file, std::ios::binary);
        const std::string line = std::string(99, 'x') + "\n";
        for (long long written = 0; written < OutputBytes(); written += 100)
            out << line;
    }
    ZynTest::TempDir m_dir;
    std::string m_file;
};

Fixture& GetFixture()
{
    static Fixture* const s_fixture = new Fixture();
    return *s_fixture;
}

void BM_ExecCapture(benchmark::State& state)
{
    const Zyn::YString file(GetFixture().m_file);
    for (auto _ : state)
    {
        const auto result = Zyn::Environment::Exec(Zyn::File::YPath(Zyn::YString("/bin/cat")),
                                                   {file}, Zyn::Time::YDuration::Zero());
        if (result.second.size() != static_cast<std::size_t>(OutputBytes() / 100))
            state.SkipWithError("lines lost");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * OutputBytes());
}
BENCHMARK(BM_ExecCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatIntoPipe(benchmark::State& state)
{
    std::string file = GetFixture().m_file;
    std::string cat = "/bin/cat";
    char* argv[] = {&cat[0], &file[0], nullptr};
    std::vector<char> buffer(65536);
    for (auto _ : state)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            state.SkipWithError("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        pid_t pid = 0;
        ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        long long total = 0;
        ssize_t n;
        while ((n = ::read(fds[0], buffer.data(), buffer.size())) > 0)
            total += n;
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        if (total != OutputBytes())
            state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(state.iterations() * OutputBytes());
}
BENCHMARK(BM_CatIntoPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr long long kFloodTimeOutMs = 250;

// Exec of yes with a time-out of 250 ms; each call must end with the time-out
// (or, on a machine that reads faster than the cap allows, the output cap).
// range(0): 0 the default output cap, 1 a cap of 16 GiB.
void BM_ExecFloodTimeOut(benchmark::State& state)
{
    const Zyn::File::YPath yes(Zyn::YString("/usr/bin/yes"));
    const unsigned long long cap =
        state.range(0) == 0 ? Zyn::Environment::YProcess::kDefaultOutputCap : 16ull << 30;
    double worstMs = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const ZynTest::CaughtError error = ZynTest::CatchYError([&] {
            Zyn::Environment::Exec(
                yes, {}, Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, kFloodTimeOutMs),
                cap);
        });
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        worstMs = std::max(worstMs, ms);
        if (error.code != Zyn::ZYNERR_PROCESS_TIMEOUT && error.code != Zyn::ZYNERR_OVERFLOW)
            state.SkipWithError("no time-out");
    }
    state.counters["worst_ms"] = worstMs;
}
BENCHMARK(BM_ExecFloodTimeOut)
    ->ArgName("big_cap")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// yes into a pipe read and dropped for 250 ms, then SIGKILL and waitpid.
void BM_RawFloodTimeOut(benchmark::State& state)
{
    std::string yes = "/usr/bin/yes";
    char* argv[] = {&yes[0], nullptr};
    std::vector<char> buffer(65536);
    double worstMs = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::milliseconds(kFloodTimeOutMs);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            state.SkipWithError("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        pid_t pid = 0;
        ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd fd = {fds[0], POLLIN, 0};
            if (::poll(&fd, 1, 10) > 0 && ::read(fds[0], buffer.data(), buffer.size()) <= 0)
                break;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(fds[0]);
        worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    }
    state.counters["worst_ms"] = worstMs;
}
BENCHMARK(BM_RawFloodTimeOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
