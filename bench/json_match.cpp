// Glob and regular-expression matching costs.

#include "Zyn/Match/Descriptor.h"
#include "Zyn/Match/Match.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

using Zyn::YString;

// Many stars and no possible match: exponential for a recursive matcher.
void BM_GlobManyStarsNoMatch(benchmark::State& state)
{
    const YString text(std::string(1024, 'a'));
    // The text holds no b, so the last literal can never match. A matcher that backtracks through
    // every star would try each way to place the six a's among 1,024, about 1.6e15, before giving
    // up.
    const YString pattern("*a*a*a*a*a*a*b");
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Match::Glob(text, pattern, true));
}
BENCHMARK(BM_GlobManyStarsNoMatch)->Unit(benchmark::kMicrosecond);

void BM_GlobFileName(benchmark::State& state)
{
    const YString text("/home/user/documents/projects/report_2024_final.DOCX");
    // The text ends in .DOCX and the pattern in .docx, so the result hangs on how case is treated.
    const YString pattern("*/projects/*.docx");
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Match::Glob(text, pattern, false));
}
BENCHMARK(BM_GlobFileName);

void BM_RegexDescriptorCompiledOnce(benchmark::State& state)
{
    // Built ahead of the loop, so its construction stays out of the timing.
    const Zyn::Match::Descriptor descriptor(Zyn::Match::MATCH_REGEX,
                                            ".*/projects/[a-z_0-9]+\\.docx", false);
    const YString text("/home/user/documents/projects/report_2024_final.DOCX");
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Match::Check(text, descriptor));
}
BENCHMARK(BM_RegexDescriptorCompiledOnce);

void BM_RegexCompiledPerCall(benchmark::State& state)
{
    const YString text("/home/user/documents/projects/report_2024_final.DOCX");
    // Same text, expression and flag as the descriptor row, but the expression is passed as a
    // string on every iteration, so the two rows can be compared directly.
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::Match::RegExp(text, ".*/projects/[a-z_0-9]+\\.docx", false));
}
BENCHMARK(BM_RegexCompiledPerCall);

} // namespace
