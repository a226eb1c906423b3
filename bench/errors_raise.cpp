/*
 * Measures what a framework error costs at different stages: raised and caught with a framework
 * code, raised and caught with an errno value, only built, and only turned into its summary text.
 * The errors all come from MakeYError, so comparing the raising benchmarks with the build-only one
 * shows what throw and catch add. The benchmarks share no state and can run in any order.
 */
#include <benchmark/benchmark.h>

#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"

namespace
{
// Raising a framework error under a disabled log type and catching it.
void BM_RaiseAndCatchYError(benchmark::State& state)
{
    for (auto _ : state)
    {
        try
        {
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                             Zyn::ZYNERR_NOT_FOUND, __LINE__, "bench/errors_raise",
                                             "BM_RaiseAndCatchYError", "key");
        }
        catch (const Zyn::Exception::YError& error)
        {
            benchmark::DoNotOptimize(error.GetCcode());
        }
    }
}
BENCHMARK(BM_RaiseAndCatchYError);

// The same for an errno error (mapping and the C library's text).
void BM_RaiseAndCatchErrnoYError(benchmark::State& state)
{
    for (auto _ : state)
    {
        try
        {
            // ENOENT is passed as a constant, so no failing system call is part of the measured
            // time.
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, 15, ENOENT,
                                             __LINE__, "bench/errors_raise",
                                             "BM_RaiseAndCatchErrnoYError", "");
        }
        catch (const Zyn::Exception::YError& error)
        {
            benchmark::DoNotOptimize(error.GetCcode());
        }
    }
}
BENCHMARK(BM_RaiseAndCatchErrnoYError);

// Building an error without throwing it.
void BM_MakeYError(benchmark::State& state)
{
    for (auto _ : state)
    {
        // The error is local to the loop body, so its destruction is timed along with its
        // construction.
        Zyn::Exception::YError error = Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, Zyn::ZYNERR_NOT_FOUND, __LINE__,
            "bench/errors_raise", "BM_MakeYError", "");
        benchmark::DoNotOptimize(error);
    }
}
BENCHMARK(BM_MakeYError);

// The summary text of an error.
void BM_ErrorSummary(benchmark::State& state)
{
    // Built once before the loop, which leaves only GetSummary in the measured time.
    const Zyn::Exception::YError error =
        Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, Zyn::ZYNERR_NOT_FOUND,
                                   __LINE__, "bench/errors_raise", "BM_ErrorSummary", "key");
    for (auto _ : state)
        benchmark::DoNotOptimize(error.GetSummary());
}
BENCHMARK(BM_ErrorSummary);
} // namespace
