// Task-layer figures beside a plain std::thread pool of the same size (one
// mutex, one condition variable, a deque): empty tasks per second on 1 and 5
// workers (five runs each); the latency from just before the submission to
// the first line of the body with every worker idle, after the pool rested
// 0, 1, 2 or 10 ms, as median and 99th percentile (with the median time the
// submitting call itself took, submit_us, for both: the task manager wakes
// its worker as the call's last step, after making and filing the task
// object, so the worker starts after the call returns; the plain pool's
// notify_one hands the processor to its worker inside the call, so there the
// start comes first); the same for one worker of a manager with its default
// idle time-out after 2 and 10 ms rests, with the machine idle and beside a
// busy neighbour; and one service pass over 10,000 deferred tasks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"

namespace
{

using Zyn::Thread::YTask;
using Zyn::Thread::YTaskManager;
using Clock = std::chrono::steady_clock;

struct TaskLayer
{
    TaskLayer() { Zyn::Thread::InitializeTaskLayer(); }
    ~TaskLayer() { Zyn::Thread::DeinitializeTaskLayer(); }
};

void EnsureTaskLayer()
{
    static TaskLayer layer;
}

YTaskManager::Param Workers(unsigned int count)
{
    YTaskManager::Param param;
    param.maxThreadCount = count;
    param.strictThreadMaximum = true;
    param.threadTimeout = Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 60);
    return param;
}

// The reference: what a user would write instead of a task manager.
class StdPool
{
public:
    explicit StdPool(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i)
            m_threads.emplace_back([this]() { Work(); });
    }
    ~StdPool()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }

    void Submit(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
            ++m_pending;
        }
        m_wake.notify_one();
    }
    void Flush()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this]() { return m_pending == 0; });
    }
    unsigned int GetIdleCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_idle;
    }
    unsigned int GetThreadCount() const { return static_cast<unsigned int>(m_threads.size()); }

private:
    void Work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            ++m_idle;
            m_wake.wait(lock, [this]() { return m_stop || !m_jobs.empty(); });
            --m_idle;
            if (m_jobs.empty())
                return;
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
            if (--m_pending == 0)
                m_done.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_jobs;
    unsigned long long m_pending = 0;
    unsigned int m_idle = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// Median and 99th percentile of the samples, in microseconds.
void ReportLatency(benchmark::State& state, std::vector<double>& samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double quantile) {
        const size_t index =
            static_cast<size_t>(quantile * static_cast<double>(samples.size() - 1));
        return samples[index];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}

double MicrosecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

