#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Match/Descriptor.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "TaskTestSupport.h"

using Zyn::Exception::YError;
using Zyn::Thread::YTask;
using Zyn::Thread::YTaskManager;
using Zyn::Time::YDuration;
using Zyn::Time::YPrecise;
using namespace TaskTest;

namespace
{

typedef YTaskManager::TaskPtr TaskPtr;

// A body that blocks until released.
class Gate
{
public:
    void Open() { m_open = true; }
    boost::function<void()> Body()
    {
        return [this]() {
            ++m_entered;
            while (!m_open)
                SleepMs(1);
        };
    }
    bool WaitEntered(int count) const
    {
        return WaitFor([this, count]() { return m_entered.load() >= count; });
    }

private:
    std::atomic<bool> m_open{false};
    std::atomic<int> m_entered{0};
};

YTaskManager::Param Pool(unsigned int maxThreads)
{
    YTaskManager::Param param;
    param.maxThreadCount = maxThreads;
    param.strictThreadMaximum = true;
    return param;
}

// A pool whose workers stay and whose service pass moves nothing for a
// minute: only the workers themselves spread the work.
YTaskManager::Param QuietPool(unsigned int maxThreads)
{
    YTaskManager::Param param = Pool(maxThreads);
    param.threadTimeout = YDuration(Zyn::Time::PRECISION_MINUTE, 1);
    param.itemTimeout = YDuration(Zyn::Time::PRECISION_MINUTE, 1);
    return param;
}

YTask::Param Serial(unsigned long long id, bool runFirst = false)
{
    YTask::Param param;
    param.serializedId = id;
    param.runFirst = runFirst;
    return param;
}

class TaskManagerTest : public TaskLayerTest
{
};

TEST_F(TaskManagerTest, SerializedIdsRunInSubmissionOrderWithoutOverlap)
{
    const unsigned long long counterBefore = Zyn::Stats::Get(Zyn::Stats::task_current).Get();
    const int ids = 5;
    const int tasks = 10000;
    YTaskManager manager("serial", Pool(5));

    std::atomic<bool> running[ids] = {};
    std::atomic<int> overlaps{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> ran{0};
    std::vector<int> next(ids, 0);
    for (int i = 0; i < tasks; ++i)
    {
        const int id = i % ids;
        const int sequence = i / ids;
        manager.Submit(
            "serial task",
            [&, id, sequence]() {
                if (running[id].exchange(true))
                    ++overlaps;
                // Only the running task of this id touches its slot.
                if (next[id] != sequence)
                    ++outOfOrder;
                next[id] = sequence + 1;
                ++ran;
                running[id] = false;
            },
            Serial(id + 1));
    }
    manager.Flush();
    EXPECT_EQ(ran.load(), tasks);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(manager.GetTaskCount(), 0u);
    EXPECT_LE(manager.GetThreadCount(), 5u);
    for (int id = 1; id <= ids; ++id)
        EXPECT_EQ(manager.GetTaskCountBySerializedId(id), 0u);
    EXPECT_TRUE(WaitFor(
        [&]() { return Zyn::Stats::Get(Zyn::Stats::task_current).Get() == counterBefore; }));
}

// Once a flush returns, no worker holds any of the flushed tasks: what their
// bodies captured is gone with them, before the caller goes on.
TEST_F(TaskManagerTest, FlushReturnsOnlyOnceTheWorkersHoldNoFlushedTask)
{
    YTaskManager manager("release", Pool(3));
    for (int round = 0; round < 200; ++round)
    {
        const std::shared_ptr<int> token = std::make_shared<int>(round);
        for (int i = 0; i < 20; ++i)
            manager.Submit(
                "capture", [token]() {}, YTask::Param());
        manager.Flush();
        ASSERT_EQ(token.use_count(), 1) << "round " << round;
    }
}

// A deferred task starts at its time: never before it, and not only at some
// later event (the next item time-out pass, say). How late it may be is
// measured against a reference in the same run: a thread that sleeps until
// the same time and then submits an ordinary task to the same manager, so
// that a loaded machine delays both alike. One of three tries must keep
// within twice the reference's delay and 50 ms; a fault holds back every try.
TEST_F(TaskManagerTest, DeferredTaskStartsAtItsTime)
{
    const auto lateness = [](const YPrecise& at, const YPrecise& due) {
        return static_cast<long long>(at.GetTicks()) - static_cast<long long>(due.GetTicks());
    };
    bool onTime = false;
    for (int attempt = 0; attempt < 3 && !onTime; ++attempt)
    {
        SCOPED_TRACE(attempt);
        std::atomic<unsigned long long> deferredStart{0};
        std::atomic<unsigned long long> referenceStart{0};
        YTask::Param param;
        param.executeAt = YPrecise::Now() + Ms(200);
        auto task = YTask::Submit(
            "deferred", [&]() { deferredStart = YPrecise::Now().GetTicks(); }, param);
        EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager()->GetTaskCount(),
                  0u); // deferred tasks are not counted
        std::thread reference([&]() {
            std::this_thread::sleep_for(
                std::chrono::nanoseconds((param.executeAt - YPrecise::Now()).AsNanoseconds()));
            while (YPrecise::Now() < param.executeAt)
                std::this_thread::yield();
            YTask::Submit(
                "reference", [&]() { referenceStart = YPrecise::Now().GetTicks(); }, YTask::Param())
                ->Join(YDuration::Zero());
        });
        EXPECT_TRUE(task->Join(YDuration::Zero()));
        reference.join();
        ASSERT_GE(task->GetServiceTime(), param.executeAt);
        ASSERT_GE(YPrecise(deferredStart.load()), param.executeAt);
        const long long late = lateness(YPrecise(deferredStart.load()), param.executeAt);
        const long long referenceLate = lateness(YPrecise(referenceStart.load()), param.executeAt);
        onTime = late <= 2 * referenceLate + static_cast<long long>(Ms(50).AsNanoseconds());
        if (!onTime)
            std::cerr << "deferred task " << late / 1000000 << " ms late, reference "
                      << referenceLate / 1000000 << " ms\n";
    }
    EXPECT_TRUE(onTime);
}

TEST_F(TaskManagerTest, TaskAtOrBeforeNowIsNotDeferred)
{
    for (YPrecise at : {YPrecise(1), YPrecise::Now()})
    {
        YTask::Param param;
        param.executeAt = at;
        auto task = YTask::Submit(
            "now", []() {}, param);
        EXPECT_TRUE(task->Join(Ms(2000)));
    }
}

TEST_F(TaskManagerTest, CountsSeeListsOnWorkersAndTasksBySerializedId)
{
    YTaskManager manager("counts", Pool(1));
    Gate gate;
    boost::shared_ptr<int> owner = boost::make_shared<int>(7);
    YTask::Param param = Serial(7);
    param.owner = owner;
    manager.Submit("first", gate.Body(), param);
    ASSERT_TRUE(gate.WaitEntered(1));
    manager.Submit(
        "second", []() {}, param);
    manager.Submit(
        "third", []() {}, param);

    EXPECT_EQ(manager.GetActiveTaskCount(), 1u);
    EXPECT_EQ(manager.GetPendingTaskCount(), 0u);
    EXPECT_EQ(manager.GetTaskCount(), 1u);
    EXPECT_EQ(manager.GetTaskCountBySerializedId(7), 3u);
    EXPECT_EQ(manager.GetActiveTaskCountBySerializedId(7), 1u);
    EXPECT_EQ(manager.GetPendingTaskCount(owner, 7), 2u);
    EXPECT_EQ(manager.GetTaskCount(owner, 7), 3u);
    EXPECT_EQ(manager.GetTaskCount(owner, 0), 0u);
    EXPECT_EQ(manager.GetTaskCount(boost::shared_ptr<void>(), 7), 0u);
    EXPECT_EQ(manager.GetThreadCount(), 1u);
    EXPECT_EQ(manager.GetIdleThreadCount(), 0u);
    gate.Open();
    manager.Flush();
    EXPECT_EQ(manager.GetTaskCountBySerializedId(7), 0u);
}

TEST_F(TaskManagerTest, RunFirstGoesBehindTheExecutingTaskOfItsId)
{
    YTaskManager manager("order", Pool(2));
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](const char* name) {
        return [&, name]() {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
        };
    };
    manager.Submit("a", gate.Body(), Serial(3));
    ASSERT_TRUE(gate.WaitEntered(1));
    manager.Submit("b", record("b"), Serial(3));
    manager.Submit("c", record("c"), Serial(3, true));
    manager.Submit("d", record("d"), Serial(3));
    gate.Open();
    manager.FlushBySerializedId(3);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "d"}));
}

