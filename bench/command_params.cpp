// A request handler's member loop on replies of 10 and 1,000 members: for
// each member, HasRequestParam on the request and SetReplyResult on the
// reply. Beside it the same members put directly through the JSON layer (a
// result object filled and stored once), the same loop on nlohmann::json (what
// a user would pick instead), and the former way of the setters (copy the
// section, set, store the copy back), which grows with the member count.
// "ns/member" is the time per member, "allocs/member" heap allocations per
// member. Each figure is the median of five repetitions; BM_HelpersOverJsonLayer
// alternates batches of the helpers' replies and the JSON layer's in one loop,
// so that both see the same load, and reports the ratio of their times.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YObject.h"
#include "ZynTest/CountingNew.h"

namespace
{
using Zyn::YString;
using Zyn::IO::YCommand;
using Zyn::JSON::YObject;

std::vector<YString> Keys(long count)
{
    std::vector<YString> keys;
    for (long i = 0; i < count; ++i)
        keys.push_back("member_" + std::to_string(i));
    return keys;
}

// A request whose params hold every key.
YCommand::Ptr Request(const std::vector<YString>& keys)
{
    YCommand::Ptr request = YCommand::CreateRequest("bench");
    for (unsigned int i = 0; i < keys.size(); ++i)
        request->SetRequestParam(keys[i], i);
    return request;
}

void Report(benchmark::State& state, unsigned long long allocationsBefore)
{
    const double members = static_cast<double>(state.range(0));
    state.counters["ns/member"] =
        benchmark::Counter(members * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
    state.counters["allocs/member"] =
        static_cast<double>(ZynTest::AllocationCount().load() - allocationsBefore) /
        static_cast<double>(state.iterations()) / members;
}

// One reply made through the command helpers.
void HelperReply(const YCommand& request, const std::vector<YString>& keys)
{
    YCommand reply;
    for (unsigned int i = 0; i < keys.size(); ++i)
    {
        if (request.HasRequestParam(keys[i]))
            reply.SetReplyResult(keys[i], i);
    }
    benchmark::DoNotOptimize(reply.FindOpt("result").get());
}

// The same reply with its members put directly through the JSON layer.
void JsonLayerReply(const YObject& params, const std::vector<YString>& keys)
{
    YObject reply;
    YObject result;
    for (unsigned int i = 0; i < keys.size(); ++i)
    {
        if (params.FindOpt(keys[i]))
            result.Set(keys[i], i);
    }
    reply.Set("result", std::move(result));
    benchmark::DoNotOptimize(reply.FindOpt("result").get());
}

void BM_CommandHelpers(benchmark::State& state)
{
    const std::vector<YString> keys = Keys(state.range(0));
    const YCommand::Ptr request = Request(keys);
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (auto _ : state)
        HelperReply(*request, keys);
    Report(state, before);
}

void BM_JsonLayer(benchmark::State& state)
{
    const std::vector<YString> keys = Keys(state.range(0));
    const YCommand::Ptr request = Request(keys);
    const YObject& params = request->Get<YObject>("params", 15);
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (auto _ : state)
        JsonLayerReply(params, keys);
    Report(state, before);
}

// Each iteration times a batch of replies through the helpers, then the same
// batch through the JSON layer. "ratio" is the helpers' time over the JSON
// layer's; the ns/member figures are each side's own.
void BM_HelpersOverJsonLayer(benchmark::State& state)
{
    typedef std::chrono::steady_clock Clock;
    const std::vector<YString> keys = Keys(state.range(0));
    const YCommand::Ptr request = Request(keys);
    const YObject& params = request->Get<YObject>("params", 15);
    const long batch = std::max(1L, 2000 / state.range(0));
    double helpers = 0;
    double layer = 0;
    for (auto _ : state)
    {
        const Clock::time_point start = Clock::now();
        for (long i = 0; i < batch; ++i)
            HelperReply(*request, keys);
        const Clock::time_point middle = Clock::now();
        for (long i = 0; i < batch; ++i)
            JsonLayerReply(params, keys);
        const Clock::time_point end = Clock::now();
        helpers += std::chrono::duration<double, std::nano>(middle - start).count();
        layer += std::chrono::duration<double, std::nano>(end - middle).count();
    }
    const double members =
        static_cast<double>(state.iterations()) * batch * static_cast<double>(state.range(0));
    state.counters["ratio"] = layer > 0 ? helpers / layer : 0;
    state.counters["helpers_ns/member"] = helpers / members;
    state.counters["json_ns/member"] = layer / members;
}

void BM_Nlohmann(benchmark::State& state)
{
    const std::vector<YString> keys = Keys(state.range(0));
    nlohmann::json made = {{"command_type", "request"}, {"method", "bench"}};
    for (unsigned int i = 0; i < keys.size(); ++i)
        made["params"][static_cast<const std::string&>(keys[i])] = i;
    const nlohmann::json& request = made;
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (auto _ : state)
    {
        nlohmann::json reply;
        for (unsigned int i = 0; i < keys.size(); ++i)
        {
            const std::string& key = keys[i];
            const auto params = request.find("params");
            if (params != request.end() && params->is_object() && params->contains(key))
                reply["result"][key] = i;
        }
        benchmark::DoNotOptimize(reply.size());
    }
    Report(state, before);
}

void BM_CopyPerCall(benchmark::State& state)
{
    const std::vector<YString> keys = Keys(state.range(0));
    const YCommand::Ptr request = Request(keys);
    const YObject empty;
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (auto _ : state)
    {
        YCommand reply;
        for (unsigned int i = 0; i < keys.size(); ++i)
        {
            if (!request->GetOpt<YObject>("params", empty).FindOpt(keys[i]))
                continue;
            YObject copy = reply.GetOpt<YObject>("result", empty);
            copy.Set(keys[i], i);
            reply.Set("result", std::move(copy));
        }
        benchmark::DoNotOptimize(reply.FindOpt("result").get());
    }
    Report(state, before);
}

} // namespace

// Medians of five repetitions, each side in the same run.
void Members(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(10)->Arg(1000)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_CommandHelpers)->Apply(Members);
BENCHMARK(BM_JsonLayer)->Apply(Members);
BENCHMARK(BM_HelpersOverJsonLayer)->Apply(Members);
BENCHMARK(BM_Nlohmann)->Apply(Members);
BENCHMARK(BM_CopyPerCall)->Apply(Members);
