// Parse and write speed of JSON text on a reply of about 1,000 pieces, beside
// Python's json.loads / json.dumps on the same text in the same run. Both
// sides report the best of 5 runs: ours as the "_best" aggregate of five
// repetitions, Python's as the minimum of five timeit repeats. BM_ValueShells
// and the BM_BoostNodeFloor rows show how much of a parse the shared pointer
// per value takes by itself. The BM_ParseLarge rows parse a text of 10 MB (the
// reply's pieces, repeated) and a flat array of 100,000 numbers beside
// json.loads (BM_WriteLarge writes them beside json.dumps), and count the
// heap that the held document takes beside what Python's tracemalloc counts
// for it (1 MB and 10,000 numbers under ZYN_BENCH_BRIEF). BM_FillLargeObject
// fills and reads an object of 100,000 members in key order and shuffled,
// beside a std::map (BM_FillLargeMap).

#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Memory/AllocateShared.h"
#include "Zyn/Memory/YCachingAllocator.h"
#include "Zyn/Memory/YSlabArena.h"

#include "ZynTest/RunProgram.h"

#include <benchmark/benchmark.h>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::JSON::YArray;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;

// A listing reply: 1,000 file pieces with names, paths, sizes, times, flags,
// attributes and tags, some names outside ASCII.
const std::string& ReplyText()
{
    static const std::string text = [] {
        YArray pieces;
        for (unsigned int i = 0; i < 1000; ++i)
        {
            YObject piece;
            piece.Set<YString>("name", YString("report_" + std::to_string(i) +
                                               (i % 7 ? ".txt" : "_caf\xC3\xA9.doc")));
            piece.Set<YString>(
                "path", YString("/home/user/documents/projects/" + std::to_string(i % 40) + "/"));
            piece.Set<unsigned long long>("size", 1000003ull * i);
            piece.Set<unsigned long long>("mtime", 1700000000ull + i * 61);
            piece.Set<bool>("hidden", i % 11 == 0);
            YObject attributes;
            attributes.Set<unsigned int>("mode", 0644);
            attributes.Set<YString>("owner", "user");
            piece.Set<YObject>("attrs", attributes);
            YArray tags{YValue::Create<YString>("backup"), YValue::Create<YString>("daily")};
            piece.Set<YArray>("tags", tags);
            pieces.push_back(YValue::Create<YObject>(piece));
        }
        YObject reply;
        reply.Set<YString>("command", "ListReply");
        reply.Set<unsigned int>("count", 1000);
        reply.Set<YArray>("pieces", pieces);
        return static_cast<std::string>(reply.AsString(false));
    }();
    return text;
}

bool Brief()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr;
}

// The reply's pieces again and again, to 10 MB (1 MB when brief).
const std::string& LargeText()
{
    static const std::string text = [] {
        const std::string& reply = ReplyText();
        const std::string::size_type open = reply.find('[');
        const std::string::size_type close = reply.rfind(']');
        const std::string pieces = reply.substr(open + 1, close - open - 1);
        const std::size_t size = Brief() ? (1u << 20) : 10u * (1u << 20);
        std::string result = "{\"command\":\"ListReply\",\"pieces\":[";
        result.reserve(size + reply.size());
        result += pieces;
        while (result.size() < size)
            result += "," + pieces;
        result += "]}";
        return result;
    }();
    return text;
}

// A flat array of 100,000 numbers of 1 to 13 digits (10,000 when brief).
const std::string& NumbersText()
{
    static const std::string text = [] {
        const unsigned int count = Brief() ? 10000 : 100000;
        std::string result = "[";
        unsigned long long value = 1;
        for (unsigned int i = 0; i < count; ++i)
        {
            if (i != 0)
                result += ',';
            value = (value * 6364136223846793005ull + 1442695040888963407ull);
            result += std::to_string((value >> 24) % (1ull << (4 + i % 37)));
        }
        result += "]";
        return result;
    }();
    return text;
}

double Best(const std::vector<double>& runs)
{
    return runs.empty() ? 0.0 : *std::min_element(runs.begin(), runs.end());
}

void BM_Parse(benchmark::State& state)
{
    const std::string& text = ReplyText();
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::JSON::Parse(text.c_str()));
}
BENCHMARK(BM_Parse)->Repetitions(5)->ComputeStatistics("best", Best);

