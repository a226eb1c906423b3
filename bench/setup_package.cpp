// The agent's setup package, each figure beside an outside reference in the
// same run, every iteration in a fresh overlay machine (the machine's own
// making is not timed):
//
//  - a silent install of the single file (unpack, install, start the agent)
//    beside extracting the same archive with tar and copying the tree into
//    place with cp -a;
//  - the self-upgrade's downtime (from the moment the agent's port stops
//    accepting until it accepts again, polled every 5 ms) when the appliance
//    stand-in sends a changed package, beside start-stop-daemon --stop,
//    cp -a of the new tree and start-stop-daemon --start;
//  - the whole upgrade roll-back sweep (a failing rule after every rule of
//    [install], over an older installed tree whose agent runs): each
//    position's time, an error when one leaves the machine changed;
//  - the fresh install running out of room at every copy in turn: each
//    position's time, an error when one ends otherwise than with the copy's
//    error and the machine as it was;
//  - tools/install from a fresh clone of this tree's HEAD, run once in the
//    machine: it builds the release configuration and installs; the agent
//    must then run and the README's status command say so. Its transcript
//    is printed.
//
// ZYN_BENCH_BRIEF runs the first position of each sweep only and leaves out
// the fresh clone (minutes of building).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "../Ui/Gantrel/package/tests/PackageTest.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/OverlayMachine.h"

namespace
{
using namespace PackageTest;
using ZynTest::OverlayMachine;
using Clock = std::chrono::steady_clock;

const std::string kStandIn = std::string(TARVIK_SOURCE_DIR) + "/appliance/standin.py";

bool Brief()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr;
}

// One machine per iteration; five repetitions report their median.
int Repetitions()
{
    return Brief() ? 1 : 5;
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Runs one machine; the body reports "seconds=<s>" or fails. Sets the
// iteration's time, or the error.
void RunTimed(benchmark::State& state, const OverlayMachine::Step& prepare,
              const OverlayMachine::Step& body, const std::vector<std::string>& bound = {})
{
    OverlayMachine::Options options;
    options.boundPaths = {kPackageDir};
    options.boundPaths.insert(options.boundPaths.end(), bound.begin(), bound.end());
    const auto outcome = OverlayMachine::Run(prepare, body, options);
    const size_t at = outcome.report.rfind("seconds=");
    if (!outcome.setupError.empty() || outcome.prepareStatus > 0 || outcome.bodyStatus != 0 ||
        at == std::string::npos)
    {
        state.SkipWithError(("the machine failed: " + outcome.setupError + outcome.report).c_str());
        return;
    }
    state.SetIterationTime(std::stod(outcome.report.substr(at + 8)));
}

void ReportSeconds(std::ostream& report, double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "seconds=%.6f\n", seconds);
    report << text;
}

int InstalledWithAgent(std::ostream& report, int port)
{
    if (PrepareAgentPort(port) != 0)
        return 1;
    const Result installed =
        RunDetached({kSingle, "-silent=Yes", "-install=Yes"}, kSystemEnvironment);
    if (installed.status != 0 || AgentPid() == 0)
    {
        report << "install: " << installed.status << " " << installed.output;
        return 1;
    }
    if (!WaitForAgentListening(port))
    {
        report << "install: the agent does not listen on port " << port;
        return 1;
    }
    return 0;
}