TEST_F(TaskManagerTest, TaskOfAVanishedOwnerIsCompletedWithoutRunning)
{
    YTaskManager manager("owner", Pool(1));
    Gate gate;
    manager.Submit("blocker", gate.Body(), YTask::Param());
    ASSERT_TRUE(gate.WaitEntered(1));
    std::atomic<bool> ran{false};
    std::atomic<bool> callback{false};
    boost::shared_ptr<int> owner = boost::make_shared<int>(1);
    YTask::Param param;
    param.owner = owner;
    param.requireOwner = true;
    TaskPtr task = manager.Submit(
        "owned", [&]() { ran = true; }, [&](const YError&) { callback = true; }, param);
    owner.reset();
    gate.Open();
    EXPECT_TRUE(task->Join(YDuration::Zero()));
    EXPECT_TRUE(task->HasCompleted());
    EXPECT_THROW(task->GetResult<int>(), YError); // returns from the wait, then finds no int
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(callback.load());
}

TEST_F(TaskManagerTest, CancelledQueuedTaskIsCompletedWithoutItsBodyOrCallback)
{
    YTaskManager manager("cancel", Pool(1));
    Gate gate;
    manager.Submit("blocker", gate.Body(), YTask::Param());
    ASSERT_TRUE(gate.WaitEntered(1));
    std::atomic<bool> ran{false};
    std::atomic<bool> callback{false};
    TaskPtr task = manager.Submit(
        "victim", [&]() { ran = true; }, [&](const YError&) { callback = true; }, YTask::Param());
    manager.Cancel(Zyn::Match::Descriptor(Zyn::Match::MATCH_EXACT, "victim", true));
    gate.Open();
    EXPECT_TRUE(task->Join(YDuration::Zero()));
    EXPECT_TRUE(WaitFor([&]() { return task->HasCompleted(); }));
    EXPECT_EQ(task->GetServiceTime(), task->GetCompleteTime());
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(callback.load());
}

