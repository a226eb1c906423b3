// CRC-32C throughput of the hardware and the slicing-by-8 forms over 4 KiB,
// 64 KiB and 1 MiB buffers, as the rate "GB" (10^9 bytes per second). The hardware
// form is bounded by the crc32 instruction: one quadword per cycle at best.

#include "Zyn/Crypto/Crc32c.h"

#include "ZynTest/Bytes.h"

#include <benchmark/benchmark.h>

namespace
{

void Run(benchmark::State& state, unsigned int (*crc)(const void*, unsigned int))
{
    const std::string buffer = ZynTest::RandomBytes(static_cast<std::size_t>(state.range(0)), 3720);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc(buffer.data(), static_cast<unsigned int>(buffer.size())));
    state.counters["GB"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                  static_cast<double>(buffer.size()) / 1e9,
                                              benchmark::Counter::kIsRate);
}

void BM_CrcHardware(benchmark::State& state)
{
    if (!Zyn::Crypto::HasHardwareCrc())
    {
        state.SkipWithError("no SSE4.2");
        return;
    }
    Run(state, &Zyn::Crypto::CrcHardware);
}
BENCHMARK(BM_CrcHardware)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_CrcSliceBy8(benchmark::State& state)
{
    Zyn::Crypto::CrcSliceInit();
    Run(state, &Zyn::Crypto::CrcSliceBy8);
}
BENCHMARK(BM_CrcSliceBy8)->Arg(4096)->Arg(65536)->Arg(1 << 20);

} // namespace
