#include <atomic>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YTimer.h"
#include "TaskTestSupport.h"

using Zyn::Thread::YTask;
using Zyn::Thread::YTaskManager;
using Zyn::Time::YDuration;
using namespace TaskTest;

namespace
{

// The master retires idle workers after 1 s instead of 10 s.
class MasterTaskManagerTest : public TaskLayerTest
{
protected:
    YTaskManager::Param MasterParam() override
    {
        YTaskManager::Param param = Zyn::Thread::GetMasterTaskManagerParam();
        param.threadTimeout = Ms(1000);
        return param;
    }
    YTaskManager& Master() { return *Zyn::Thread::GetGlobalTaskManager(); }
};

TEST_F(MasterTaskManagerTest, LentWorkerGoesBackWhenIdleAndIsRetiredLater)
{
    // Give the master one idle worker.
    YTask::Submit(
        "warm up", []() {}, YTask::Param())
        ->Join(YDuration::Zero());
    ASSERT_TRUE(WaitFor([&]() { return Master().GetIdleThreadCount() == 1; }));
    const unsigned long long threadsBefore = Zyn::Stats::Get(Zyn::Stats::thread_count).Get();

    YTaskManager manager("borrower", YTaskManager::Param()); // threadTimeout 0
    std::atomic<unsigned long long> workerId{0};
    YTask::Param param;
    manager
        .Submit(
            "borrowed", [&]() { workerId = Zyn::Thread::GetThreadId(); }, param)
        ->Join(YDuration::Zero());
    // The worker was lent, not created.
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::thread_count).Get(), threadsBefore);

    // Idle in the borrower with a zero time-out: straight back to the master.
    EXPECT_TRUE(
        WaitFor([&]() { return manager.GetThreadCount() == 0 && Master().GetThreadCount() == 1; }));
    EXPECT_EQ(Master().GetIdleThreadCount(), 1u);

    // Idle in the master for its time-out: retired.
    EXPECT_TRUE(WaitFor([&]() { return Master().GetThreadCount() == 0; }, 5000));
}

// A worker lent for each task and given back between them (a borrower with
// the default zero idle time-out) is woken by the submission itself, at every
// stage of its way back to the master: with the item time-out at a minute, a
// missed wake-up leaves the task waiting for the service pass and fails the
// join.
TEST_F(MasterTaskManagerTest, WorkerLentForEachTaskIsWokenByTheSubmission)
{
    YTaskManager::Param param;
    param.maxThreadCount = 1;
    param.itemTimeout = YDuration(Zyn::Time::PRECISION_MINUTE, 1);
    YTaskManager manager("lent each time", param);
    std::atomic<int> ran{0};
    for (int round = 0; round < 300; ++round)
    {
        // No rest, a short one, and one long enough for the worker to be back
        // asleep in the master.
        const int restUs = round % 3 == 0 ? 0 : round % 3 == 1 ? 50 : 3000;
        if (restUs != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(restUs));
        const boost::shared_ptr<YTask> task = manager.Submit(
            "lent", [&ran]() { ++ran; }, YTask::Param());
        ASSERT_TRUE(task->Join(YDuration(Zyn::Time::PRECISION_SECOND, 20)))
            << "round " << round << " after a rest of " << restUs << " us";
    }
    EXPECT_EQ(ran.load(), 300);
}

TEST_F(MasterTaskManagerTest, SeveralManagersShareTheMasterWithoutBlockingEachOther)
{
    std::vector<std::unique_ptr<YTaskManager>> managers;
    for (int i = 0; i < 4; ++i)
        managers.emplace_back(new YTaskManager("job " + std::to_string(i), YTaskManager::Param()));
    std::atomic<int> done{0};
    // Each job waits for a task on its own manager: the waits happen on
    // dedicated managers, never on a worker of the same pool.
    std::vector<YTaskManager::TaskPtr> jobs;
    for (int i = 0; i < 4; ++i)
    {
        YTaskManager* own = managers[i].get();
        jobs.push_back(YTask::Submit(
            "job",
            [own, &done]() {
                YTask::Param param;
                param.taskManager = own;
                YTask::Submit(
                    "step", [&done]() { ++done; }, param)
                    ->Join(YDuration::Zero());
            },
            YTask::Param()));
    }
    for (const YTaskManager::TaskPtr& job : jobs)
        EXPECT_TRUE(job->Join(YDuration::Zero()));
    EXPECT_EQ(done.load(), 4);
    managers.clear();
}

TEST(TaskLayerCycles, RepeatedInitialisationWithLiveTimersNeitherHangsNorLeaks)
{
    const unsigned long long tasksBefore = Zyn::Stats::Get(Zyn::Stats::task_current).Get();
    std::atomic<int> runs{0};
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        Zyn::Thread::InitializeTaskLayer();
        auto early = std::make_unique<Zyn::Thread::YTimer>(
            "early", [&]() { ++runs; }, Ms(1), false, nullptr);
        auto late = std::make_unique<Zyn::Thread::YTimer>(
            "late",
            [&]() {
                ++runs;
                SleepMs(2);
            },
            Ms(2), false, nullptr);
        early->Start();
        late->Start();
        SleepMs(5);
        early.reset(); // one timer goes before the layer, one after it
        Zyn::Thread::DeinitializeTaskLayer();
        late.reset();
        ASSERT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
    }
    EXPECT_GT(runs.load(), 0);
    EXPECT_TRUE(
        WaitFor([&]() { return Zyn::Stats::Get(Zyn::Stats::task_current).Get() == tasksBefore; }));
    EXPECT_TRUE(WaitFor([&]() { return Zyn::Stats::Get(Zyn::Stats::thread_current).Get() == 0; }));
}

} // namespace
