// Capturing a child's output: Exec of cat on a file of 100 MB in lines of 100
// bytes, cut into lines, against the same cat writing into a pipe that is
// read in 64 KiB blocks and dropped (the floor any capture must pay).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Zyn/Environment/Environment.h"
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

} // namespace
