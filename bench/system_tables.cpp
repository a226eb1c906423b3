/*
 * Times four lookups (code to message, code to name, name to code, log type to string), each over
 * a framework set and a system set of keys. A start-up initializer registers the system's messages
 * and then builds both code sets, which stay fixed from then on. The benchmarks fetch their keys
 * before the timed loop and cycle through them by index modulo the set's size, so a set must not
 * be empty. Each thread starts at its own offset.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Ui/Gantrel/bkpmsg.h"
#include "Zyn/Exception/ErrorMap.h"
#include "Zyn/Log/YRegistrar.h"

// Lookups in the system's error-code and log-type tables beside the same
// lookups of the framework's own codes and types, in the same process: both
// tables share the registries, and the system's must cost no more.
namespace
{
// The registered codes (and their names) of [first, last].
struct CodeSet
{
    // Parallel vectors: names[i] belongs to codes[i]. The names are the pointers the lookup
    // returned, not copies, so their text must outlive the set.
    std::vector<unsigned int> codes;
    std::vector<const char*> names;

    // Both ends are included. last must be below the largest unsigned int, or code would wrap to 0
    // and the loop would not end.
    CodeSet(unsigned int first, unsigned int last)
    {
        for (unsigned int code = first; code <= last; ++code)
        {
            const char* name = Zyn::GetErrorMessageName(code);
            // Numbers without a registered code come back as "UNKNOWN"; skipping them keeps gaps
            // in the range out of the timings.
            if (std::strcmp(name, "UNKNOWN") == 0)
                continue;
            codes.push_back(code);
            names.push_back(name);
        }
    }
};

const CodeSet& FrameworkCodes()
{
    static const CodeSet s_codes(0, 180);
    return s_codes;
}

const CodeSet& SystemCodes()
{
    static const CodeSet s_codes(181, 535);
    return s_codes;
}

template <const CodeSet& (*Set)()>
void BM_GetErrorMessage(benchmark::State& state)
{
    const std::vector<unsigned int>& codes = Set().codes;
    // Spreads the threads over the table: thread 0 starts at entry 0, thread 1 at 7, thread 7 at
    // 49, each wrapped by the modulo below.
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Zyn::GetErrorMessage(codes[i % codes.size()]));
        ++i;
    }
}

template <const CodeSet& (*Set)()>
void BM_GetErrorMessageName(benchmark::State& state)
{
    const std::vector<unsigned int>& codes = Set().codes;
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Zyn::GetErrorMessageName(codes[i % codes.size()]));
        ++i;
    }
}

template <const CodeSet& (*Set)()>
void BM_GetErrorCcodeFromName(benchmark::State& state)
{
    // These names came from the lookup by code, so the loop times names the table holds, not
    // misses.
    const std::vector<const char*>& names = Set().names;
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Zyn::GetErrorCcodeFromName(names[i % names.size()]));
        ++i;
    }
}

void TypeToString(benchmark::State& state, const std::vector<unsigned int>& ids)
{
    const Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(registrar.TypeToString(ids[i % ids.size()]));
        ++i;
    }
}

void BM_TypeToString_Framework(benchmark::State& state)
{
    static const std::vector<unsigned int> s_ids = [] {
        std::vector<unsigned int> ids;
        for (const auto& entry : Zyn::Log::GetGlobalRegistrar().GetLogTypes())
        {
            if (entry.first <= 511)
                ids.push_back(entry.first);
        }
        return ids;
    }();
    TypeToString(state, s_ids);
}

void BM_TypeToString_System(benchmark::State& state)
{
    static const std::vector<unsigned int> s_ids = [] {
        std::vector<unsigned int> ids;
        // 50 fits in the low six bits, so the OR acts as an addition and yields 0x2000000 to
        // 0x2000032, 51 ids.
        for (unsigned int number = 0; number <= 50; ++number)
            ids.push_back(0x2000000 | number);
        return ids;
    }();
    TypeToString(state, s_ids);
}

// Registered before any benchmark thread starts, as a program does at start-up.
const bool s_registered = [] {
    // Has to precede the two calls below: each set is filled once, on its first call, and would
    // keep lacking any code registered later.
    bkp_msg_register();
    FrameworkCodes();
    SystemCodes();
    return true;
}();

// The last line has no semicolon; the place of use supplies it.
#define ZYN_TABLE_BENCHMARK(function)                                                              \
    BENCHMARK_TEMPLATE(function, FrameworkCodes)->Threads(1)->Threads(8)->UseRealTime();           \
    BENCHMARK_TEMPLATE(function, SystemCodes)->Threads(1)->Threads(8)->UseRealTime()

ZYN_TABLE_BENCHMARK(BM_GetErrorMessage);
ZYN_TABLE_BENCHMARK(BM_GetErrorMessageName);
ZYN_TABLE_BENCHMARK(BM_GetErrorCcodeFromName);
BENCHMARK(BM_TypeToString_Framework)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TypeToString_System)->Threads(1)->Threads(8)->UseRealTime();
} // namespace
