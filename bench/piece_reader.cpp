// The backup data path's speed beside its outside references, in one run:
//  - the piece reader over a cached 1 GiB file (8 MiB with ZYN_BENCH_BRIEF)
//    in pieces of 1 MiB and 25 MiB, beside `openssl speed -evp md5` and
//    `-evp sha1` at 1 MiB combined as one core doing both
//    (1 / (1/md5 + 1/sha1)): the reader's aim is 0.85 of that per stream;
//  - the 20,000 small files of the benchmark tree (bench/make_tree.py's
//    layout and sizes; 400 with ZYN_BENCH_BRIEF) through one and four
//    backup streams (files/s, MB/s), beside `md5sum` and then `sha1sum` of
//    the same files;
//  - a stream's peak memory (growth of the peak resident set) over big files
//    beside its byte budget.
// Medians come from the repetitions (Google Benchmark's _median rows).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Corvane/File/YBackupStream.h"
#include "Corvane/File/tests/StreamTestSupport.h"
#include "Corvane/Pieces/Unix/YPieceReader.h"
#include "Zyn/File/PathMap.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
bool Brief()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr;
}

void WriteRandom(const std::string& path, unsigned long long size, std::mt19937_64& random)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::vector<unsigned long long> block(1 << 17);
    for (unsigned long long done = 0; done < size;)
    {
        for (auto& word : block)
            word = random();
        const unsigned long long n =
            std::min<unsigned long long>(size - done, block.size() * sizeof(block[0]));
        benchmark::DoNotOptimize(::write(fd, block.data(), n));
        done += n;
    }
    ::close(fd);
}

struct BigFile
{
    BigFile()
        : m_path(m_dir / "big")
        , m_size(Brief() ? 8ull << 20 : 1ull << 30)
    {
        std::mt19937_64 random(7);
        WriteRandom(m_path, m_size, random);
        ZynTest::RunProgram({"cat", m_path});
    }
    ZynTest::TempDir m_dir;
    std::string m_path;
    unsigned long long m_size;
};

const BigFile& GetBigFile()
{
    static const BigFile s_file;
    return s_file;
}

