// The installer's rules, each beside an outside reference in the same run:
//
//  - the file rule's copy of a cached 1 GiB file (bytes per second) beside cp
//    and dd bs=64k, each a process per copy;
//  - Cancel latency (median and 99th percentile, in milliseconds) during a
//    file rule's copy, a process rule's wait and a stop round, beside the
//    time cp of the same file takes to end after SIGTERM;
//  - loading 5,000 rule lines (open, read, make the rules) beside Python's
//    configparser (strict=False) reading the same file, timed inside Python;
//  - one /proc scan of the stop loop (a name no process has) beside
//    pgrep -x, a process per scan.
//
// ZYN_BENCH_BRIEF shrinks the file to 16 MiB and the latency samples to 3.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Ostrel/Core/YInstaller.h"
#include "Ostrel/Rules/YFileRule.h"
#include "Pellick/Rules/YProcessRule.h"
#include "Pellick/Unix/Linux/YPellick.h"
#include "Zyn/Environment/Unix/Linux/Environment.h"
#include "Zyn/File/PathMap.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

extern char** environ;

namespace
{

bool Brief()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr;
}

unsigned long long FileSize()
{
    return Brief() ? (16ULL << 20) : (1ULL << 30);
}

unsigned int Samples()
{
    return Brief() ? 3 : 30;
}

const ZynTest::TempDir& Scratch()
{
    static const ZynTest::TempDir s_dir;
    return s_dir;
}

