// Task-layer figures: empty tasks per second on 1 and 5 workers, the latency
// from submission to the start of a task, and one service pass over 10,000
// deferred tasks.

#include <vector>

#include <benchmark/benchmark.h>

#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"

namespace
{

using Zyn::Thread::YTask;
using Zyn::Thread::YTaskManager;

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
BENCHMARK(BM_EmptyTasks)->Arg(1)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SubmitToStart(benchmark::State& state)
{
    EnsureTaskLayer();
    YTaskManager manager("latency", Workers(1));
    const YTask::Param param;
    // Warm: a worker exists and waits.
    manager
        .Submit(
            "warm", []() {}, param)
        ->Join(Zyn::Time::YDuration::Zero());
    for (auto _ : state)
    {
        YTaskManager::TaskPtr task = manager.Submit(
            "probe", []() {}, param);
        task->Join(Zyn::Time::YDuration::Zero());
        const Zyn::Time::YDuration latency = task->GetServiceTime() - task->GetSubmitTime();
        state.SetIterationTime(static_cast<double>(latency.AsNanoseconds()) / 1e9);
    }
}
BENCHMARK(BM_SubmitToStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
