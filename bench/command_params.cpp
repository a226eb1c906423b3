// A request handler's member loop on replies of 10 and 1,000 members: for
// each member, HasRequestParam on the request and SetReplyResult on the
// reply. Beside it the same members put directly through the JSON layer (a
// result object filled and stored once), the same loop on nlohmann::json (what
// a user would pick instead), and the former way of the setters (copy the
// section, set, store the copy back), which grows with the member count.
// "ns/member" is the time per member, "allocs/member" heap allocations per
// member.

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

void BM_CommandHelpers(benchmark::State& state)
{
    const std::vector<YString> keys = Keys(state.range(0));
    const YCommand::Ptr request = Request(keys);
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (auto _ : state)
    {
        YCommand reply;
        for (unsigned int i = 0; i < keys.size(); ++i)
        {
            if (request->HasRequestParam(keys[i]))
                reply.SetReplyResult(keys[i], i);
        }
        benchmark::DoNotOptimize(reply.FindOpt("result").get());
    }
    Report(state, before);
}

void BM_JsonLayer(benchmark::State& state)
{
    const std::vector<YString> keys = Keys(state.range(0));
    const YCommand::Ptr request = Request(keys);
    const YObject& params = request->Get<YObject>("params", 15);
    const unsigned long long before = ZynTest::AllocationCount().load();
    for (auto _ : state)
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
    Report(state, before);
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

BENCHMARK(BM_CommandHelpers)->Arg(10)->Arg(1000);
BENCHMARK(BM_JsonLayer)->Arg(10)->Arg(1000);
BENCHMARK(BM_Nlohmann)->Arg(10)->Arg(1000);
BENCHMARK(BM_CopyPerCall)->Arg(10)->Arg(1000);