TEST_F(TaskManagerTest, FindFirstPrefersPendingTasks)
{
    YTaskManager manager("find", Pool(1));
    Gate gate;
    TaskPtr active = manager.Submit("job", gate.Body(), YTask::Param());
    ASSERT_TRUE(gate.WaitEntered(1));
    TaskPtr pending = manager.Submit(
        "job", []() {}, YTask::Param());
    const Zyn::Match::Descriptor job(Zyn::Match::MATCH_EXACT, "job", true);
    EXPECT_EQ(manager.FindFirst(job), pending);
    EXPECT_TRUE(manager.IsActive(job));
    EXPECT_FALSE(manager.FindFirst(Zyn::Match::Descriptor(Zyn::Match::MATCH_EXACT, "other", true)));
    EXPECT_FALSE(manager.FindFirst(boost::make_shared<int>(1), job));
    gate.Open();
    manager.Flush();
}

TEST_F(TaskManagerTest, StopByOwnerCancelsAndWaitsForTheRunningTask)
{
    YTaskManager manager("stop", Pool(2));
    boost::shared_ptr<int> owner = boost::make_shared<int>(1);
    YTask::Param param;
    param.owner = owner;
    std::atomic<bool> started{false};
    TaskPtr task = manager.Submit(
        "loop",
        [&]() {
            started = true;
            for (;;)
            {
                Zyn::Thread::TerminateCheck();
                SleepMs(1);
            }
        },
        param);
    ASSERT_TRUE(WaitFor([&]() { return started.load(); }));
    manager.Stop(owner);
    EXPECT_FALSE(task->IsActive());
    EXPECT_EQ(task->GetRunError().GetCcode(), Zyn::ZYNERR_OPERATOR_CANCEL);
    EXPECT_TRUE(task->Join(YDuration::Zero())); // cancellation is not rethrown
    manager.Flush(owner);
}

