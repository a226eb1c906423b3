// Tasks come from per-thread block lists that workers and submitters hand
// each other in batches; a thread's spare blocks are given back when it ends.
// The sanitizer builds take tasks from the heap directly, so tools/test runs
// this program again in the optimised build (CTest label "optimised").

#include <malloc.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskBlockPool.h"
#include "Zyn/Thread/YTaskManager.h"

#include "TaskTestSupport.h"

namespace
{

using Zyn::Thread::YTask;
using Zyn::Thread::YTaskManager;

long long HeapInUse()
{
    return static_cast<long long>(mallinfo2().uordblks);
}

class TaskBlockPoolTest : public TaskTest::TaskLayerTest
{
protected:
    // A manager of its own workers, which end with it, runs a burst of
    // tasks made on a thread of its own, which ends too, and freed on the
    // workers.
    static unsigned long long Burst()
    {
        YTaskManager::Param param;
        param.maxThreadCount = 4;
        YTaskManager manager("burst", param);
        std::atomic<unsigned long long> ran(0);
        std::thread submitter([&manager, &ran]() {
            const YTask::Param taskParam;
            for (int i = 0; i < 5000; ++i)
                manager.Submit(
                    "burst", [&ran]() { ++ran; }, taskParam);
            manager.Flush();
        });
        submitter.join();
        return ran.load();
    }
};

TEST_F(TaskBlockPoolTest, WorkersThatRunTasksAndEndLeaveTheHeapAsTheyFoundIt)
{
    if (!Zyn::Thread::YTaskBlockAllocator<YTask>::IsPooling())
        GTEST_SKIP() << "sanitizer build: the block lists are off (tools/test runs this test "
                        "again in the optimised build)";
    // The first bursts fill what stays for the process (the shared depot of
    // spare batches, which is bounded, and the allocator's arenas).
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(Burst(), 5000u);
    const long long before = HeapInUse();
    const int bursts = 80;
    for (int i = 0; i < bursts; ++i)
        ASSERT_EQ(Burst(), 5000u);
    const long long grown = HeapInUse() - before;
    // Each ended worker would otherwise keep up to two batches of each block
    // size, and each ended submitter what is left of the batches it took,
    // burst after burst: over 80 bursts that is megabytes. The allocator's
    // arenas alone move by up to about a megabyte between two readings,
    // whatever the number of bursts.
    EXPECT_LT(grown, 2ll << 20) << "heap grew by " << grown << " bytes over " << bursts
                                << " bursts";
}

// Blocks made on one thread and freed on others come back to the first as
// whole tasks again: every task of many rounds runs once with its own state.
TEST_F(TaskBlockPoolTest, TasksMadeHereAndFreedOnTheWorkersKeepTheirOwnState)
{
    YTaskManager::Param param;
    param.maxThreadCount = 3;
    YTaskManager manager("rounds", param);
    const YTask::Param taskParam;
    for (int round = 0; round < 20; ++round)
    {
        std::vector<unsigned int> seen(1000, 0);
        std::vector<YTaskManager::TaskPtr> kept;
        for (unsigned int i = 0; i < seen.size(); ++i)
        {
            YTaskManager::TaskPtr task = manager.Submit(
                "round", [&seen, i]() { ++seen[i]; }, taskParam);
            // Every tenth task is held past its run: its block must not be
            // handed out again meanwhile.
            if (i % 10 == 0)
                kept.push_back(task);
        }
        manager.Flush();
        for (unsigned int i = 0; i < seen.size(); ++i)
            ASSERT_EQ(seen[i], 1u) << "task " << i << " of round " << round;
        for (const YTaskManager::TaskPtr& task : kept)
        {
            EXPECT_TRUE(task->HasCompletedSuccessfully());
            EXPECT_EQ(task->GetDescription(), "round");
        }
    }
}

} // namespace