const std::string& LargeTextOf(int which)
{
    return which == 0 ? LargeText() : NumbersText();
}

// Heap in use, as the allocator counts it, and the slabs that hold values.
long long HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd +
                                  Zyn::Memory::YSlabArena::Statistics().bytesInUse);
}

// Argument 0: the 10 MB text; 1: the array of numbers. Counts the bytes of
// the held document, parsed on a thread of its own (its caches start empty).
void BM_ParseLarge(benchmark::State& state)
{
    const std::string& text = LargeTextOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::JSON::Parse(text.c_str()));
    long long held = 0;
    std::thread([&text, &held] {
        const long long before = HeapInUse();
        const boost::shared_ptr<YValue> value = Zyn::JSON::Parse(text.c_str());
        held = HeapInUse() - before;
    }).join();
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLarge)
    ->ArgName("text")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ComputeStatistics("best", Best)
    ->Unit(benchmark::kMillisecond);

// The compact text of the parsed 10 MB text and of the array of numbers.
void BM_WriteLarge(benchmark::State& state)
{
    const boost::shared_ptr<YValue> value =
        Zyn::JSON::Parse(LargeTextOf(static_cast<int>(state.range(0))).c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(value->Stringify(false));
}
BENCHMARK(BM_WriteLarge)
    ->ArgName("text")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ComputeStatistics("best", Best)
    ->Unit(benchmark::kMillisecond);

// The keys of a large object, "k0" to "k99999" (10,000 when brief), in an
// order shuffled once.
const std::vector<std::string>& LargeObjectKeys()
{
    static const std::vector<std::string> keys = [] {
        const unsigned int count = Brief() ? 10000 : 100000;
        std::vector<std::string> result;
        for (unsigned int i = 0; i < count; ++i)
            result.push_back("k" + std::to_string(i));
        unsigned long long state = 88172645463325252ull;
        for (std::size_t i = result.size() - 1; i > 0; --i)
        {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::swap(result[i], result[state % (i + 1)]);
        }
        return result;
    }();
    return keys;
}

// An object of 100,000 members filled by Set with its keys in shuffled order
// (argument 1) or in key order (argument 0), then read once by key, beside
// the same for a std::map of the same keys and shared values (the
// BM_FillLargeMap rows): the members' sorted array must not turn shuffled
// keys into quadratic work.
void BM_FillLargeObject(benchmark::State& state)
{
    std::vector<std::string> keys = LargeObjectKeys();
    if (state.range(0) == 0)
        std::sort(keys.begin(), keys.end());
    const boost::shared_ptr<YValue> value = YValue::Create<unsigned long long>(1);
    for (auto _ : state)
    {
        YObject object;
        for (const std::string& key : keys)
            object.Put(YString(key), value);
        for (const std::string& key : keys)
            benchmark::DoNotOptimize(object.FindOpt(key).get());
    }
    state.counters["members"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_FillLargeObject)
    ->ArgName("shuffled")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ComputeStatistics("best", Best)
    ->Unit(benchmark::kMillisecond);

void BM_FillLargeMap(benchmark::State& state)
{
    std::vector<std::string> keys = LargeObjectKeys();
    if (state.range(0) == 0)
        std::sort(keys.begin(), keys.end());
    const boost::shared_ptr<YValue> value = YValue::Create<unsigned long long>(1);
    for (auto _ : state)
    {
        std::map<YString, boost::shared_ptr<YValue>> map;
        for (const std::string& key : keys)
            map[YString(key)] = value;
        for (const std::string& key : keys)
            benchmark::DoNotOptimize(map.find(YString(key))->second.get());
    }
    state.counters["members"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_FillLargeMap)
    ->ArgName("shuffled")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ComputeStatistics("best", Best)
    ->Unit(benchmark::kMillisecond);

std::size_t CountValues(const YValue& value)
{
    std::size_t count = 1;
    if (value.IsArray())
        for (const auto& element : value.AsArray())
            count += CountValues(*element);
    if (value.IsObject())
        for (const auto& member : value.AsObject().GetMembers())
            count += CountValues(*member.second);
    return count;
}

// What a parse of the reply cannot go below: as many values as the reply
// holds, each made alone behind its own shared pointer (and counted in the
// live-value statistic as it is made), gathered under one array value and
// dropped with it; no text read, no member linked, no payload but a boolean.
void BM_ValueShells(benchmark::State& state)
{
    const std::size_t count = CountValues(*Zyn::JSON::Parse(ReplyText().c_str()));
    for (auto _ : state)
    {
        YArray elements;
        elements.reserve(count - 1);
        for (std::size_t i = 1; i < count; ++i)
            elements.push_back(YValue::Create<bool>(true));
        benchmark::DoNotOptimize(YValue::Create<YArray>(std::move(elements)));
    }
    state.counters["values"] = static_cast<double>(count);
}
BENCHMARK(BM_ValueShells)->Repetitions(5)->ComputeStatistics("best", Best);

// The floor that one boost::shared_ptr per node sets, with nothing of YValue
// but its size: as many bare nodes as the reply holds values, made one by one
// and dropped, in a vector reserved once. Rows for the standard heap
// (boost::make_shared) and for the per-thread block cache the values use
// (boost::allocate_shared, and Memory::AllocateShared as the values are made),
// each with and without the boost::enable_shared_from_this base that every
// value has.
struct YBareNode
{
    alignas(YValue) unsigned char bytes[sizeof(YValue)];
};
struct YBareSelfNode : boost::enable_shared_from_this<YBareSelfNode>
{
    unsigned char bytes[sizeof(YValue) - sizeof(boost::enable_shared_from_this<YBareSelfNode>)];
};
static_assert(sizeof(YBareNode) == sizeof(YValue) && sizeof(YBareSelfNode) == sizeof(YValue),
              "bare nodes take a value's room");

struct YMakeShared
{
    template <typename Node>
    static boost::shared_ptr<Node> Make()
    {
        return boost::make_shared<Node>();
    }
};
struct YBoostAllocateCached
{
    template <typename Node>
    static boost::shared_ptr<Node> Make()
    {
        return boost::allocate_shared<Node>(Zyn::Memory::YCachingAllocator<Node>());
    }
};
struct YAllocateCached
{
    template <typename Node>
    static boost::shared_ptr<Node> Make()
    {
        return Zyn::Memory::AllocateShared<Node>(Zyn::Memory::YCachingAllocator<Node>());
    }
};

template <typename Node, typename Maker>
void BM_BoostNodeFloor(benchmark::State& state)
{
    const std::size_t count = CountValues(*Zyn::JSON::Parse(ReplyText().c_str()));
    std::vector<boost::shared_ptr<Node>> nodes;
    nodes.reserve(count);
    // One round made and held below one more node that outlives the runs:
    // glibc would otherwise give the freed top of the heap back to the system
    // after every round and fault it in again in the next (the block cache
    // and Python's allocator keep theirs).
    for (std::size_t i = 0; i < count; ++i)
        nodes.push_back(Maker::template Make<Node>());
    const boost::shared_ptr<Node> fence = Maker::template Make<Node>();
    nodes.clear();
    for (auto _ : state)
    {
        for (std::size_t i = 0; i < count; ++i)
            nodes.push_back(Maker::template Make<Node>());
        benchmark::DoNotOptimize(nodes.data());
        nodes.clear();
    }
    state.counters["values"] = static_cast<double>(count);
}
// Registers the rows of one way of making nodes, without and with the base.
template <typename Maker>
bool RegisterNodeFloor(const std::string& maker)
{
    const std::string name = "BM_BoostNodeFloor/" + maker;
    benchmark::RegisterBenchmark((name + "/plain").c_str(), &BM_BoostNodeFloor<YBareNode, Maker>)
        ->Repetitions(5)
        ->ComputeStatistics("best", Best);
    benchmark::RegisterBenchmark((name + "/shared_from_this").c_str(),
                                 &BM_BoostNodeFloor<YBareSelfNode, Maker>)
        ->Repetitions(5)
        ->ComputeStatistics("best", Best);
    return true;
}
const bool s_nodeFloorRows = RegisterNodeFloor<YMakeShared>("make_shared") &&
                             RegisterNodeFloor<YBoostAllocateCached>("allocate_shared_cached") &&
                             RegisterNodeFloor<YAllocateCached>("AllocateShared_cached");

void BM_Write(benchmark::State& state)
{
    const std::string& text = ReplyText();
    const boost::shared_ptr<YValue> value = Zyn::JSON::Parse(text.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(value->Stringify(false));
}
BENCHMARK(BM_Write)->Repetitions(5)->ComputeStatistics("best", Best);

// The object's own text, as a command is written before it is sent.
void BM_ObjectAsString(benchmark::State& state)
{
    const YObject reply{YString(ReplyText())};
    for (auto _ : state)
        benchmark::DoNotOptimize(reply.AsString(false));
}
BENCHMARK(BM_ObjectAsString)->Repetitions(5)->ComputeStatistics("best", Best);

const char kPythonTimer[] = R"PY(
import json, sys, timeit
s = sys.stdin.read()
v = json.loads(s)
n = 20
loads = min(timeit.repeat(lambda: json.loads(s), number=n, repeat=5)) / n
dumps = min(timeit.repeat(lambda: json.dumps(v, separators=(',', ':')), number=n, repeat=5)) / n
print(loads, dumps)
)PY";

// Seconds per json.loads and per json.dumps of the reply, measured by Python's
// timeit; negative when python3 cannot be run.
std::pair<double, double> PythonTimes()
{
    static const std::pair<double, double> times = [] {
        std::pair<double, double> result(-1.0, -1.0);
        try
        {
            const std::string output = ZynTest::RunPython(kPythonTimer, ReplyText());
            if (std::sscanf(output.c_str(), "%lf %lf", &result.first, &result.second) != 2)
                result = std::make_pair(-1.0, -1.0);
        }
        catch (const std::exception&)
        {
            // python3 missing or failing: reported as a skipped benchmark.
        }
        return result;
    }();
    return times;
}

void ReportPython(benchmark::State& state, double seconds)
{
    if (seconds <= 0)
    {
        state.SkipWithError("python3 could not be run");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(seconds);
}

void BM_PythonLoads(benchmark::State& state)
{
    ReportPython(state, PythonTimes().first);
}
BENCHMARK(BM_PythonLoads)->UseManualTime()->Iterations(1);

void BM_PythonDumps(benchmark::State& state)
{
    ReportPython(state, PythonTimes().second);
}
BENCHMARK(BM_PythonDumps)->UseManualTime()->Iterations(1);

const char kPythonLargeTimer[] = R"PY(
import json, sys, timeit, tracemalloc
s = sys.stdin.read()
loads = min(timeit.repeat(lambda: json.loads(s), number=1, repeat=5))
tracemalloc.start()
v = json.loads(s)
held = tracemalloc.get_traced_memory()[0]
tracemalloc.stop()
dumps = min(timeit.repeat(lambda: json.dumps(v, separators=(',', ':')), number=1, repeat=5))
print(loads, held, dumps)
)PY";

// Python's best json.loads and json.dumps of five and the bytes its document
// holds, for each large text (measured once).
struct YPythonLarge
{
    double loads = -1;
    double held = 0;
    double dumps = -1;
};
const YPythonLarge& PythonLarge(int which)
{
    static YPythonLarge results[2];
    static bool measured[2] = {false, false};
    if (!measured[which])
    {
        measured[which] = true;
        try
        {
            const std::string output = ZynTest::RunPython(kPythonLargeTimer, LargeTextOf(which));
            YPythonLarge& result = results[which];
            if (std::sscanf(output.c_str(), "%lf %lf %lf", &result.loads, &result.held,
                            &result.dumps) != 3)
                result = YPythonLarge();
        }
        catch (const std::exception&)
        {
            // python3 missing or failing: reported as a skipped benchmark.
        }
    }
    return results[which];
}

void BM_PythonLoadsLarge(benchmark::State& state)
{
    const YPythonLarge& python = PythonLarge(static_cast<int>(state.range(0)));
    ReportPython(state, python.loads);
    state.counters["held_bytes"] = python.held;
}
BENCHMARK(BM_PythonLoadsLarge)
    ->ArgName("text")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PythonDumpsLarge(benchmark::State& state)
{
    ReportPython(state, PythonLarge(static_cast<int>(state.range(0))).dumps);
}
BENCHMARK(BM_PythonDumpsLarge)
    ->ArgName("text")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
