// Parse and write speed of JSON text on a reply of about 1,000 pieces, beside
// Python's json.loads / json.dumps on the same text in the same run.

#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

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
        for (unsigned int i = 0; i < 1000; ++i) {
            YObject piece;
            piece.Set<YString>("name", YString("report_" + std::to_string(i) + (i % 7 ? ".txt" : "_caf\xC3\xA9.doc")));
            piece.Set<YString>("path", YString("/home/user/documents/projects/" + std::to_string(i % 40) + "/"));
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

void BM_Parse(benchmark::State& state)
{
    const std::string& text = ReplyText();
    for (auto _ : state)
        benchmark::DoNotOptimize(Zyn::JSON::Parse(text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_Write(benchmark::State& state)
{
    const std::string& text = ReplyText();
    const boost::shared_ptr<YValue> value = Zyn::JSON::Parse(text.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(value->Stringify(false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Write);

const char kPythonTimer[] = R"PY(
import json, sys, timeit
s = open(sys.argv[1]).read()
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
        char path[] = "/tmp/zyn_json_bench_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            return result;
        const std::string& text = ReplyText();
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        int pipeFds[2];
        if (!written || pipe(pipeFds) != 0) {
            unlink(path);
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
        std::string a0 = "python3", a1 = "-c", a2 = kPythonTimer, a3 = path;
        char* argv[] = {&a0[0], &a1[0], &a2[0], &a3[0], nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        std::string output;
        if (spawned == 0) {
            char buffer[256];
            ssize_t n;
            while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            int status = 0;
            waitpid(pid, &status, 0);
            if (std::sscanf(output.c_str(), "%lf %lf", &result.first, &result.second) != 2)
                result = std::make_pair(-1.0, -1.0);
        }
        close(pipeFds[0]);
        unlink(path);
        return result;
    }();
    return times;
}

void ReportPython(benchmark::State& state, double seconds)
{
    if (seconds <= 0) {
        state.SkipWithError("python3 could not be run");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReplyText().size()));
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

} // namespace
