// Writing a deflated zip entry (level 9, as the log rotation does) from a
// 16 MiB log-like file, beside Info-ZIP's `zip -9` on the same file in the
// same run. Figures are the rate "MB" (10^6 source bytes per second).

#include "Zyn/Compression/YZip.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace
{

const std::size_t kSourceSize = 16u << 20;

// Log lines: timestamps, thread ids, repeated words and some numbers.
const std::string& SourcePath(const ZynTest::TempDir& dir)
{
    // The lambda runs on the first call alone, so the file is made once and the directory passed
    // on later calls has no effect.
    static const std::string s_path = [&dir] {
        const std::string noise = ZynTest::RandomBytes(kSourceSize / 16, 77);
        std::string text;
        std::size_t i = 0;
        while (text.size() < kSourceSize)
        {
            // One noise byte drives one line; a line is far longer than 16 bytes, so the noise
            // lasts for the whole text. The cast keeps n within 0 to 255 where char is signed.
            // With n = 200 the line reads 13:20:23, 0x7f3a200, 7400 tasks, volume 4.
            const unsigned int n = static_cast<unsigned char>(noise[i++ % noise.size()]);
            text += "2026-12-14 13:" + std::to_string(n % 60) + ":" + std::to_string(n % 59) +
                    " 0x7f3a" + std::to_string(n) + " YTaskManager: queued " +
                    std::to_string(n * 37) + " tasks for volume " + std::to_string(n % 7) + "\n";
        }
        // The last line overshoots; cutting it makes the file exactly the size SetRate counts per
        // iteration.
        text.resize(kSourceSize);
        const std::string path = dir / "source.log";
        ZynTest::WriteFile(path, text);
        return path;
    }();
    return s_path;
}

ZynTest::TempDir& Scratch()
{
    static ZynTest::TempDir s_dir;
    return s_dir;
}

void SetRate(benchmark::State& state)
{
    // An iteration counts as 16.777216 MB; kIsRate divides the sum by elapsed time, so 10
    // iterations in 4 s show about 41.9.
    state.counters["MB"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                  static_cast<double>(kSourceSize) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_YZipAdd(benchmark::State& state)
{
    const std::string& source = SourcePath(Scratch());
    const Zyn::File::YPath archive(Scratch() / "ours.zip");
    for (auto _ : state)
    {
        Zyn::Compression::YZip zip(archive, true);
        zip.Add(Zyn::File::YPath(source), Zyn::File::YPath("source.log"), true);
        zip.Finalize();
    }
    SetRate(state);
}
BENCHMARK(BM_YZipAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InfoZip9(benchmark::State& state)
{
    const std::string& source = SourcePath(Scratch());
    const std::string archive = Scratch() / "reference.zip";
    for (auto _ : state)
    {
        // zip updates an archive that already exists, so the old one goes first and each iteration
        // writes a new one. With -j the entry is named source.log, as in BM_YZipAdd.
        std::remove(archive.c_str());
        if (ZynTest::RunProgram({"zip", "-q", "-9", "-j", archive, source}).exitStatus != 0)
        {
            state.SkipWithError("zip failed");
            return;
        }
    }
    SetRate(state);
}
BENCHMARK(BM_InfoZip9)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