TEST_F(TaskManagerTest, StopAllWaitsForEveryTaskBeforeReportingTheFirstFailure)
{
    YTaskManager manager("stop all", Pool(2));
    std::atomic<int> entered{0};
    std::atomic<bool> slowDone{false};
    // Fails as soon as it is cancelled.
    TaskPtr failing = manager.Submit(
        "failing",
        [&]() {
            ++entered;
            while (!Zyn::Thread::GetTask()->IsTerminated())
                SleepMs(1);
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                             Zyn::ZYNERR_INVALID_COMMAND, __LINE__, "test",
                                             "failing", "failed");
        },
        YTask::Param());
    // Needs a while to wind down once cancelled.
    TaskPtr slow = manager.Submit(
        "slow",
        [&]() {
            ++entered;
            while (!Zyn::Thread::GetTask()->IsTerminated())
                SleepMs(1);
            SleepMs(100);
            slowDone = true;
        },
        YTask::Param());
    ASSERT_TRUE(WaitFor([&]() { return entered.load() == 2; }));

    bool slowDoneWhenReported = false;
    unsigned int code = 0;
    try
    {
        manager.StopAll();
    }
    catch (const YError& e)
    {
        code = e.GetCcode();
        slowDoneWhenReported = slowDone.load();
    }
    EXPECT_EQ(code, Zyn::ZYNERR_INVALID_COMMAND);
    EXPECT_TRUE(slowDoneWhenReported) << "StopAll reported while a task still ran";
    EXPECT_FALSE(slow->IsActive());
}

TEST_F(TaskManagerTest, AnythingATaskThrowsBecomesItsRunError)
{
    YTaskManager manager("throwing", Pool(1));
    struct Case
    {
        const char* name;
        boost::function<void()> body;
        unsigned int code;
    };
    const Case cases[] = {
        {"int", []() { throw 42; }, Zyn::ZYNERR_UNEXPECTED_OS_ERROR},
        {"string", []() { throw std::string("text"); }, Zyn::ZYNERR_UNEXPECTED_OS_ERROR},
        {"std::exception", []() { throw std::runtime_error("text"); },
         Zyn::ZYNERR_UNEXPECTED_OS_ERROR},
        {"YError",
         []() {
             throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                              Zyn::ZYNERR_INVALID_COMMAND, __LINE__, "test", "body",
                                              "failed");
         },
         Zyn::ZYNERR_INVALID_COMMAND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TaskPtr task = manager.Submit(c.name, c.body, YTask::Param());
        unsigned int code = 0;
        try
        {
            task->Join(YDuration::Zero());
        }
        catch (const YError& e)
        {
            code = e.GetCcode();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(task->GetRunError().GetCcode(), c.code);
    }
    // The worker goes on.
    std::atomic<bool> ran{false};
    manager
        .Submit(
            "after", [&]() { ran = true; }, YTask::Param())
        ->Join(YDuration::Zero());
    EXPECT_TRUE(ran.load());
}

TEST_F(TaskManagerTest, StopAllReturnsOnceTheManagerNoLongerCountsTheStoppedTasks)
{
    YTaskManager manager("stop all count", Pool(4));
    for (int round = 0; round < 200; ++round)
    {
        for (int i = 0; i < 4; ++i)
            manager.Submit(
                "short",
                []() {
                    for (int spin = 0; spin < 100; ++spin)
                        Zyn::Thread::Yield();
                },
                YTask::Param());
        manager.StopAll();
        ASSERT_EQ(manager.GetTaskCount(), 0u) << "round " << round;
    }
}

using TaskManagerDeathTest = TaskManagerTest;

TEST_F(TaskManagerDeathTest, DestroyingAManagerFromItsOwnWorkerEndsInTheRequiredCheck)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            YTaskManager* manager = new YTaskManager("self destroying", Pool(1));
            manager
                ->Submit(
                    "destroy", [manager]() { delete manager; }, YTask::Param())
                ->Join(YDuration::Zero());
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGABRT),
        "Abort due to required check: [^\n]*\n[^\n]*ThreadId[^\n]*\n"
        "[^\n]*ThreadName: Task executor");
}

