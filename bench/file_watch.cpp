// Change notification: the time to set up watching a tree of 10,000
// directories, and the delivery latency of changes made at 1,000 a second
// (median, 99th percentile and worst, as counters in milliseconds), beside
// inotifywait -m -r from inotify-tools on the same tree in the same run. The
// notifier gathers the changes of one second into one batch by design;
// inotifywait prints every event at once. ZYN_BENCH_BRIEF shrinks the tree
// and the run for the test suite.

#include "Zyn/File/YFileChangeNotifier.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

bool Brief()
{
    // Read once and kept, so the tree size and the number of changes agree for the whole run.
    static const bool s_brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return s_brief;
}

unsigned int Fanout()
{
    return Brief() ? 10 : 100;
}

// fanout directories of fanout directories each (10,000; brief: 100).
const std::string& TreeRoot()
{
    static std::unique_ptr<ZynTest::TempDir> s_tree;
    // Built on the first call and shared by all benchmarks here, so both watchers see the same
    // tree.
    static const std::string s_root = [] {
        s_tree.reset(new ZynTest::TempDir());
        for (unsigned int a = 0; a < Fanout(); ++a)
        {
            const std::string top = *s_tree / ("d" + std::to_string(a));
            ::mkdir(top.c_str(), 0755);
            for (unsigned int b = 0; b < Fanout(); ++b)
                ::mkdir((top + "/e" + std::to_string(b)).c_str(), 0755);
        }
        return s_tree->Path();
    }();
    return s_root;
}

