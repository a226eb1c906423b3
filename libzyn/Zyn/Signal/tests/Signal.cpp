/*
 * Tests how YSignal calls its slots, which exceptions end an emission, and how a disconnect deals
 * with calls still running. Connect returns a handle that keeps the slot connected, so the tests
 * hold it for as long as the slot is to be called; entries of dropped slots go away with a later
 * emission. The first tests run on one thread. The later ones force or provoke races with atomic
 * flags, and a watchdog ends the process if threads get stuck, because a deadlocked thread can't
 * be joined.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/Time/YPrecise.h"

#include "ZynTest/Durations.h"

using Zyn::Exception::YError;
using Zyn::Signal::YConnection;
using Zyn::Signal::YSignal;
using ConnectionPtr = boost::shared_ptr<YConnection>;

namespace
{

// Builds the framework's own error type, the kind an emission swallows; the foreign exceptions in
// other tests pass through it.
YError MakeError(unsigned int code)
{
    return YError(15, code, Zyn::Exception::EXCEPTION_TYPE_CCODE, __LINE__, "test", "slot");
}

using ZynTest::Ms;

// Has no time limit: if the flag never comes, the test hangs. Yielding lets the thread that sets
// the flag run. The overload with a timeout is further down.
void WaitFor(const std::atomic<bool>& flag)
{
    while (!flag.load())
    {
        Zyn::Thread::Yield();
    }
}

} // namespace

TEST(YSignalTest, SlotsRunInConnectionOrderAndErrorsDoNotStopTheEmission)
{
    YSignal<void(int)> signal;
    std::vector<std::string> calls;
    ConnectionPtr a = signal.Connect([&](int v) {
        calls.push_back("a" + std::to_string(v));
        throw MakeError(Zyn::ZYNERR_NOT_FOUND);
    });
    // A cancel error is handled like the others: it ends this slot's call only, and the slots
    // after it still run.
    ConnectionPtr cancelled = signal.Connect([&](int v) {
        calls.push_back("b" + std::to_string(v));
        throw MakeError(Zyn::ZYNERR_OPERATOR_CANCEL);
    });
    ConnectionPtr empty =
        signal.Connect(boost::function<void(int)>()); // raises the empty-function error
    ConnectionPtr c = signal.Connect([&](int v) { calls.push_back("c" + std::to_string(v)); });
    EXPECT_NO_THROW(signal(1));
    // The second emission shows that a slot which threw stays connected: a2 and b2 follow c1. The
    // empty function leaves no trace in calls.
    EXPECT_NO_THROW(signal(2));
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2"}), calls);
}

TEST(YSignalTest, ForeignExceptionEndsTheEmissionAndReachesTheEmitter)
{
    YSignal<void(int)> signal;
    std::vector<std::string> calls;
    ConnectionPtr a = signal.Connect([&](int v) { calls.push_back("a" + std::to_string(v)); });
    ConnectionPtr b = signal.Connect([&](int v) {
        calls.push_back("b" + std::to_string(v));
        throw std::runtime_error("foreign");
    });
    ConnectionPtr c = signal.Connect([&](int v) { calls.push_back("c" + std::to_string(v)); });
    EXPECT_THROW(signal(1), std::runtime_error);
    // The slot that threw stays connected and the signal stays usable: the second emission reaches
    // a2 and b2 and stops there again, so c is never called.
    EXPECT_THROW(signal(2), std::runtime_error);
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "a2", "b2"}), calls);
}

TEST(YSignalTest, ByValueArgumentIsCopiedForEachSlotAndReferenceIsShared)
{
    YSignal<void(Zyn::YString)> byValue;
    Zyn::YString seenBySecond;
    // Changes its own copy. If the emission passed one shared object to the slots, the second slot
    // would see "changed".
    ConnectionPtr first = byValue.Connect([](Zyn::YString text) { text = "changed"; });
    ConnectionPtr second = byValue.Connect([&](Zyn::YString text) { seenBySecond = text; });
    byValue(Zyn::YString("original"));
    EXPECT_EQ(Zyn::YString("original"), seenBySecond);

    YSignal<void(bool&)> byReference;
    // A reference parameter reaches the slot as the emitter's own variable, so a slot can hand an
    // answer back.
    ConnectionPtr veto = byReference.Connect([](bool& allow) { allow = false; });
    bool allow = true;
    byReference(allow);
    EXPECT_FALSE(allow);
}

TEST(YSignalTest, ConnectionsMadeOrDroppedDuringAnEmissionTakeEffectAsDesigned)
{
    YSignal<void()> signal;
    std::vector<std::string> calls;
    ConnectionPtr late;
    ConnectionPtr victim;
    // Both handles are still empty when this slot is connected; it captures them by reference and
    // looks at them only during an emission. Being connected before victim, it also runs before
    // it.
    ConnectionPtr first = signal.Connect([&]() {
        calls.push_back("first");
        // Connects only once, so the second emission adds no further slot.
        if (!late)
        {
            late = signal.Connect([&]() { calls.push_back("late"); });
        }
        if (victim)
        {
            // Runs in both emissions, so the second call meets a connection that is already
            // disconnected and must do no harm.
            victim->Disconnect();
        }
    });
    victim = signal.Connect([&]() { calls.push_back("victim"); });
    signal();
    EXPECT_EQ((std::vector<std::string>{"first"}),
              calls); // victim skipped, late not in the snapshot
    calls.clear();
    signal();
    EXPECT_EQ((std::vector<std::string>{"first", "late"}), calls);
    // Three slots were connected: first, victim and late. Two entries are left.
    EXPECT_EQ(2u, signal.GetSlotCount()); // the victim's entry was pruned
    EXPECT_FALSE(victim->IsConnected());
    EXPECT_TRUE(first->IsConnected());
}

TEST(YSignalTest, DroppedHandleLeavesASlotThatIsNeverCalled)
{
    YSignal<void()> signal;
    int calls = 0;
    signal.Connect([&]() { ++calls; }); // handle dropped at once
    // Dropping the handle does not remove the entry at once. It is still counted here, and the
    // next emission skips and prunes it, which brings the count to 0.
    EXPECT_EQ(1u, signal.GetSlotCount());
    signal();
    EXPECT_EQ(0, calls);
    EXPECT_EQ(0u, signal.GetSlotCount());
}

TEST(YSignalTest, SlotMayDisconnectItselfOrDropItsOwnConnection)
{
    struct Case
    {
        const char* name;
        bool dropHandle;
    };
    for (const Case& c : {Case{"Disconnect(true)", false}, Case{"drop own handle", true}})
    {
        SCOPED_TRACE(c.name);
        YSignal<void()> signal;
        int calls = 0;
        bool finished = false;
        ConnectionPtr self;
        // self is captured by reference because it is assigned only after Connect returns; the
        // slot first reads it during the emission.
        self = signal.Connect([&]() {
            ++calls;
            if (c.dropHandle)
            {
                self.reset(); // the emission keeps the slot alive until the call ends
            }
            else
            {
                self->Disconnect();
            }
            // Written through the slot's own captures after the connection was cut. If the slot
            // had been destroyed during its call, this would read freed memory.
            finished = true;
        });
        signal();
        EXPECT_TRUE(finished);
        signal();
        EXPECT_EQ(1, calls);
    }
}

TEST(YSignalTest, SlotRaisingItsOwnSignalIsCalledAgainInside)
{
    YSignal<void(int)> signal;
    std::vector<int> depths;
    // Each level emits again while the outer call of the same slot is still running on this
    // thread: depth 0 emits 1, 1 emits 2, and 2 stops. A lock held across the call that one thread
    // can't take twice would hang here.
    ConnectionPtr connection = signal.Connect([&](int depth) {
        depths.push_back(depth);
        if (depth < 2)
        {
            signal(depth + 1);
        }
    });
    signal(0);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), depths);
}

TEST(YSignalTest, DisconnectFromAnotherThreadWaitsForTheRunningCall)
{
    YSignal<void()> signal;
    std::atomic<bool> inSlot(false);
    std::atomic<bool> release(false);
    std::atomic<bool> slotDone(false);
    ConnectionPtr connection = signal.Connect([&]() {
        inSlot = true;
        WaitFor(release);
        // Stretches the time between release and the end of the call, so a drop that did not wait
        // would see slotDone still false.
        Zyn::Thread::Sleep(Ms(20));
        slotDone = true;
    });
    std::thread emitter([&]() { signal(); });
    // The drop may only start once the slot is running; before that there would be no call to wait
    // for.
    WaitFor(inSlot);
    std::atomic<bool> dropped(false);
    std::thread dropper([&]() {
        connection.reset();
        EXPECT_TRUE(slotDone.load());
        dropped = true;
    });
    // Gives the dropper time to reach its reset. If it is slow to start, dropped is false as well,
    // so a loaded machine can't make the check fail.
    Zyn::Thread::Sleep(Ms(30));
    EXPECT_FALSE(dropped.load());
    release = true;
    dropper.join();
    emitter.join();
    EXPECT_TRUE(dropped.load());
}

TEST(YSignalTest, ForeignExceptionLeavesNoRunningCallOrScopeBehind)
{
    // An int has no std::exception base, so the clean-up must not depend on the type thrown.
    const std::vector<std::function<void()>> throwers = {
        []() { throw 42; },
        []() { throw std::runtime_error("foreign"); },
    };
    for (const std::function<void()>& throwing : throwers)
    {
        YSignal<void()> signal;
        ConnectionPtr thrower = signal.Connect(throwing);
        bool threw = false;
        // A YThread rather than a std::thread, because the checks inside look at the runnables
        // registered with the current thread.
        Zyn::Thread::YThread thread("emitter", [&]() {
            try
            {
                signal();
            }
            catch (...)
            {
                threw = true;
            }
            // The emission registers a scope with the thread while slots run; it must be gone even
            // though an exception ended the emission.
            EXPECT_TRUE(Zyn::Thread::GetThread()->GetChildRunnables().empty());
            EXPECT_FALSE(Zyn::Thread::IsTerminated());
        });
        thread.Start();
        thread.Join();
        EXPECT_TRUE(threw);
        // A disconnect that waits for the slot's calls would wait forever on a
        // stale running-call record.
        std::atomic<bool> dropped(false);
        // Disconnects from a thread other than the emitter, since a slot that disconnects itself
        // doesn't wait for other calls. The emitter has been joined, so nothing is left to wait
        // for.
        std::thread dropper([&]() {
            thrower->Disconnect();
            thrower.reset();
            dropped = true;
        });
        dropper.join();
        EXPECT_TRUE(dropped.load());
    }
}

TEST(YSignalTest, EmissionRunsSlotsUnderACancellationScope)
{
    YSignal<void()> signal;
    size_t depth = 0;
    bool terminatedInside = false;
    ConnectionPtr connection = signal.Connect([&]() {
        // On this fresh thread the emission's scope is the only child, so the depth is 1.
        // Cancelling it makes IsTerminated true inside the slot, and the check after the emission
        // shows that the thread itself was not cancelled.
        depth = Zyn::Thread::GetThread()->GetChildRunnables().size();
        Zyn::Thread::GetThread()->GetChildRunnables().back()->Cancel();
        terminatedInside = Zyn::Thread::IsTerminated();
    });
    Zyn::Thread::YThread thread("emitter", [&]() {
        signal();
        EXPECT_FALSE(Zyn::Thread::IsTerminated()); // the scope ended with the emission
    });
    thread.Start();
    thread.Join();
    EXPECT_EQ(1u, depth);
    EXPECT_TRUE(terminatedInside);
}

TEST(YSignalTest, ComparatorKeepsOneConnectionPerSignal)
{
    YSignal<void()> signal;
    int firstCalls = 0;
    int secondCalls = 0;
    std::set<ConnectionPtr, Zyn::Signal::ConnectionComparator> connections;
    connections.insert(signal.Connect([&]() { ++firstCalls; }));
    // The comparator treats two connections of the same signal as equal, so the set refuses the
    // second one. Its handle then has no owner and is dropped, which is why secondCalls stays 0.
    EXPECT_FALSE(connections.insert(signal.Connect([&]() { ++secondCalls; })).second);
    signal();
    EXPECT_EQ(1, firstCalls);
    EXPECT_EQ(0, secondCalls);
}

TEST(YSignalTest, StressOfEmittersAndConnectorsLosesNoSlotAndDropsWait)
{
    YSignal<void()> signal;
    std::atomic<bool> stop(false);
    std::atomic<long> emissions(0);
    std::atomic<long> failures(0);
    std::atomic<long> cycles(0);

    std::vector<std::thread> threads;
    // These threads only emit, so that calls of the slots connected below are often running at the
    // moment they are dropped.
    for (int i = 0; i < 8; ++i)
    {
        threads.emplace_back([&]() {
            while (!stop.load())
            {
                signal();
                ++emissions;
            }
        });
    }
    for (int i = 0; i < 8; ++i)
    {
        threads.emplace_back([&]() {
            while (!stop.load())
            {
                // Shared with the slot by value: a call that came too late would still find living
                // counters and be recorded as a failure instead of touching freed memory.
                auto running = std::make_shared<std::atomic<int>>(0);
                auto calls = std::make_shared<std::atomic<int>>(0);
                ConnectionPtr connection = signal.Connect([running, calls]() {
                    ++*running;
                    ++*calls;
                    // Lengthens the time running is above 0, which makes a drop that fails to wait
                    // more likely to be noticed.
                    Zyn::Thread::Yield();
                    --*running;
                });
                // An emission that starts after Connect returned calls the slot.
                signal();
                if (calls->load() == 0)
                {
                    ++failures;
                }
                connection.reset();
                // A drop returns only after the slot's running calls ended.
                if (running->load() != 0)
                {
                    ++failures;
                }
                // After the drop the count must stand still, whether this thread or one of the
                // eight emitters raises the signal.
                const int after = calls->load();
                signal();
                if (calls->load() != after)
                {
                    ++failures;
                }
                ++cycles;
            }
        });
    }
    Zyn::Thread::Sleep(Ms(2000));
    stop = true;
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
    // Zero failures would prove nothing if the threads had hardly run, so a minimum of work is
    // required too.
    EXPECT_GT(cycles.load(), 100);
    EXPECT_GT(emissions.load(), 1000);
    // The workers have dropped their connections, and this last emission prunes the entries still
    // in the list.
    signal();
    EXPECT_EQ(0u, signal.GetSlotCount());
}

namespace
{

// Waits up to timeoutMs for the flag; false when it never came.
bool WaitFor(const std::atomic<bool>& flag, unsigned long long timeoutMs)
{
    const Zyn::Time::YPrecise start = Zyn::Time::YPrecise::Now();
    while (!flag.load())
    {
        // Checked only after the flag was found unset, so a flag that is already set gives true
        // even with a timeout of 0.
        if ((Zyn::Time::YPrecise::Now() - start).AsMilliseconds(false) > timeoutMs)
        {
            return false;
        }
        Zyn::Thread::Yield();
    }
    return true;
}

// Joins the threads, or ends the process when they are still stuck after
// timeoutMs: a deadlock cannot be joined.
void JoinOrDie(std::vector<std::thread>& threads, std::atomic<int>& finished,
               unsigned long long timeoutMs)
{
    const Zyn::Time::YPrecise start = Zyn::Time::YPrecise::Now();
    // Each thread must raise finished as its last step; a thread that leaves without doing so
    // counts as stuck.
    while (finished.load() < static_cast<int>(threads.size()))
    {
        if ((Zyn::Time::YPrecise::Now() - start).AsMilliseconds(false) > timeoutMs)
        {
            std::fprintf(stderr, "FAILED: threads of the same slot wait for each other\n");
            // Ends the process without running destructors or exit handlers, which could block on
            // the stuck threads; destroying a std::thread that is still joinable would call
            // terminate.
            std::_Exit(1);
        }
        Zyn::Thread::Sleep(Ms(1));
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
}

} // namespace

TEST(YSignalTest, SlotDisconnectingItselfDoesNotWaitForItsCallsOnOtherThreads)
{
    // The first thread disconnects the slot from inside its call while the
    // second thread's call of the same slot waits for that disconnect to
    // return: if the disconnect waited for the second call, neither would go on.
    YSignal<void(int)> signal;
    std::atomic<int> inside(0);
    std::atomic<bool> disconnected(false);
    std::atomic<bool> secondSawIt(false);
    ConnectionPtr connection;
    connection = signal.Connect([&](int which) {
        ++inside;
        // A meeting point: neither call goes on until both are inside the slot, so the disconnect
        // surely happens while the other call is running. The count never goes down, so it also
        // shows whether a later emission got in.
        while (inside.load() < 2)
        {
            Zyn::Thread::Yield();
        }
        if (which == 0)
        {
            connection->Disconnect();
            disconnected = true;
        }
        else
        {
            // Limited to 5 s, well below the 20 s of JoinOrDie. A disconnect that waited for this
            // call would show up as a false secondSawIt and not as a hang.
            secondSawIt = WaitFor(disconnected, 5000);
        }
    });
    std::atomic<int> finished(0);
    std::vector<std::thread> threads;
    for (int which = 0; which < 2; ++which)
    {
        threads.emplace_back([&, which]() {
            signal(which);
            ++finished;
        });
    }
    JoinOrDie(threads, finished, 20000);
    EXPECT_TRUE(secondSawIt.load());
    EXPECT_FALSE(connection->IsConnected());
    // Not called again once disconnected.
    signal(2);
    EXPECT_EQ(2, inside.load());
}

TEST(YSignalTest, OneShotSlotRunOnManyThreadsAtOnceNeverHangs)
{
    // Every thread that gets into the one-shot slot disconnects it; the
    // disconnects race with each other.
    for (int round = 0; round < 200; ++round)
    {
        YSignal<void()> signal;
        std::atomic<int> calls(0);
        std::atomic<bool> go(false);
        ConnectionPtr connection;
        connection = signal.Connect([&]() {
            ++calls;
            connection->Disconnect();
        });
        std::atomic<int> finished(0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
        {
            threads.emplace_back([&]() {
                // Holds the threads back until all have been created and connection is assigned,
                // so that they enter the signal as close together as possible.
                WaitFor(go);
                signal();
                ++finished;
            });
        }
        go = true;
        JoinOrDie(threads, finished, 20000);
        // The number of calls depends on timing: up to four threads can be inside before the first
        // disconnect, while later ones find the slot disconnected. Only at least one is certain.
        EXPECT_GE(calls.load(), 1);
        EXPECT_FALSE(connection->IsConnected());
    }
}

TEST(YSignalTest, OutsideDisconnectWaitsForAOneShotSlotThatGoesOnUsingItsOwner)
{
    // Each round, two threads emit a signal whose one-shot slot disconnects
    // itself and then goes on using its owner; a third thread destroys the
    // owner, which drops the connection, as soon as it sees the slot
    // disconnected. The drop must wait for the calls still running, else the
    // slot uses freed memory.
    struct Owner
    {
        ConnectionPtr connection;
        // The slot goes through this plain pointer because the third thread destroys the handle
        // above at the same time, and reading that handle from the slot would be a race.
        YConnection* self = nullptr;
        std::atomic<int> uses{0};
    };
    // Outlives the calls made on it: the coordinator frees a round only after all three threads
    // have reported its end.
    struct Round
    {
        YSignal<void()> signal;
        Owner* owner = nullptr;
        std::atomic<bool> disconnected{false};
        std::atomic<int> running{0};
    };
    const int rounds = 10000;
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0; // rounds handed out
    int ended = 0;   // threads done with the current round
    Round* round = nullptr;
    std::atomic<int> stillRunning(0);

    // Waits for round n (1-based) to be handed out; null once the test ends.
    auto awaitRound = [&](int n) -> Round* {
        std::unique_lock<std::mutex> lock(mutex);
        // The coordinator hands out round n + 1 only when all three threads are done with n, so
        // round still belongs to n when a waiter wakes. With n at 10001 the result is null and the
        // thread leaves its loop.
        changed.wait(lock, [&] { return started >= n; });
        return n <= rounds ? round : nullptr;
    };
    auto endRound = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++ended;
        changed.notify_all();
    };
    std::atomic<int> finished(0);
    std::vector<std::thread> threads;
    for (int which = 0; which < 3; ++which)
    {
        threads.emplace_back([&, which]() {
            for (int n = 1;; ++n)
            {
                Round* current = awaitRound(n);
                if (current == nullptr)
                    break;
                if (which < 2)
                {
                    current->signal();
                }
                else
                {
                    // Sure to end: of the two emissions at least one finds the slot connected and
                    // runs it. The other may come too late and skip it.
                    while (!current->disconnected.load())
                        Zyn::Thread::Yield();
                    // Drops the connection with the owner. The drop must wait even though the slot
                    // has already disconnected itself, and running must then be 0.
                    delete current->owner;
                    if (current->running.load() != 0)
                        ++stillRunning;
                }
                endRound();
            }
            ++finished;
        });
    }
    // The watchdog: a round that does not end within 20 s is a deadlock.
    std::thread coordinator([&]() {
        // The extra pass publishes an empty round, which lets the three threads leave their loops.
        for (int n = 1; n <= rounds + 1; ++n)
        {
            std::unique_ptr<Round> next;
            if (n <= rounds)
            {
                next.reset(new Round);
                Round* r = next.get();
                r->owner = new Owner;
                Owner* owner = r->owner;
                owner->connection = r->signal.Connect([r, owner]() {
                    ++r->running;
                    owner->self->Disconnect();
                    // Set while the call still has work to do on owner, so the deletion starts in
                    // the middle of the loop below.
                    r->disconnected = true;
                    for (int i = 0; i < 3; ++i)
                    {
                        Zyn::Thread::Yield();
                        ++owner->uses;
                    }
                    --r->running;
                });
                owner->self = owner->connection.get();
            }
            std::unique_lock<std::mutex> lock(mutex);
            // Takes over the previous round, which all three threads have finished, and frees it
            // at the end of this pass; in the first pass it is null.
            std::unique_ptr<Round> done(round);
            round = next.release();
            // Reset under the same lock that publishes the round, so no thread's report for the
            // new round can be lost.
            ended = 0;
            ++started;
            changed.notify_all();
            if (n > rounds)
                break;
            if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended == 3; }))
            {
                std::fprintf(stderr, "FAILED: round %d of the disconnect race hangs\n", n);
                std::_Exit(1);
            }
        }
    });
    // Joined first: once the coordinator is done the final empty round is out, so the threads must
    // finish by themselves.
    coordinator.join();
    JoinOrDie(threads, finished, 20000);
    EXPECT_EQ(0, stillRunning.load());
}