void BM_EmptyTasks(benchmark::State& state)
{
    EnsureTaskLayer();
    YTaskManager manager("bench", Workers(static_cast<unsigned int>(state.range(0))));
    const int batch = 1000;
    const YTask::Param param;
    for (auto _ : state)
    {
        for (int i = 0; i < batch; ++i)
            manager.Submit(
                "empty", []() {}, param);
        manager.Flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EmptyTasks)
    ->Arg(1)
    ->Arg(5)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_EmptyTasksStdPool(benchmark::State& state)
{
    StdPool pool(static_cast<unsigned int>(state.range(0)));
    const int batch = 1000;
    for (auto _ : state)
    {
        for (int i = 0; i < batch; ++i)
            pool.Submit([]() {});
        pool.Flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EmptyTasksStdPool)
    ->Arg(1)
    ->Arg(5)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Submit-to-start with every worker of the pool idle: the clock is read just
// before the submission and on the first line of the body. The second
// argument is how long (in microseconds) the pool rests before each
// submission: 0 submits at once, as a busy caller does; 1, 2 and 10 ms let
// idle workers fall asleep first, as between the requests of a quiet agent,
// so that the wake-up is measured too.
void BM_SubmitToStart(benchmark::State& state)
{
    EnsureTaskLayer();
    const unsigned int workers = static_cast<unsigned int>(state.range(0));
    const std::chrono::microseconds rest(state.range(1));
    YTaskManager manager("latency", Workers(workers));
    const YTask::Param param;
    // Bring up every worker: tasks that hold their worker until all have one.
    std::atomic<unsigned int> started(0);
    for (unsigned int i = 0; i < workers; ++i)
        manager.Submit(
            "warm",
            [&started, workers]() {
                ++started;
                while (started.load() < workers)
                    std::this_thread::yield();
            },
            param);
    manager.Flush();

    std::vector<double> samples;
    samples.reserve(100000);
    std::vector<double> submits;
    for (auto _ : state)
    {
        while (manager.GetIdleThreadCount() < workers)
            std::this_thread::yield();
        if (rest.count() != 0)
            std::this_thread::sleep_for(rest);
        Clock::time_point begun;
        const Clock::time_point before = Clock::now();
        YTaskManager::TaskPtr task = manager.Submit(
            "probe", [&begun]() { begun = Clock::now(); }, param);
        const Clock::time_point returned = Clock::now();
        task->Join(Zyn::Time::YDuration::Zero());
        samples.push_back(MicrosecondsBetween(before, begun));
        submits.push_back(MicrosecondsBetween(before, returned));
    }
    ReportLatency(state, samples);
    std::sort(submits.begin(), submits.end());
    state.counters["submit_us"] = submits[submits.size() / 2];
}
void BM_SubmitToStartStdPool(benchmark::State& state)
{
    const unsigned int workers = static_cast<unsigned int>(state.range(0));
    const std::chrono::microseconds rest(state.range(1));
    StdPool pool(workers);
    std::vector<double> samples;
    samples.reserve(100000);
    std::vector<double> submits;
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    for (auto _ : state)
    {
        while (pool.GetIdleCount() < workers)
            std::this_thread::yield();
        if (rest.count() != 0)
            std::this_thread::sleep_for(rest);
        Clock::time_point begun;
        bool done = false;
        const Clock::time_point before = Clock::now();
        pool.Submit([&]() {
            begun = Clock::now();
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCondition.notify_one();
        });
        const Clock::time_point returned = Clock::now();
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            doneCondition.wait(lock, [&done]() { return done; });
        }
        samples.push_back(MicrosecondsBetween(before, begun));
        submits.push_back(MicrosecondsBetween(before, returned));
    }
    ReportLatency(state, samples);
    std::sort(submits.begin(), submits.end());
    state.counters["submit_us"] = submits[submits.size() / 2];
}
// The rows of both: 1 and 5 workers after each rest. A rest row runs a fixed
// number of rounds (about two seconds of rests), enough for a 99th
// percentile; the test suite's brief run takes a few.
bool RegisterSubmitToStart()
{
    const bool brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    const struct
    {
        const char* name;
        void (*function)(benchmark::State&);
    } kinds[] = {{"BM_SubmitToStart", &BM_SubmitToStart},
                 {"BM_SubmitToStartStdPool", &BM_SubmitToStartStdPool}};
    for (const auto& kind : kinds)
        for (const long long workers : {1, 5})
            for (const long long rest : {0, 1000, 2000, 10000})
            {
                benchmark::internal::Benchmark* row =
                    benchmark::RegisterBenchmark(kind.name, kind.function)
                        ->Args({workers, rest})
                        ->UseRealTime()
                        ->Unit(benchmark::kMicrosecond);
                if (rest != 0)
                    row->Iterations(brief ? 3 : std::max(200ll, 2000000 / rest));
            }
    return true;
}
const bool s_submitToStartRows = RegisterSubmitToStart();

// One worker woken after a rest, as a quiet agent's next request wakes it:
// a manager made with nothing but its worker count set to one (so it keeps
// its other defaults, the idle time-out among them), one empty task
// submitted after each 2 or 10 ms rest, the start read inside the task,
// beside the plain pool with one thread. The third argument 1 runs the rows
// beside a busy neighbour: one spinning thread per processor, at the same
// priority, for as long as the row runs.
class BusyNeighbour
{
public:
    explicit BusyNeighbour(bool busy)
    {
        if (!busy)
            return;
        const unsigned int count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned int i = 0; i < count; ++i)
            m_threads.emplace_back([this]() {
                unsigned long long spins = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    ++spins;
                m_spins.fetch_add(spins);
            });
    }
    ~BusyNeighbour()
    {
        m_stop.store(true);
        for (std::thread& thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long long> m_spins{0};
    std::vector<std::thread> m_threads;
};

// The median time the submitting call took, as submit_us.
void ReportSubmit(benchmark::State& state, std::vector<double>& submits)
{
    if (submits.empty())
        return;
    std::sort(submits.begin(), submits.end());
    state.counters["submit_us"] = submits[submits.size() / 2];
}

void BM_OneWorkerAfterRest(benchmark::State& state)
{
    EnsureTaskLayer();
    const std::chrono::microseconds rest(state.range(0));
    YTaskManager::Param param;
    param.maxThreadCount = 1;
    YTaskManager manager("one", param);
    const YTask::Param taskParam;
    manager
        .Submit(
            "warm", []() {}, taskParam)
        ->Join(Zyn::Time::YDuration::Zero());
    BusyNeighbour neighbour(state.range(1) != 0);
    std::vector<double> samples;
    std::vector<double> submits;
    for (auto _ : state)
    {
        std::this_thread::sleep_for(rest);
        Clock::time_point begun;
        const Clock::time_point before = Clock::now();
        YTaskManager::TaskPtr task = manager.Submit(
            "probe", [&begun]() { begun = Clock::now(); }, taskParam);
        const Clock::time_point returned = Clock::now();
        task->Join(Zyn::Time::YDuration::Zero());
        samples.push_back(MicrosecondsBetween(before, begun));
        submits.push_back(MicrosecondsBetween(before, returned));
    }
    ReportLatency(state, samples);
    ReportSubmit(state, submits);
}

void BM_OneWorkerAfterRestStdPool(benchmark::State& state)
{
    const std::chrono::microseconds rest(state.range(0));
    StdPool pool(1);
    BusyNeighbour neighbour(state.range(1) != 0);
    std::vector<double> samples;
    std::vector<double> submits;
    for (auto _ : state)
    {
        std::this_thread::sleep_for(rest);
        Clock::time_point begun;
        const Clock::time_point before = Clock::now();
        pool.Submit([&begun]() { begun = Clock::now(); });
        const Clock::time_point returned = Clock::now();
        pool.Flush();
        samples.push_back(MicrosecondsBetween(before, begun));
        submits.push_back(MicrosecondsBetween(before, returned));
    }
    ReportLatency(state, samples);
    ReportSubmit(state, submits);
}

bool RegisterOneWorkerAfterRest()
{
    const bool brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    const struct
    {
        const char* name;
        void (*function)(benchmark::State&);
    } kinds[] = {{"BM_OneWorkerAfterRest", &BM_OneWorkerAfterRest},
                 {"BM_OneWorkerAfterRestStdPool", &BM_OneWorkerAfterRestStdPool}};
    for (const long long busy : {0, 1})
        for (const long long rest : {2000, 10000})
            for (const auto& kind : kinds)
                benchmark::RegisterBenchmark(kind.name, kind.function)
                    ->Args({rest, busy})
                    ->Iterations(brief ? 3 : std::max(100ll, 1000000 / rest))
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
    return true;
}
const bool s_oneWorkerAfterRestRows = RegisterOneWorkerAfterRest();

// Exposes one service pass.
class ServicedManager : public YTaskManager
{
public:
    ServicedManager()
        : YTaskManager("service", Workers(5))
    {
    }
    void Pass() { ServiceLoop(Zyn::Time::YPrecise::Now()); }
};

void BM_ServicePassWithDeferredTasks(benchmark::State& state)
{
    EnsureTaskLayer();
    ServicedManager manager;
    YTask::Param param;
    param.executeAt =
        Zyn::Time::YPrecise::Now() + Zyn::Time::YDuration(Zyn::Time::PRECISION_HOUR, 1);
    std::vector<YTaskManager::TaskPtr> tasks;
    for (int i = 0; i < state.range(0); ++i)
        tasks.push_back(manager.Submit(
            "deferred", []() {}, param));
    for (auto _ : state)
        manager.Pass();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServicePassWithDeferredTasks)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