TEST_F(TaskManagerTest, WaitingForTheCallersOwnTaskIsRefused)
{
    YTaskManager manager("self", Pool(2));
    std::atomic<unsigned int> flushCode{0};
    std::atomic<unsigned int> deinitCode{0};
    std::atomic<bool> otherFlushReturned{false};
    YTaskManager other("other", Pool(1));
    TaskPtr task = manager.Submit(
        "self waiter",
        [&]() {
            try
            {
                manager.Flush();
            }
            catch (const YError& e)
            {
                flushCode = e.GetCcode();
            }
            try
            {
                manager.Deinitialize();
            }
            catch (const YError& e)
            {
                deinitCode = e.GetCcode();
            }
            other.Flush(); // another manager's flush is fine
            otherFlushReturned = true;
        },
        YTask::Param());
    EXPECT_TRUE(task->Join(YDuration::Zero()));
    EXPECT_EQ(flushCode.load(), Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(deinitCode.load(), Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_TRUE(otherFlushReturned.load());
    EXPECT_TRUE(manager.IsInitialized());
}

TEST_F(TaskManagerTest, DeinitializeForceCompletesDeferredTasksAndRefusesNewOnes)
{
    YTaskManager manager("shutdown", Pool(2));
    YTask::Param param;
    param.executeAt = YPrecise::Now() + YDuration(Zyn::Time::PRECISION_HOUR, 1);
    std::atomic<bool> ran{false};
    TaskPtr deferred = manager.Submit(
        "deferred", [&]() { ran = true; }, param);
    manager
        .Submit(
            "quick", []() {}, YTask::Param())
        ->Join(YDuration::Zero());
    manager.Deinitialize();
    EXPECT_FALSE(manager.IsInitialized());
    EXPECT_EQ(manager.GetThreadCount(), 0u);
    EXPECT_TRUE(deferred->IsTerminated());
    EXPECT_TRUE(deferred->HasCompleted());
    EXPECT_EQ(deferred->GetServiceTime(), deferred->GetCompleteTime());
    EXPECT_FALSE(ran.load());
    try
    {
        manager.Submit(
            "late", []() {}, YTask::Param());
        FAIL() << "a deinitialised manager accepted a task";
    }
    catch (const YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_OPERATOR_CANCEL);
    }
    manager.Deinitialize();
}

TEST_F(TaskManagerTest, ListWaitingTooLongMovesToANewWorker)
{
    YTaskManager::Param param;
    param.maxThreadCount = 2;
    param.limitThreadAllocation = true;
    param.itemTimeout = Ms(200);
    YTaskManager manager("mover", param);
    Gate gate;
    manager.Submit("long", gate.Body(), YTask::Param());
    ASSERT_TRUE(gate.WaitEntered(1));
    const YPrecise submitted = YPrecise::Now();
    std::atomic<unsigned long long> startedAfter{0};
    TaskPtr waiting = manager.Submit(
        "waiting", [&]() { startedAfter = MsSince(submitted); }, YTask::Param());
    EXPECT_EQ(manager.GetThreadCount(), 1u); // limited: it waits behind the long task
    // It ran while the long task still held the only worker it was queued on.
    EXPECT_TRUE(waiting->Join(Ms(5000)));
    EXPECT_GE(startedAfter.load(), 200u);
    EXPECT_TRUE(WaitFor([&]() { return manager.GetActiveTaskCount() == 1; }));
    gate.Open();
    manager.Flush();
}

TEST_F(TaskManagerTest, IdleWorkerTakesOverAWaitingList)
{
    YTaskManager::Param param = Pool(2);
    param.itemTimeout = YDuration(Zyn::Time::PRECISION_MINUTE, 1); // the service pass moves nothing
    YTaskManager manager("steal", param);
    Gate first;
    Gate second;
    std::atomic<int> done{0};
    manager.Submit("long1", first.Body(), YTask::Param());
    ASSERT_TRUE(first.WaitEntered(1));
    manager.Submit("long2", second.Body(), YTask::Param());
    ASSERT_TRUE(second.WaitEntered(1));
    // Both workers are busy: these queue on the first worker, behind long1.
    for (int i = 0; i < 20; ++i)
        manager.Submit(
            "short", [&]() { ++done; }, YTask::Param());
    EXPECT_EQ(manager.GetPendingTaskCount(), 20u);
    second.Open();
    // The second worker, now free, takes them over while long1 still runs.
    EXPECT_TRUE(WaitFor([&]() { return done.load() == 20; }));
    EXPECT_TRUE(WaitFor([&]() { return manager.GetActiveTaskCount() == 1; }));
    first.Open();
    manager.Flush();
}

// Every worker of the pool exists and has gone to sleep.
void WarmAndIdle(YTaskManager& manager, int workers)
{
    Gate warm;
    for (int i = 0; i < workers; ++i)
        manager.Submit("warm", warm.Body(), YTask::Param());
    ASSERT_TRUE(warm.WaitEntered(workers));
    warm.Open();
    manager.Flush();
    ASSERT_TRUE(WaitFor(
        [&]() { return manager.GetIdleThreadCount() == static_cast<unsigned int>(workers); }));
    SleepMs(20);
}

// Submits one task per worker, each waiting until all of them run at once,
// and expects them to: every worker is reached.
void RunTogether(YTaskManager& manager, int workers, int round)
{
    Gate all;
    std::vector<TaskPtr> tasks;
    for (int i = 0; i < workers; ++i)
        tasks.push_back(manager.Submit("together", all.Body(), YTask::Param()));
    EXPECT_TRUE(all.WaitEntered(workers)) << "round " << round;
    all.Open();
    for (const TaskPtr& task : tasks)
        EXPECT_TRUE(task->Join(Ms(10000)));
}

// Work submitted while every worker sleeps first goes to the one worker woken
// for it; once that worker is busy, the work still waiting must reach the
// others without the service pass (which would move it only after a minute).
TEST_F(TaskManagerTest, WorkSubmittedToSleepingWorkersSpreadsOverAllOfThem)
{
    const int workers = 4;
    const YTaskManager::Param param = QuietPool(workers);
    YTaskManager manager("spread", param);
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_NO_FATAL_FAILURE(WarmAndIdle(manager, workers)) << "round " << round;
        RunTogether(manager, workers, round);
    }
}

