// YString positional operations on a 64 KiB multi-byte text. Every positional
// operation walks from the first byte, so costs grow with the position.
#include "Zyn/String/YString.h"

#include <benchmark/benchmark.h>

namespace
{

// About 64 KiB of mixed one- to four-byte characters.
const Zyn::YString& Text()
{
    static const Zyn::YString text = [] {
        // The third piece is two literals because a hex escape takes in every hex digit after it,
        // so the 5 would join \xAC. One round of the four pieces adds 19 bytes and 12 characters.
        const char* const pieces[] = {"abc ", "\xC3\xA9t\xC3\xA9 ",
                                      "\xE2\x82\xAC"
                                      "5 ",
                                      "\xF0\x9F\x98\x80"};
        Zyn::YString t;
        // Ends with the first piece that reaches 65536 bytes: 3449 rounds make 65531, and two more
        // pieces make 65535, then 65541.
        for (unsigned int i = 0; t.size() < 64 * 1024; ++i)
            t += pieces[i % 4];
        // The pieces contain no n in either case, so a search must cross the whole text to match,
        // with or without case sensitivity.
        t += "NEEDLE";
        return t;
    }();
    return text;
}

void BM_GetLengthUncached(benchmark::State& state)
{
    for (auto _ : state)
    {
        // Building and destroying the copy falls inside the timed loop, so the result is more than
        // the count alone.
        Zyn::YString copy(Text().c_str()); // a fresh string has no cached count
        benchmark::DoNotOptimize(copy.GetLength());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_GetLengthUncached);

void BM_GetLengthCached(benchmark::State& state)
{
    const Zyn::YString& text = Text();
    // Fills the cached count before timing, whichever benchmarks ran earlier.
    text.GetLength();
    for (auto _ : state)
        benchmark::DoNotOptimize(text.GetLength());
}
BENCHMARK(BM_GetLengthCached);

void BM_AtMiddle(benchmark::State& state)
{
    const Zyn::YString& text = Text();
    const unsigned int middle = text.GetLength() / 2;
    for (auto _ : state)
        benchmark::DoNotOptimize(text.At(middle));
}
BENCHMARK(BM_AtMiddle);

void BM_FindAtEnd(benchmark::State& state)
{
    const bool caseSensitive = state.range(0) != 0;
    const Zyn::YString& text = Text();
    for (auto _ : state)
        benchmark::DoNotOptimize(text.Find("NEEDLE", 0, caseSensitive));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindAtEnd)->Arg(1)->Arg(0);

void BM_MidMiddle(benchmark::State& state)
{
    const Zyn::YString& text = Text();
    const unsigned int middle = text.GetLength() / 2;
    for (auto _ : state)
        benchmark::DoNotOptimize(text.Mid(middle, 64));
}
BENCHMARK(BM_MidMiddle);

// Unlike the 64-character Mid, the result here is half the text, so copying it weighs in as well.
void BM_LeftHalf(benchmark::State& state)
{
    const Zyn::YString& text = Text();
    const unsigned int half = text.GetLength() / 2;
    for (auto _ : state)
        benchmark::DoNotOptimize(text.Left(half));
}
BENCHMARK(BM_LeftHalf);

void BM_RightSmall(benchmark::State& state)
{
    const Zyn::YString& text = Text();
    for (auto _ : state)
        benchmark::DoNotOptimize(text.Right(16));
}
BENCHMARK(BM_RightSmall);

} // namespace
