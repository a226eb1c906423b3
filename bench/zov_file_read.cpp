// Reading a cached file through the backup-support library's IFileIo
// (YFile opened for backup, 1 MiB buffers) beside cat into /dev/null, in the
// same run on the same file: 1 GiB (16 MiB with ZYN_BENCH_BRIEF), read once
// before timing so it sits in the page cache.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/YFile.h"

namespace
{
unsigned long long FileSize()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr ? 16ull << 20 : 1ull << 30;
}

struct CachedFile
{
    CachedFile()
        : m_path(m_dir / "big")
    {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 31 + i / 4096);
        for (unsigned long long done = 0; done < FileSize(); done += block.size())
            benchmark::DoNotOptimize(::write(fd, block.data(), block.size()));
        ::close(fd);
        ZynTest::RunProgram({"cat", m_path});
    }
    ZynTest::TempDir m_dir;
    std::string m_path;
};

const CachedFile& GetFile()
{
    static const CachedFile s_file;
    return s_file;
}

void BM_LibraryRead(benchmark::State& state)
{
    const Zyn::File::YPath path(GetFile().m_path);
    std::vector<char> buffer(1 << 20);
    for (auto _ : state)
    {
        Backup::File::YFile file;
        file.Open(Backup::File::YFile::OPEN_MODE_BACKUP, path,
                  Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
        while (file.Read(buffer.data(), static_cast<unsigned int>(buffer.size())) > 0)
        {
        }
        file.Finish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}

void BM_CatToDevNull(benchmark::State& state)
{
    const std::string path = GetFile().m_path;
    std::vector<std::string> args = {"cat", path};
    std::vector<char*> argv = ZynTest::Detail::ArgumentPointers(args);
    for (auto _ : state)
    {
        // cat's standard output is /dev/null itself, as in a shell redirection.
        ZynTest::Detail::SpawnActions actions;
        posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "cat", actions.Get(), nullptr, argv.data(), environ) != 0)
        {
            state.SkipWithError("cannot start cat");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}

BENCHMARK(BM_LibraryRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
} // namespace