// Once tasks have been seen to be short, new work may wait on a busy worker
// instead of waking a sleeper. When the task that worker runs turns out long,
// the work behind it must still reach an idle worker soon, not only when the
// service pass moves it (here after a minute).
TEST_F(TaskManagerTest, WorkQueuedBehindATaskThatTurnsOutLongReachesAnIdleWorker)
{
    const int workers = 4;
    const YTaskManager::Param param = QuietPool(workers);
    YTaskManager manager("turns long", param);
    ASSERT_NO_FATAL_FAILURE(WarmAndIdle(manager, workers));
    for (int round = 0; round < 5; ++round)
    {
        for (int i = 0; i < 500; ++i)
            manager.Submit(
                "short", []() {}, YTask::Param());
        // Right after the short ones, while their worker may still count as
        // running short work.
        RunTogether(manager, workers, round);
    }
}

// Tasks given to workers at every stage of falling asleep (still busy,
// watching for work, about to sleep, asleep, keeping a task's name, asleep
// under their own name), from two submitters at once: every one starts. A
// wake-up lost between a worker's last look and its sleep leaves a task
// waiting for the service pass (here a minute) and fails the join.
TEST_F(TaskManagerTest, EveryTaskReachesAWorkerWhateverStageOfSleepItIsIn)
{
    for (const unsigned int workers : {1u, 3u})
    {
        YTaskManager manager("wake-ups", QuietPool(workers));
        std::atomic<int> ran{0};
        const auto submitter = [&manager, &ran](unsigned int seed) {
            for (int round = 0; round < 1500; ++round)
            {
                seed = seed * 1103515245u + 12345u;
                // 0 to about 120 microseconds, and now and then 25 ms: past
                // the watch, past the time a worker keeps a task's name.
                const unsigned int rest = round % 100 == 99 ? 25000 : (seed >> 16) % 121;
                if (rest != 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(rest));
                const TaskPtr task = manager.Submit(
                    round % 2 ? "odd" : "even", [&ran]() { ++ran; }, YTask::Param());
                ASSERT_TRUE(task->Join(YDuration(Zyn::Time::PRECISION_SECOND, 20)))
                    << "round " << round << " after a rest of " << rest << " us";
            }
        };
        std::thread other(submitter, 7u);
        submitter(11u);
        other.join();
        EXPECT_EQ(ran.load(), 3000) << workers << " workers";
    }
}