// inotifywait -m -r on a tree with its standard error (where it reports that
// the watches are set up) and its standard output (one line per event) read
// through pipes; ended with SIGTERM.
class Inotifywait
{
public:
    // Takes the arguments by value because the program name and its fixed options are put in
    // front: {root} becomes inotifywait -m -r root.
    explicit Inotifywait(std::vector<std::string> args)
    {
        int err[2], out[2];
        // O_CLOEXEC closes the original pipe ends in the child; the copies that dup2 places on
        // descriptors 1 and 2 do not inherit the flag and stay open.
        if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        args.insert(args.begin(), {"inotifywait", "-m", "-r"});
        std::vector<char*> argv = ZynTest::Detail::ArgumentPointers(args);
        if (posix_spawnp(&m_pid, "inotifywait", &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start inotifywait");
        // The parent then closes its write ends. A read reports the end only when no writer is
        // left, so ReadLine would otherwise block even after Stop.
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        ::close(out[1]);
        m_err = err[0];
        m_out = out[0];
    }
    ~Inotifywait()
    {
        Stop();
        ::close(m_err);
        ::close(m_out);
    }
    Inotifywait(const Inotifywait&) = delete;
    Inotifywait& operator=(const Inotifywait&) = delete;
    // Ends the program; its output then reaches its end.
    void Stop()
    {
        // Makes a second call harmless, as when the destructor follows an explicit Stop. Without
        // this test kill(0, ...) would signal this process's whole group.
        if (m_pid == 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Cleared once waitpid has reaped the child, because the system may then reuse the number.
        m_pid = 0;
    }
    // Returns once the watches are set up.
    void WaitEstablished()
    {
        std::string text;
        char buffer[256];
        // The text is gathered across reads, since the message can arrive split between two of
        // them. If standard error ends first, the exception carries what the program said.
        while (text.find("Watches established.") == std::string::npos)
        {
            const ssize_t n = ::read(m_err, buffer, sizeof buffer);
            if (n <= 0)
                throw std::runtime_error("inotifywait ended: " + text);
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Reads the next line of events; false at the end.
    bool ReadLine(std::string& line)
    {
        line.clear();
        for (;;)
        {
            // Bytes after the first newline stay in m_pending for the next call: "a/\nb/" returns
            // "a/" and keeps "b/". The pipe is read only when no full line is held, and a last
            // piece without a newline is not returned.
            const std::string::size_type end = m_pending.find('\n');
            if (end != std::string::npos)
            {
                line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return true;
            }
            char buffer[4096];
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    // 0 means there is no child to end.
    pid_t m_pid = 0;
    int m_err = -1;
    int m_out = -1;
    std::string m_pending;
};

void BM_NotifierWatchSetup(benchmark::State& state)
{
    const Zyn::File::YPath root{Zyn::YString(TreeRoot())};
    for (auto _ : state)
    {
        std::unique_ptr<Zyn::File::YFileChangeNotifier> notifier(
            new Zyn::File::YFileChangeNotifier());
        notifier->WatchPath(
            root, [](const Zyn::File::YPath&, bool, bool, unsigned long long) {}, 0);
        // Tearing down the watches is kept out of the time, which covers construction and
        // WatchPath.
        state.PauseTiming();
        notifier.reset();
        state.ResumeTiming();
    }
    // Both levels plus the root: (100 + 1) * 100 + 1 = 10,101, or 111 in the brief run.
    state.counters["directories"] = (Fanout() + 1) * Fanout() + 1;
}
BENCHMARK(BM_NotifierWatchSetup)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_InotifywaitWatchSetup(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::unique_ptr<Inotifywait> watcher(new Inotifywait({TreeRoot()}));
        // The time thus runs from starting the process to its message that the watches are set up.
        watcher->WaitEstablished();
        state.PauseTiming();
        watcher.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InotifywaitWatchSetup)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The change times not yet reported, per directory, and the latencies of
// those reported.
class LatencyBook
{
public:
    // Must be called before the change itself is made, so that a quick report already finds the
    // time to match.
    void Changed(const std::string& directory, Clock::time_point when)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending[directory].push_back(when);
    }
    // Turns pending change times of a directory into latencies, oldest first. With changes at 0
    // and 10 ms and a report at 1000 ms, oneOnly false records 1000 and 990; true records 1000 and
    // leaves the other for the next report. A directory with nothing pending adds nothing.
    void Reported(const std::string& directory, Clock::time_point when, bool oneOnly)
    {
        // The lock is needed because reports can come from another thread, such as the inotifywait
        // reader, while MakeChanges is still adding times.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Clock::time_point>& pending = m_pending[directory];
        const std::size_t count =
            oneOnly ? std::min<std::size_t>(1, pending.size()) : pending.size();
        for (std::size_t i = 0; i < count; ++i)
            m_latencies.push_back(
                std::chrono::duration<double, std::milli>(when - pending[i]).count());
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(count));
    }
    std::size_t Reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latencies.size();
    }
    void Publish(benchmark::State& state)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::sort(m_latencies.begin(), m_latencies.end());
        // Without any report there is nothing to index, so no counters are set.
        if (m_latencies.empty())
            return;
        state.counters["median_ms"] = m_latencies[m_latencies.size() / 2];
        // Multiplying before dividing keeps the integer result useful and below the size: 3000
        // latencies give index 2970, 200 give 198.
        state.counters["p99_ms"] = m_latencies[m_latencies.size() * 99 / 100];
        state.counters["worst_ms"] = m_latencies.back();
        state.counters["reported"] = static_cast<double>(m_latencies.size());
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<Clock::time_point>> m_pending;
    std::vector<double> m_latencies;
};

// Rewrites one file in a different directory every millisecond.
std::size_t MakeChanges(const std::string& root, LatencyBook& book)
{
    const std::size_t changes = Brief() ? 200 : 3000;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < changes; ++i)
    {
        // Sleeping until a time counted from the start, not for a fixed span, keeps a slow write
        // from delaying all later changes.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
        // The first level changes fastest: with a fanout of 100, change 123 goes to d23/e1. A
        // directory recurs only after fanout squared changes, so the 3000 of a full run hit
        // different ones, while the brief run's 200 visit each of 100 twice.
        const std::string directory = root + "/d" + std::to_string(i % Fanout()) + "/e" +
                                      std::to_string((i / Fanout()) % Fanout());
        book.Changed(directory, Clock::now());
        const int fd =
            ::open((directory + "/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        (void)!::write(fd, "x", 1);
        ::close(fd);
    }
    return changes;
}

void WaitForReports(LatencyBook& book, std::size_t changes)
{
    // The limit starts after the last change and keeps a lost report from hanging the run. The 10
    // ms polling does not affect the latencies, which are taken as reports arrive.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (book.Reports() < changes && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BM_NotifierDeliveryLatency(benchmark::State& state)
{
    const std::string root = TreeRoot();
    for (auto _ : state)
    {
        // Declared before the notifier so that it is destroyed after it; the callback holds a
        // reference to the book.
        LatencyBook book;
        Zyn::File::YFileChangeNotifier notifier;
        notifier.WatchPath(
            Zyn::File::YPath(Zyn::YString(root)),
            [&book](const Zyn::File::YPath& path, bool, bool, unsigned long long) {
                // The path must equal the string MakeChanges used as key, or no pending time is
                // found. False, because one batched report stands for all changes so far in that
                // directory.
                book.Reported(path.AsUnixPath(), Clock::now(), false);
            },
            0);
        WaitForReports(book, MakeChanges(root, book));
        book.Publish(state);
    }
}
// The results are the counters of this single pass; its duration mainly reflects the pacing of the
// changes.
BENCHMARK(BM_NotifierDeliveryLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_InotifywaitDeliveryLatency(benchmark::State& state)
{
    const std::string root = TreeRoot();
    for (auto _ : state)
    {
        LatencyBook book;
        // Listening for close_write alone gives one line per rewrite, which matches the oneOnly
        // report below; %w prints the watched directory.
        Inotifywait watcher({"-e", "close_write", "--format", "%w", root});
        // Changes made before the watches exist would never be reported.
        watcher.WaitEstablished();
        std::thread reader([&] {
            std::string line;
            while (watcher.ReadLine(line))
            {
                // inotifywait ends the directory with a slash, while the keys in the book have
                // none.
                if (!line.empty() && line.back() == '/')
                    line.pop_back();
                book.Reported(line, Clock::now(), true);
            }
        });
        WaitForReports(book, MakeChanges(root, book));
        book.Publish(state);
        // Stop comes before join: the reader leaves its loop only when the output ends, so joining
        // first would wait forever. The join in turn must precede the destruction of watcher and
        // book, which the thread uses by reference.
        watcher.Stop();
        reader.join();
    }
}
BENCHMARK(BM_InotifywaitDeliveryLatency)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