void BM_SilentInstall(benchmark::State& state)
{
    for (auto _ : state)
    {
        const int port = ZynTest::FreePort();
        RunTimed(
            state, [&](std::ostream&) { return PrepareAgentPort(port); },
            [&](std::ostream& report) {
                const auto start = Clock::now();
                const Result installed =
                    RunDetached({kSingle, "-silent=Yes", "-install=Yes"}, kSystemEnvironment);
                const auto end = Clock::now();
                if (installed.status != 0)
                    return 1;
                ReportSeconds(report, Seconds(start, end));
                return 0;
            });
    }
}
BENCHMARK(BM_SilentInstall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(!Brief());

void BM_TarAndCopy(benchmark::State& state)
{
    for (auto _ : state)
    {
        RunTimed(state, nullptr, [&](std::ostream& report) {
            const auto start = Clock::now();
            const int untarred =
                ZynTest::RunProgram({"mkdir", "-p", "/var/tmp/unpack"}).exitStatus +
                ZynTest::RunProgram({"tar", "-xzf", kArchive, "-C", "/var/tmp/unpack"}).exitStatus;
            const int copied =
                ZynTest::RunProgram({"cp", "-a", "/var/tmp/unpack/" + kBundleName, "/opt/"})
                    .exitStatus;
            const auto end = Clock::now();
            if (untarred != 0 || copied != 0)
                return 1;
            ReportSeconds(report, Seconds(start, end));
            return 0;
        });
    }
}
BENCHMARK(BM_TarAndCopy)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(!Brief());

// Watches the port every 5 ms from its start, by the kernel's socket tables
// (a connection per poll would count against the agent's limits for
// unauthenticated peers); Downtime() is the time from the first poll that
// finds no listener to the next that finds one again.
class PortPoller
{
public:
    explicit PortPoller(int port)
        : m_port(port)
        , m_thread([this] { Run(); })
    {
    }
    ~PortPoller()
    {
        m_stop = true;
        m_thread.join();
    }
    // Waits (up to the limit) until the port went down and came back.
    bool WaitForReturn(std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!m_back && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return m_back;
    }
    double Downtime() const { return Seconds(m_down, m_up); }

private:
    bool Listens() const
    {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", m_port);
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line))
            {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                if (state == "0A" && local.size() > 5 &&
                    local.compare(local.size() - 5, 5, port) == 0)
                    return true;
            }
        }
        return false;
    }
    void Run()
    {
        bool down = false;
        while (!m_stop && !m_back)
        {
            const bool listens = Listens();
            if (!down && !listens)
            {
                down = true;
                m_down = Clock::now();
            }
            else if (down && listens)
            {
                m_up = Clock::now();
                m_back = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const int m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_back{false};
    Clock::time_point m_down;
    Clock::time_point m_up;
    std::thread m_thread;
};

// Whether the process has ended (gone, or a zombie not yet reaped).
bool Ended(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

const ChangedBundle& NextBuild()
{
    static const ChangedBundle* bundle = [] {
        auto* changed = new ChangedBundle(false);
        changed->ChangeLicence();
        changed->Pack();
        return changed;
    }();
    return *bundle;
}

void BM_SelfUpgradeDowntime(benchmark::State& state)
{
    if (!Exists(kAppliance + "/appliance.crt"))
    {
        state.SkipWithError("the package trusts another authority than the stand-in's");
        return;
    }
    const ChangedBundle& next = NextBuild();
    const std::string package = next.Bundle() + "/../tarvik-agent-setup";
    for (auto _ : state)
    {
        const int port = ZynTest::FreePort();
        const std::vector<std::string> peer{ZynTest::PythonProgram(), kStandIn};
        RunTimed(
            state,
            [&](std::ostream& report) {
                if (InstalledWithAgent(report, port) != 0)
                    return 1;
                ZynTest::RunProgram({"cp", "-a", kAppliance, "/run/appliance"});
                std::vector<std::string> pair = peer;
                pair.insert(pair.end(), {"pair", "--port", std::to_string(port), "/run/appliance"});
                const Result paired = RunDetached(pair, kSystemEnvironment);
                if (paired.status != 0)
                    report << "pair: " << paired.status << " " << paired.output;
                return paired.status;
            },
            [&](std::ostream& report) {
                PortPoller poller(port);
                std::vector<std::string> upgrade = peer;
                upgrade.insert(upgrade.end(), {"upgrade", "--port", std::to_string(port),
                                               "/run/appliance", package});
                const Result sent = RunDetached(upgrade, kSystemEnvironment);
                if (sent.status != 0 || !poller.WaitForReturn(std::chrono::seconds(300)))
                {
                    report << "upgrade: " << sent.status << " " << sent.output;
                    return 1;
                }
                ReportSeconds(report, poller.Downtime());
                return 0;
            },
            {TARVIK_SOURCE_DIR});
    }
}
BENCHMARK(BM_SelfUpgradeDowntime)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(!Brief());

void BM_StopCopyStartDowntime(benchmark::State& state)
{
    const ChangedBundle& next = NextBuild();
    for (auto _ : state)
    {
        const int port = ZynTest::FreePort();
        RunTimed(
            state, [&](std::ostream& report) { return InstalledWithAgent(report, port); },
            [&](std::ostream& report) {
                PortPoller poller(port);
                const std::string tollimer = kInstalled + "/Contents/MacOS/Tollimer";
                // The agent's end (a zombie of the machine's first process
                // counts as ended: start-stop-daemon's --retry would wait for
                // its reaping).
                const long pid = AgentPid(1);
                int stopped =
                    ZynTest::RunProgram({"start-stop-daemon", "--stop", "--pidfile", kPidFile})
                        .exitStatus;
                for (int attempt = 0; stopped == 0 && !Ended(pid); ++attempt)
                {
                    if (attempt == 60000)
                        stopped = -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                const int copied =
                    ZynTest::RunProgram({"cp", "-a", next.Bundle() + "/.", kInstalled + "/"})
                        .exitStatus;
                const int started = ZynTest::RunProgram({"start-stop-daemon", "--start",
                                                         "--background", "--make-pidfile",
                                                         "--pidfile", kPidFile, "--exec", tollimer})
                                        .exitStatus;
                if (stopped != 0 || copied != 0 || started != 0 ||
                    !poller.WaitForReturn(std::chrono::seconds(120)))
                {
                    report << "stop " << stopped << ", copy " << copied << ", start " << started;
                    return 1;
                }
                ReportSeconds(report, poller.Downtime());
                return 0;
            });
    }
}
BENCHMARK(BM_StopCopyStartDowntime)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(Repetitions())
    ->ReportAggregatesOnly(!Brief());

// One position of the upgrade sweep per run of the benchmark's argument.
void BM_UpgradeRollbackSweep(benchmark::State& state)
{
    const size_t after = static_cast<size_t>(state.range(0));
    if (!Exists(kBundle + kIniPath) || after >= SectionRules("install").size())
    {
        state.SkipWithError("no such rule");
        return;
    }
    const ChangedBundle bundle(true);
    bundle.Replace(kIniPath, IniWithFailure("install", after));
    bundle.ChangeLicence();
    for (auto _ : state)
    {
        const int port = ZynTest::FreePort();
        OverlayMachine::Options options;
        options.boundPaths = {kPackageDir};
        options.fixedPaths = {"/opt", "/etc/opt", "/etc/qov", "/run/qov", "/var/lib/qov"};
        options.ignoredPaths = {kSetupLog, "/var/lib/qov/database", kPidFile,
                                "/var/log/kvtrace.txt"};
        const auto outcome = OverlayMachine::Run(
            [&](std::ostream& report) {
                if (InstalledWithAgent(report, port) != 0)
                    return 1;
                MarkInstalledAsOlderBuild();
                return 0;
            },
            [&](std::ostream& report) {
                const auto start = Clock::now();
                const Result result = RunDetached({bundle.Gantrel(), "-silent=Yes", "-install=Yes"},
                                                  kSystemEnvironment);
                const auto end = Clock::now();
                const long pid = AgentPid();
                report << "status=" << result.status << " agent=" << (pid != 0 ? Exe(pid) : "")
                       << "\n";
                ReportSeconds(report, Seconds(start, end));
                return 0;
            },
            options);
        const std::string expected =
            "status=175 agent=" + kInstalled + "/Contents/MacOS/Tollimer\n";
        if (!outcome.setupError.empty() || outcome.report.rfind(expected, 0) != 0 ||
            !outcome.changed.empty())
        {
            state.SkipWithError(("the roll-back left the machine changed: " + outcome.report +
                                 Join(outcome.changed))
                                    .c_str());
            return;
        }
        const size_t at = outcome.report.rfind("seconds=");
        state.SetIterationTime(std::stod(outcome.report.substr(at + 8)));
    }
}

// Registered at start-up with one argument per rule of [install].
const bool g_sweepRegistered = [] {
    size_t rules = 1;
    try
    {
        rules = Brief() ? 1 : std::max<size_t>(1, SectionRules("install").size());
    }
    catch (const std::exception&)
    {
        // No package built: the one position reports it.
    }
    benchmark::RegisterBenchmark("BM_UpgradeRollbackSweep", BM_UpgradeRollbackSweep)
        ->DenseRange(0, static_cast<int>(rules) - 1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return true;
}();

// One position of the out-of-room sweep per run of the benchmark's argument.
void BM_OutOfRoomSweep(benchmark::State& state)
{
    const std::vector<RoomPosition> positions = RoomPositions();
    const size_t at = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
        const auto outcome = RunOutOfRoom(positions.at(at), true);
        const size_t seconds = outcome.report.rfind("seconds=");
        if (!outcome.setupError.empty() || outcome.prepareStatus != 0 ||
            outcome.report.rfind(kOutOfRoom, 0) != 0 || seconds != kOutOfRoom.size() ||
            !outcome.changed.empty() || !outcome.leftovers.empty())
        {
            state.SkipWithError(("out of room at " + positions[at].name + ": " +
                                 outcome.setupError + outcome.report + Join(outcome.changed) +
                                 Join(outcome.leftovers))
                                    .c_str());
            return;
        }
        state.SetIterationTime(std::stod(outcome.report.substr(seconds + 8)));
    }
    state.SetLabel(positions[at].name);
}

const bool g_roomSweepRegistered = [] {
    size_t positions = 1;
    try
    {
        positions = Brief() ? 1 : RoomPositions().size();
    }
    catch (const std::exception&)
    {
        // No package built: the one position reports it.
    }
    benchmark::RegisterBenchmark("BM_OutOfRoomSweep", BM_OutOfRoomSweep)
        ->DenseRange(0, static_cast<int>(positions) - 1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return true;
}();

// tools/install from a fresh clone, in the machine: the clone lies below
// /work there (the build cache's base directory, so that the build hits the
// cache) and only in the machine's upper layer.
void BM_ToolsInstallFromAFreshClone(benchmark::State& state)
{
    const std::string clone = "/work/tools-install-fresh-clone";
    const std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                               "LANG=C.UTF-8"};
    for (auto _ : state)
    {
        const int port = ZynTest::FreePort();
        OverlayMachine::Options options;
        const auto outcome = OverlayMachine::Run(
            [&](std::ostream& report) {
                const Result cloned = RunDetached({"/usr/bin/git", "clone", "--quiet",
                                                   "--no-hardlinks", TARVIK_SOURCE_DIR, clone},
                                                  environment);
                report << "$ git clone --no-hardlinks " << TARVIK_SOURCE_DIR << " " << clone << "\n"
                       << cloned.output;
                const Result head = RunDetached(
                    {"/usr/bin/git", "-C", clone, "log", "--oneline", "-1"}, environment);
                report << "HEAD " << head.output;
                if (cloned.status != 0)
                    return 1;
                // The agent's own port, as the tests give it.
                return PrepareAgentPort(port);
            },
            [&](std::ostream& report) {
                const auto start = Clock::now();
                const Result installed =
                    RunDetached({clone + "/tools/install", "--test-authority"}, environment);
                const auto end = Clock::now();
                report << "$ tools/install --test-authority\n"
                       << installed.output << "(status " << installed.status << ")\n";
                const Result status =
                    RunDetached({"/usr/sbin/start-stop-daemon", "--status", "--pidfile", kPidFile},
                                environment);
                report << "$ start-stop-daemon --status --pidfile " << kPidFile << "; echo $?\n"
                       << status.output << status.status << "\n";
                const long pid = AgentPid(1);
                report << "agent: " << (pid != 0 ? Exe(pid) : std::string("not running")) << "\n";
                ReportSeconds(report, Seconds(start, end));
                return installed.status == 0 && status.status == 0 && pid != 0 ? 0 : 1;
            },
            options);
        std::printf("%s\n", outcome.report.c_str());
        const size_t at = outcome.report.rfind("seconds=");
        if (!outcome.setupError.empty() || outcome.prepareStatus != 0 || outcome.bodyStatus != 0 ||
            at == std::string::npos)
        {
            state.SkipWithError(
                ("tools/install from a fresh clone failed: " + outcome.setupError).c_str());
            return;
        }
        state.SetIterationTime(std::stod(outcome.report.substr(at + 8)));
    }
}

const bool g_freshCloneRegistered = [] {
    if (!Brief())
        benchmark::RegisterBenchmark("BM_ToolsInstallFromAFreshClone",
                                     BM_ToolsInstallFromAFreshClone)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    return true;
}();

} // namespace