// The source file, written once and read once so that it sits in the page
// cache.
const std::string& Source()
{
    static const std::string s_source = [] {
        const std::string dir = Scratch() / "src";
        ::mkdir(dir.c_str(), 0755);
        const std::string path = dir + "/big.bin";
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        unsigned int value = 12345;
        for (char& c : block)
        {
            value = value * 1103515245u + 12345u;
            c = static_cast<char>(value >> 24);
        }
        for (unsigned long long written = 0; written < FileSize(); written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.close();
        ZynTest::RunProgram({"cat", path});
        return path;
    }();
    return s_source;
}

// An installer whose package root is the scratch directory.
Pellick::YPellick& Installer()
{
    static Pellick::YPellick* s_installer = [] {
        Zyn::File::SetPathMap(3, Zyn::File::YPath(Zyn::YString(Scratch().Path())));
        return new Pellick::YPellick();
    }();
    return *s_installer;
}

void BM_FileRuleCopy(benchmark::State& state)
{
    Source();
    const std::string target = Scratch() / "dst";
    Zyn::Install::YFileRule rule(&Installer(), "copy,big.bin," + Scratch() / "src" + "," + target);
    for (auto _ : state)
    {
        rule.Execute();
        state.PauseTiming();
        rule.Rollback();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}
BENCHMARK(BM_FileRuleCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_Cp(benchmark::State& state)
{
    const std::string target = Scratch() / "cp.bin";
    for (auto _ : state)
    {
        if (ZynTest::RunProgram({"cp", Source(), target}).exitStatus != 0)
            state.SkipWithError("cp failed");
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}
BENCHMARK(BM_Cp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_Dd64k(benchmark::State& state)
{
    const std::string target = Scratch() / "dd.bin";
    for (auto _ : state)
    {
        if (ZynTest::RunProgram({"dd", "if=" + Source(), "of=" + target, "bs=64k", "status=none"})
                .exitStatus != 0)
            state.SkipWithError("dd failed");
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}
BENCHMARK(BM_Dd64k)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Median and 99th percentile of the samples (milliseconds) as counters.
void Report(benchmark::State& state, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1,
                                static_cast<size_t>(q * static_cast<double>(samples.size())))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Starts a run of one rule, lets it work for a while, cancels it and takes
// the time Cancel needs.
double CancelRun(const std::string& type, const std::string& text)
{
    Pellick::YPellick installer;
    installer.LoadRule(type, text);
    installer.Zyn::Install::YInstaller::DoInstall(Zyn::Install::MODE_INSTALL, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    installer.Cancel();
    const double took = Since(start);
    installer.IsComplete();
    return took;
}

void BM_CancelDuringCopy(benchmark::State& state)
{
    Source();
    Installer();
    std::vector<double> samples;
    for (auto _ : state)
        for (unsigned int i = 0; i < Samples(); ++i)
            samples.push_back(CancelRun("file", "copy,big.bin," + Scratch() / "src" + "," +
                                                    Scratch() / "cancel"));
    Report(state, samples);
}
BENCHMARK(BM_CancelDuringCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CancelDuringProcessWait(benchmark::State& state)
{
    Installer();
    std::vector<double> samples;
    for (auto _ : state)
        for (unsigned int i = 0; i < Samples(); ++i)
            samples.push_back(CancelRun("process", "start,/bin/sleep 1"));
    Report(state, samples);
}
BENCHMARK(BM_CancelDuringProcessWait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CancelDuringStopRound(benchmark::State& state)
{
    Installer();
    const std::string victim = Scratch() / "bench-victim";
    ::symlink("/bin/sleep", victim.c_str());
    std::vector<double> samples;
    for (auto _ : state)
        for (unsigned int i = 0; i < Samples(); ++i)
        {
            // A victim that ignores TERM: the stop round waits its grace time.
            std::vector<std::string> args = {"/bin/sh", "-c",
                                             "trap '' TERM; exec " + victim + " 5"};
            std::vector<char*> raw;
            for (std::string& a : args)
                raw.push_back(&a[0]);
            raw.push_back(nullptr);
            pid_t pid = 0;
            ::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            samples.push_back(CancelRun("process", "stop,bench-victim"));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    Report(state, samples);
}
BENCHMARK(BM_CancelDuringStopRound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The reference: cp of the same file, SIGTERM after the same 50 ms, the time
// until it has ended.
void BM_CpEndsAfterSigterm(benchmark::State& state)
{
    const std::string target = Scratch() / "cp-term.bin";
    std::vector<double> samples;
    for (auto _ : state)
        for (unsigned int i = 0; i < Samples(); ++i)
        {
            std::vector<std::string> args = {"/bin/cp", Source(), target};
            std::vector<char*> raw;
            for (std::string& a : args)
                raw.push_back(&a[0]);
            raw.push_back(nullptr);
            pid_t pid = 0;
            ::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto start = std::chrono::steady_clock::now();
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            samples.push_back(Since(start));
            ::unlink(target.c_str());
        }
    Report(state, samples);
}
BENCHMARK(BM_CpEndsAfterSigterm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

const std::string& RuleFile()
{
    static const std::string s_file = [] {
        const std::string path = Scratch() / "install.ini";
        std::ofstream out(path);
        out << "[install]\n";
        for (unsigned int i = 0; i < 5000; ++i)
            out << "file=copy,file" << i << ".bin,$pathRoot$/Contents,/opt/Agent/Contents/" << i
                << "\n";
        return path;
    }();
    return s_file;
}

void BM_LoadRules(benchmark::State& state)
{
    RuleFile();
    Installer();
    for (auto _ : state)
    {
        Pellick::YPellick installer;
        installer.LoadConfig(Zyn::File::YPath(Zyn::YString(RuleFile())));
        installer.LoadInstallerRules(Zyn::Install::MODE_INSTALL);
        if (installer.GetRuleProcessor().GetRuleCount() != 5000)
            state.SkipWithError("wrong rule count");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 5000));
}
BENCHMARK(BM_LoadRules)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_PythonConfigparser(benchmark::State& state)
{
    for (auto _ : state)
    {
        // Python times its own reads: its start-up is not counted.
        const auto result =
            ZynTest::RunProgram({"python3", "-c",
                                 "import configparser,sys,time\n"
                                 "best=[]\n"
                                 "for i in range(5):\n"
                                 "  t=time.perf_counter()\n"
                                 "  c=configparser.ConfigParser(strict=False,interpolation=None)\n"
                                 "  c.read(sys.argv[1])\n"
                                 "  n=len(c['install'])\n"
                                 "  best.append(time.perf_counter()-t)\n"
                                 "best.sort()\n"
                                 "print(best[2])\n",
                                 RuleFile()});
        state.SetIterationTime(std::atof(result.output.c_str()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 5000));
}
BENCHMARK(BM_PythonConfigparser)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ProcScanOfTheStopLoop(benchmark::State& state)
{
    for (auto _ : state)
    {
        try
        {
            Zyn::Environment::FindProcessByName("no-such-proc", false);
        }
        catch (const Zyn::Exception::YError&)
        {
        }
    }
}
BENCHMARK(BM_ProcScanOfTheStopLoop)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_PgrepX(benchmark::State& state)
{
    for (auto _ : state)
        ZynTest::RunProgram({"pgrep", "-x", "no-such-proc"});
}
BENCHMARK(BM_PgrepX)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