void BM_PieceReader(benchmark::State& state)
{
    const BigFile& big = GetBigFile();
    const unsigned int pieceSize = static_cast<unsigned int>(state.range(0)) << 20;
    const PieceTest::Described described = PieceTest::Describe(big.m_path);
    for (auto _ : state)
    {
        auto file = std::make_unique<Backup::File::YFile>();
        file->Open(Backup::File::YFile::OPEN_MODE_BACKUP, Zyn::File::YPath(big.m_path),
                   Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
        Corvane::Pieces::YPieceReader reader(std::move(file), described.metadata, described.hash,
                                             pieceSize);
        Corvane::Pieces::GetNextPieceStats stats;
        benchmark::DoNotOptimize(reader.GetMetadataPiece("bench"));
        while (boost::shared_ptr<Corvane::Pieces::YPieceBase> piece = reader.GetNextPiece(stats))
            benchmark::DoNotOptimize(piece);
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                    static_cast<double>(big.m_size) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PieceReader)
    ->ArgName("piece_MiB")
    ->Arg(1)
    ->Arg(25)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

double OpensslBytesPerSecond(const char* algorithm)
{
    const ZynTest::ProgramResult result =
        ZynTest::RunProgram({"openssl", "speed", "-mr", "-evp", algorithm, "-bytes", "1048576",
                             "-seconds", Brief() ? "1" : "3"});
    const std::string::size_type line = result.output.find("+F:");
    if (result.exitStatus != 0 || line == std::string::npos)
        return 0;
    const std::string rest = result.output.substr(line);
    return std::stod(rest.substr(rest.rfind(':', rest.find('\n')) + 1));
}

// The reference: one core doing MD5 and SHA-1 of the same bytes.
void BM_OpensslMd5ThenSha1(benchmark::State& state)
{
    double md5 = 0;
    double sha1 = 0;
    for (auto _ : state)
    {
        md5 = OpensslBytesPerSecond("md5");
        sha1 = OpensslBytesPerSecond("sha1");
    }
    if (md5 == 0 || sha1 == 0)
    {
        state.SkipWithError("openssl speed failed");
        return;
    }
    state.counters["md5_MB/s"] = md5 / 1e6;
    state.counters["sha1_MB/s"] = sha1 / 1e6;
    state.counters["MB/s"] = 1 / (1 / md5 + 1 / sha1) / 1e6;
    state.counters["aim_MB/s"] = 0.85 / (1 / md5 + 1 / sha1) / 1e6;
}
BENCHMARK(BM_OpensslMd5ThenSha1)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The small files of the benchmark tree: d0000/f000.bin ... in folders of
// 100, sizes drawn from 512, 2048, 8192 and 32768 bytes.
struct SmallTree
{
    SmallTree()
    {
        const unsigned int count = Brief() ? 400 : 20000;
        std::mt19937_64 random(1);
        const unsigned long long sizes[] = {512, 2048, 8192, 32768};
        for (unsigned int i = 0; i < count; ++i)
        {
            char folder[16];
            char name[32];
            std::snprintf(folder, sizeof folder, "d%04u", i / 100);
            std::snprintf(name, sizeof name, "/f%03u.bin", i % 100);
            if (i % 100 == 0)
                ::mkdir((m_dir / folder).c_str(), 0700);
            const std::string path = m_dir / (std::string(folder) + name);
            const unsigned long long size = sizes[random() % 4];
            WriteRandom(path, size, random);
            m_files.push_back(path);
            m_bytes += size;
        }
        for (const std::string& path : m_files)
            benchmark::DoNotOptimize(::access(path.c_str(), R_OK));
    }
    ZynTest::TempDir m_dir;
    std::vector<std::string> m_files;
    unsigned long long m_bytes = 0;
};

const SmallTree& GetSmallTree()
{
    static const SmallTree s_tree;
    return s_tree;
}

// Runs every file of files through streams streams of one object, each
// served by a thread of its own; returns when every stream is done.
void RunStreams(const std::vector<std::string>& files, unsigned int streams,
                unsigned int bufferSize, unsigned int pieceSize)
{
    // The agent's root and configuration (the system profile the batches
    // read) inside a private directory, as the host sets them.
    static const ZynTest::TempDir s_root;
    for (unsigned int id : {3u, 9u})
    {
        if (!Zyn::File::IsPathMapSet(id))
            Zyn::File::SetPathMap(id, Zyn::File::YPath(Zyn::YString(s_root.Path())));
    }
    StreamTest::YTestObject object(pieceSize);
    object.AddFiles(files);
    std::vector<std::unique_ptr<Corvane::File::YBackupStream>> all;
    for (unsigned int s = 0; s < streams; ++s)
        all.emplace_back(new Corvane::File::YBackupStream("bs" + std::to_string(s + 1), bufferSize,
                                                          1000, 1000, object,
                                                          boost::function<bool()>()));
    std::vector<std::thread> threads;
    for (auto& stream : all)
    {
        threads.emplace_back([&stream] {
            for (;;)
            {
                Zyn::IO::YCommand::Ptr reply;
                stream->ServiceCommand(StreamTest::PiecesRequest({}), reply);
                if (reply->GetReplyResult<bool>("no_more_files"))
                    return;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

void BM_SmallFilesThroughStreams(benchmark::State& state)
{
    const SmallTree& tree = GetSmallTree();
    const unsigned int streams = static_cast<unsigned int>(state.range(0));
    for (auto _ : state)
        RunStreams(tree.m_files, streams, 64u << 20, 1u << 20);
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * tree.m_files.size()), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * tree.m_bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmallFilesThroughStreams)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);

// The reference: md5sum of every file, then sha1sum of every file.
void BM_Md5sumThenSha1sum(benchmark::State& state)
{
    const SmallTree& tree = GetSmallTree();
    for (auto _ : state)
    {
        for (const char* tool : {"md5sum", "sha1sum"})
        {
            for (std::size_t at = 0; at < tree.m_files.size(); at += 1000)
            {
                std::vector<std::string> argv{tool};
                for (std::size_t i = at; i < std::min(at + 1000, tree.m_files.size()); ++i)
                    argv.push_back(tree.m_files[i]);
                benchmark::DoNotOptimize(ZynTest::RunProgram(argv).exitStatus);
            }
        }
    }
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * tree.m_files.size()), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * tree.m_bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Md5sumThenSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

unsigned long long ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// One stream over big files: how far its resident memory grows (sampled
// every 2 ms) beside its byte budget (16 MiB, pieces of 1 MiB).
void BM_StreamPeakMemory(benchmark::State& state)
{
    const BigFile& big = GetBigFile();
    const unsigned int budget = 16u << 20;
    double growth = 0;
    for (auto _ : state)
    {
        const unsigned long long before = ResidentBytes();
        std::atomic<bool> running(true);
        std::atomic<unsigned long long> peak(before);
        std::thread sampler([&] {
            while (running.load())
            {
                const unsigned long long now = ResidentBytes();
                if (now > peak.load())
                    peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        RunStreams({big.m_path, big.m_path}, 1, budget, 1u << 20);
        running = false;
        sampler.join();
        growth = static_cast<double>(peak.load() - before);
    }
    state.counters["peak_growth_MiB"] = growth / (1 << 20);
    state.counters["budget_MiB"] = budget / (1 << 20);
    state.counters["ratio"] = growth / budget;
}
BENCHMARK(BM_StreamPeakMemory)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
} // namespace
