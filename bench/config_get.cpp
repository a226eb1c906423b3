// Reading a configuration key through YConfig::GetConfig, present in
// config.ini and missing (answered by its default), against the same lookup in
// boost.property_tree's ini reader, the library a C++ programmer would pick.
#include <fstream>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Zyn/File/PathMap.h"
#include "Zyn/Profile/YConfig.h"
#include "ZynTest/TempDir.h"

namespace
{

// Times lookups of one present and one missing key on both sides, at 1 and 8 threads. The
// benchmarks share one fixture, built on first use from a 50-key ini file, and take it before
// their timed loops, so set-up stays out of the figures. This class supplies the registered
// default, the same "fallback" text that the property tree's missing lookup passes in its call.
class Default : public Zyn::String::IString
{
public:
    Zyn::YString GetText() const override { return "fallback"; }
    void CheckText(const Zyn::YString&) const override {}
};

struct Fixture
{
    Fixture()
    {
        std::ofstream out(m_dir / "config.ini");
        out << "[bench]\n";
        // Writes key0=value0 to key49=value49, so key40 is present and "missing" is not.
        for (int i = 0; i < 50; ++i)
            out << "key" << i << "=value" << i << "\n";
        // The stream is still in scope when the file is read below; without the close, buffered
        // lines might not be on disk yet.
        out.close();
        Zyn::File::SetPathMap(6, Zyn::File::YPath(m_dir.Path()));
        m_config.reset(new Zyn::Profile::YConfig("bench"));
        m_config->AddDefault("missing", boost::shared_ptr<Zyn::String::IString>(new Default()));
        boost::property_tree::ini_parser::read_ini(m_dir / "config.ini", m_tree);
    }
    ZynTest::TempDir m_dir;
    std::unique_ptr<Zyn::Profile::YConfig> m_config;
    boost::property_tree::ptree m_tree;
};

Fixture& GetFixture()
{
    // Initialisation of a local static is thread-safe: of 8 threads arriving together one builds
    // the fixture and the others wait. It is never deleted, so the reference stays valid until the
    // process ends.
    static Fixture* const s_fixture = new Fixture();
    return *s_fixture;
}

void BM_GetConfig_Present(benchmark::State& state)
{
    Fixture& fixture = GetFixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture.m_config->GetConfig<Zyn::YString>("key40"));
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time makes the 8-thread item rate the combined throughput of the threads.
BENCHMARK(BM_GetConfig_Present)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetConfig_Missing(benchmark::State& state)
{
    Fixture& fixture = GetFixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture.m_config->GetConfig<Zyn::YString>("missing"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetConfig_Missing)->Threads(1)->Threads(8)->UseRealTime();

void BM_PropertyTree_Present(benchmark::State& state)
{
    const boost::property_tree::ptree& tree = GetFixture().m_tree;
    // The dot separates section from key; this overload throws if the path is absent.
    for (auto _ : state)
        benchmark::DoNotOptimize(tree.get<std::string>("bench.key40"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertyTree_Present)->Threads(1)->Threads(8)->UseRealTime();

void BM_PropertyTree_Missing(benchmark::State& state)
{
    const boost::property_tree::ptree& tree = GetFixture().m_tree;
    // Given a default, get returns it instead of throwing, so no exception cost is timed.
    for (auto _ : state)
        benchmark::DoNotOptimize(tree.get<std::string>("bench.missing", "fallback"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertyTree_Missing)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
