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

TEST_F(MasterTaskManagerTest, LentWorkerIsKeptAMomentThenGoesBackAndIsRetiredLater)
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
    // Taken by the task as its last step: its worker falls idle after it, so
    // the keep counts from later. (A time taken after the join may come after
    // the worker fell idle, when the joining thread wakes late.)
    Zyn::Time::YPrecise ended;
    manager
        .Submit(
            "borrowed",
            [&]() {
                workerId = Zyn::Thread::GetThreadId();
                ended = Zyn::Time::YPrecise::Now();
            },
            param)
        ->Join(YDuration::Zero());
    // The worker was lent, not created.
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::thread_count).Get(), threadsBefore);

    // Idle in the borrower with a zero time-out: kept a moment, then back to
    // the master (only the lower bound holds on a loaded machine).
    EXPECT_TRUE(
        WaitFor([&]() { return manager.GetThreadCount() == 0 && Master().GetThreadCount() == 1; }));
    EXPECT_GE(MsSince(ended), YTaskManager::MIN_IDLE_KEEP_MS);
    EXPECT_EQ(Master().GetIdleThreadCount(), 1u);

    // Idle in the master for its time-out: retired.
    EXPECT_TRUE(WaitFor([&]() { return Master().GetThreadCount() == 0; }, 5000));
}

// A borrower with the default zero idle time-out whose caller rests a little
// between tasks keeps the worker it was lent and runs every task on it: no
// round trip of the worker through the master between two tasks, and no
// thread made. A round whose rest the machine stretched past the keep proves
// nothing and is left out of the checks.
TEST_F(MasterTaskManagerTest, WorkerKeptByTheBorrowerRunsItsNextTasks)
{
    YTask::Submit(
        "warm up", []() {}, YTask::Param())
        ->Join(YDuration::Zero());
    ASSERT_TRUE(WaitFor([&]() { return Master().GetIdleThreadCount() == 1; }));
    const unsigned long long threadsBefore = Zyn::Stats::Get(Zyn::Stats::thread_count).Get();

    YTaskManager manager("borrower", YTaskManager::Param());
    std::atomic<unsigned long long> firstWorker{0};
    manager
        .Submit(
            "first", [&]() { firstWorker = Zyn::Thread::GetThreadId(); }, YTask::Param())
        ->Join(YDuration::Zero());
    int checked = 0;
    for (int round = 0; round < 20; ++round)
    {
        const Zyn::Time::YPrecise ended = Zyn::Time::YPrecise::Now();
        SleepMs(round % 2 == 0 ? 2 : 10);
        const unsigned int borrowerThreads = manager.GetThreadCount();
        const unsigned int masterThreads = Master().GetThreadCount();
        std::atomic<unsigned long long> worker{0};
        manager
            .Submit(
                "next", [&]() { worker = Zyn::Thread::GetThreadId(); }, YTask::Param())
            ->Join(YDuration::Zero());
        // Measured once the counts were read: a short gap is a true one.
        if (MsSince(ended) >= YTaskManager::MIN_IDLE_KEEP_MS)
            continue;
        ++checked;
        EXPECT_EQ(borrowerThreads, 1u) << "round " << round;
        EXPECT_EQ(masterThreads, 0u) << "round " << round;
        EXPECT_EQ(worker.load(), firstWorker.load()) << "round " << round;
    }
    EXPECT_GE(checked, 5) << "the machine stretched too many rests to tell";
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::thread_count).Get(), threadsBefore);
}

// A borrower that ends while its lent worker idles hands the worker back to
// the master instead of ending it: the next borrower gets the same thread.
TEST_F(MasterTaskManagerTest, ABorrowerThatEndsHandsItsIdleWorkerBack)
{
    YTask::Submit(
        "warm up", []() {}, YTask::Param())
        ->Join(YDuration::Zero());
    ASSERT_TRUE(WaitFor([&]() { return Master().GetIdleThreadCount() == 1; }));
    const unsigned long long threadsBefore = Zyn::Stats::Get(Zyn::Stats::thread_count).Get();

    std::atomic<unsigned long long> firstWorker{0};
    {
        // Idle workers stay with it until it ends.
        YTaskManager::Param keeping;
        keeping.threadTimeout = YDuration(Zyn::Time::PRECISION_MINUTE, 1);
        YTaskManager first("first borrower", keeping);
        first
            .Submit(
                "lent", [&]() { firstWorker = Zyn::Thread::GetThreadId(); }, YTask::Param())
            ->Join(YDuration::Zero());
        ASSERT_TRUE(WaitFor([&]() { return first.GetIdleThreadCount() == 1; }));
    }
    EXPECT_EQ(Master().GetThreadCount(), 1u);
    EXPECT_EQ(Master().GetIdleThreadCount(), 1u);

    YTaskManager second("second borrower", YTaskManager::Param());
    std::atomic<unsigned long long> secondWorker{0};
    second
        .Submit(
            "lent again", [&]() { secondWorker = Zyn::Thread::GetThreadId(); }, YTask::Param())
        ->Join(YDuration::Zero());
    EXPECT_EQ(secondWorker.load(), firstWorker.load());
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::thread_count).Get(), threadsBefore);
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
        // No rest, short ones that find the worker kept by the borrower, and
        // now and then one long enough for the worker to be back asleep in
        // the master.
        const int restUs = round % 25 == 24 ? (YTaskManager::MIN_IDLE_KEEP_MS + 20) * 1000
                           : round % 3 == 0 ? 0
                           : round % 3 == 1 ? 50
                                            : 3000;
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
