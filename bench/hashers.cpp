// MD5, SHA-1, both side by side and the combined 36-byte hasher (YQovHasher)
// over one buffer fed in 4 KiB, 64 KiB and 1 MiB pieces, beside `openssl speed -evp md5` / `sha1` at the same piece sizes in
// the same run: ours as the rate "MB" (10^6 bytes per CPU second), openssl's
// as "MB/s" (it too divides by the CPU time it used). "pair" is what the
// backup does with a piece after a stream's first: its bytes into two
// combined digests at once (the piece's and the stream's); OpenSSL would
// take 2 / md5 + 2 / sha1 seconds a megabyte for that.

#include "Zyn/Crypto/YMd5Hasher.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/Crypto/YSha1Hasher.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/RunProgram.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

const std::size_t kBufferSize = 16u << 20;

const std::string& Buffer()
{
    static const std::string s_buffer = ZynTest::RandomBytes(kBufferSize, 1321);
    return s_buffer;
}

enum Which
{
    MD5,
    SHA1,
    BOTH,
    QOV,
    PAIR
};

void BM_Hasher(benchmark::State& state)
{
    const Which which = static_cast<Which>(state.range(0));
    const std::size_t piece = static_cast<std::size_t>(state.range(1));
    const std::string& buffer = Buffer();
    Zyn::Crypto::YMd5Hasher md5;
    Zyn::Crypto::YSha1Hasher sha1;
    Zyn::Crypto::YQovHasher qov;
    Zyn::Crypto::YQovHasher stream;
    for (auto _ : state)
    {
        if (which == PAIR)
        {
            for (std::size_t at = 0; at < buffer.size(); at += piece)
            {
                qov.Reset();
                Zyn::Crypto::YQovHasher::UpdateMd5Both(qov, stream, buffer.data() + at, piece);
                Zyn::Crypto::YQovHasher::UpdateSha1Both(qov, stream, buffer.data() + at, piece);
                benchmark::DoNotOptimize(qov.Finalize());
            }
            benchmark::DoNotOptimize(stream.Finalize());
            continue;
        }
        if (which == QOV)
        {
            for (std::size_t at = 0; at < buffer.size(); at += piece)
                qov.Update(buffer.data() + at, piece);
            benchmark::DoNotOptimize(qov.Finalize());
            qov.Reset();
            continue;
        }
        for (std::size_t at = 0; at < buffer.size(); at += piece)
        {
            if (which != SHA1)
                md5.Update(buffer.data() + at, piece);
            if (which != MD5)
                sha1.Update(buffer.data() + at, piece);
        }
        if (which != SHA1)
            benchmark::DoNotOptimize(md5.Finalize());
        if (which != MD5)
            benchmark::DoNotOptimize(sha1.Finalize());
    }
    state.counters["MB"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                  static_cast<double>(buffer.size()) / 1e6,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Hasher)
    ->ArgNames({"md5|sha1|both|qov|pair", "piece"})
    ->ArgsProduct({{MD5, SHA1, BOTH, QOV, PAIR}, {4096, 65536, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

// The reference: openssl's own measurement, taken once per benchmark run.
void BM_OpensslSpeed(benchmark::State& state)
{
    const char* const algorithm = state.range(0) == MD5 ? "md5" : "sha1";
    const std::string piece = std::to_string(state.range(1));
    double bytesPerSecond = 0;
    for (auto _ : state)
    {
        const ZynTest::ProgramResult result = ZynTest::RunProgram(
            {"openssl", "speed", "-mr", "-evp", algorithm, "-bytes", piece, "-seconds", "2"});
        // "+F:<n>:<algorithm>:<bytes per second>"
        const std::string::size_type line = result.output.find("+F:");
        if (result.exitStatus != 0 || line == std::string::npos)
        {
            state.SkipWithError("openssl speed failed");
            return;
        }
        const std::string rest = result.output.substr(line);
        bytesPerSecond = std::stod(rest.substr(rest.rfind(':', rest.find('\n')) + 1));
    }
    state.counters["MB/s"] = bytesPerSecond / 1e6;
}
BENCHMARK(BM_OpensslSpeed)
    ->ArgNames({"md5|sha1", "piece"})
    ->ArgsProduct({{MD5, SHA1}, {4096, 65536, 1 << 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