// A worker shows the name of the task it runs as its system thread name, and
// its own name again once it has nothing to do.
TEST_F(TaskManagerTest, WorkerCarriesTheNameOfItsTask)
{
    YTaskManager manager("names", Pool(1));
    const auto ownName = []() {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    };
    std::vector<std::string> seen;
    std::atomic<pid_t> worker{0};
    for (const char* name : {"first task", "first task", "second task"})
        manager.Submit(
            name,
            [&]() {
                seen.push_back(ownName());
                worker = static_cast<pid_t>(syscall(SYS_gettid));
            },
            YTask::Param());
    manager.Flush();
    EXPECT_EQ(seen, (std::vector<std::string>{"first task", "first task", "second task"}));
    const std::string comm = "/proc/self/task/" + std::to_string(worker.load()) + "/comm";
    const auto systemName = [&comm]() {
        std::string name;
        std::getline(std::ifstream(comm), name);
        return name;
    };
    EXPECT_TRUE(WaitFor([&]() { return systemName() == "Task executor"; })) << systemName();
}

TEST_F(TaskManagerTest, TaskSignalFiresAfterEachTask)
{
    YTaskManager manager("signal", Pool(2));
    std::atomic<int> fired{0};
    auto connection = manager.GetTaskSignal().Connect([&](const TaskPtr& task) {
        if (task->GetCompleteTime().IsSet())
            ++fired;
    });
    for (int i = 0; i < 10; ++i)
        manager.Submit(
            "signalled", []() {}, YTask::Param());
    manager.Flush();
    EXPECT_TRUE(WaitFor([&]() { return fired.load() == 10; }));
}

class LoggedTaskManagerTest : public LoggedTaskLayerTest
{
};

TEST_F(LoggedTaskManagerTest, LogsSerialQueueingWhenTaskLoggingIsOn)
{
    Logger().Enable({22});
    YTaskManager manager("logged", Pool(1));
    Gate gate;
    manager.Submit("blocker", gate.Body(), YTask::Param());
    ASSERT_TRUE(gate.WaitEntered(1));
    manager.Submit(
        "first", []() {}, Serial(7));
    manager.Submit(
        "second", []() {}, Serial(7));
    gate.Open();
    manager.Flush();
    EXPECT_TRUE(Logger().HasLineContaining(
        "YTaskManager logged: Task is now last of 2 tasks with serial ID 7"));
    EXPECT_TRUE(Logger().HasLineContaining("Allocated task manager (TT: "));
}

} // namespace
