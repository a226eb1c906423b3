// How many workers a stream of short tasks wakes. This is a property of the
// optimised schedule on its own: under a sanitizer every task costs many times
// a wake-up, and beside a full test run the machine's other work decides which
// worker runs next. So this program runs in the optimised build, one test at a
// time (tools/test's second stage), and sanitizer builds skip it.
#include <algorithm>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "TaskTestSupport.h"

using Zyn::Thread::YTask;
using Zyn::Thread::YTaskManager;
using Zyn::Time::YDuration;
using namespace TaskTest;

namespace
{

// A pool of a fixed size whose workers stay and whose service pass moves
// nothing for a minute: only the workers themselves spread the work.
YTaskManager::Param QuietPool(unsigned int maxThreads)
{
    YTaskManager::Param param;
    param.maxThreadCount = maxThreads;
    param.strictThreadMaximum = true;
    param.threadTimeout = YDuration(Zyn::Time::PRECISION_MINUTE, 1);
    param.itemTimeout = YDuration(Zyn::Time::PRECISION_MINUTE, 1);
    return param;
}

// Every worker of the pool exists and has gone to sleep.
void WarmAndIdle(YTaskManager& manager, int workers)
{
    std::atomic<int> entered{0};
    std::atomic<bool> open{false};
    for (int i = 0; i < workers; ++i)
        manager.Submit(
            "warm",
            [&]() {
                ++entered;
                while (!open)
                    SleepMs(1);
            },
            YTask::Param());
    ASSERT_TRUE(WaitFor([&]() { return entered.load() >= workers; }));
    open = true;
    manager.Flush();
    ASSERT_TRUE(WaitFor(
        [&]() { return manager.GetIdleThreadCount() == static_cast<unsigned int>(workers); }));
    SleepMs(20);
}

class TaskManagerScheduleTest : public TaskLayerTest
{
};

// A stream of short tasks is run by the worker woken for it (and at most one
// more), while the others sleep on: waking them would only add threads
// fighting for the manager's mutex. Each batch counts the workers it used.
TEST_F(TaskManagerScheduleTest, StreamOfShortTasksLeavesMostWorkersAsleep)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer build: no task is short next to a wake-up here (tools/test runs "
                    "this test again in the optimised build)";
#endif
    const int workers = 4;
    YTaskManager manager("stream", QuietPool(workers));
    ASSERT_NO_FATAL_FAILURE(WarmAndIdle(manager, workers));

    // Each worker counts its tasks in a slot of its own: the body stays as
    // short as the tasks whose cost this is about.
    std::atomic<int> slots{0};
    std::vector<std::atomic<int>> ran(64);
    const boost::function<void()> body = [&]() {
        thread_local int slot = -1;
        if (slot < 0)
            slot = slots++;
        ++ran[static_cast<size_t>(slot) % ran.size()];
    };
    // The first batch teaches the manager that its tasks are short.
    std::vector<size_t> used;
    for (int batch = 0; batch < 10; ++batch)
    {
        for (std::atomic<int>& count : ran)
            count = 0;
        for (int i = 0; i < 2000; ++i)
            manager.Submit("short", body, YTask::Param());
        manager.Flush();
        if (batch != 0)
            used.push_back(static_cast<size_t>(
                std::count_if(ran.begin(), ran.end(),
                              [](const std::atomic<int>& count) { return count.load() != 0; })));
    }
    // Waking every idle worker puts all four to work in each batch. A machine
    // busy with other work holds workers up now and then, so that a third or
    // fourth is woken in some batches; yet the best batch needs one or two,
    // and half of them at most three.
    std::sort(used.begin(), used.end());
    EXPECT_LE(used.front(), 2u) << "workers used per batch, least first: " << used.front()
                                << " ... " << used.back();
    EXPECT_LE(used[used.size() / 2], 3u)
        << "workers used per batch, least first: " << used.front() << " ... " << used.back();
}

} // namespace
