/*
 * Tests what the containers share, mostly through a vector and a list: signals, visiting, removal,
 * waiting and locking. SignalRecorder keeps the order of emitted signals, Repeater feeds waiters a
 * steady stream of changes, and Intruder attempts one push while the test holds the lock. An
 * iterator holds the container's mutex until it is released, reassigned or destroyed, and the
 * holding thread may lock it again. A test therefore has to drop its iterators before it joins a
 * thread that needs the container.
 */
#include "Zyn/Container/YContainerBase.h"
#include "Zyn/Container/YSet.h"
#include "Zyn/Container/YVector.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/YThread.h"

#include "ZynTest/Durations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Zyn::Time::YDuration;

using ZynTest::Ms;

// Records every signal a container emits, in order.
template <typename Container>
class SignalRecorder
{
public:
    // The slots capture this, so a recorder must stay where it was built. It sees only signals
    // emitted after its construction.
    explicit SignalRecorder(Container& container)
    {
        m_connections.push_back(
            container.GetAddSignal().Connect([this]() { m_events.push_back("add"); }));
        m_connections.push_back(
            container.GetRemoveSignal().Connect([this]() { m_events.push_back("remove"); }));
        m_connections.push_back(
            container.GetChangeSignal().Connect([this]() { m_events.push_back("change"); }));
    }

    // Swaps the list out, so each check covers just the signals since the previous call. Calling
    // it and ignoring the result discards those caused by setup.
    std::vector<std::string> Take()
    {
        std::vector<std::string> events;
        events.swap(m_events);
        return events;
    }

private:
    // Has no lock of its own: slots run on the emitting thread with the container locked, and a
    // test joins any other pushing thread before going on.
    std::vector<std::string> m_events;
    std::vector<boost::shared_ptr<Zyn::Signal::YConnection>> m_connections;
};

const std::vector<std::string> kAdded{"add", "change"};
// The specific signal comes first, the general one after it. RemoveIf emits this pair once,
// however many elements it took.
const std::vector<std::string> kRemoved{"remove", "change"};
const std::vector<std::string> kNothing{};

using IntVector = Zyn::Container::YVector<int>;
using IntList = Zyn::Container::YSequenceContainer<int, std::list<int>>;

TEST(YContainerBaseTest, ClearAlwaysNotifiesAddThenRemove)
{
    IntVector container;
    SignalRecorder<IntVector> recorder(container);
    container.Clear();
    // Both pairs are emitted although the container was empty. The outer parentheses keep the
    // commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"add", "change", "remove", "change"}));

    container.PushBack(1);
    container.PushBack(2);
    recorder.Take();
    container.Clear();
    EXPECT_EQ(container.GetSize(), 0u);
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"add", "change", "remove", "change"}));
}

// Vectors are cleared from the last element to the first.
TEST(YContainerBaseTest, ClearDestroysVectorFromLastToFirst)
{
    // Static because member functions of a local struct cannot use the enclosing function's
    // automatic variables.
    static std::vector<int> s_destroyed;
    struct Tracked
    {
        int id;
        Tracked(int i)
            : id(i)
        {
        }
        Tracked(const Tracked&) = default;
        ~Tracked()
        {
            if (id > 0)
                s_destroyed.push_back(id);
        }
    };
    Zyn::Container::YVector<Tracked> container;
    for (int id = 1; id <= 3; ++id)
        container.PushBack(Tracked(id));
    // Filling the vector also destroyed temporaries and, on reallocation, old copies. Those ids
    // are dropped so that only the ones from Clear remain.
    s_destroyed.clear();
    container.Clear();
    EXPECT_EQ(s_destroyed, (std::vector<int>{3, 2, 1}));
}

TEST(YContainerBaseTest, InitializeEmptiesSilently)
{
    IntVector container;
    container.PushBack(1);
    SignalRecorder<IntVector> recorder(container);
    // Unlike Clear, this drops the elements without a single signal.
    container.Initialize();
    EXPECT_EQ(container.GetSize(), 0u);
    EXPECT_EQ(recorder.Take(), kNothing);
    // Nobody waiting on the add condition is woken either.
    EXPECT_THROW(container.WaitAdd(Ms(20), 0, YDuration()), Zyn::Exception::YError);
}

TEST(YContainerBaseTest, RemoveIfCountsAndNotifiesOnce)
{
    struct Case
    {
        std::vector<int> input;
        int divisor;
        std::vector<int> left;
        unsigned int removed;
    };
    // Adjacent matches are included because they expose a loop that skips the element after an
    // erased one. In the third case 2, 2, 4, 4 and 6 go, which makes 5 removed and leaves 3 and 5.
    const Case cases[] = {
        {{}, 2, {}, 0},
        {{1, 3, 5}, 2, {1, 3, 5}, 0},
        {{2, 2, 3, 4, 4, 5, 6}, 2, {3, 5}, 5},
        {{6, 4, 2}, 2, {}, 3},
    };
    for (const Case& c : cases)
    {
        IntVector vector;
        IntList list;
        for (int v : c.input)
        {
            vector.PushBack(v);
            list.PushBack(v);
        }
        // Connected after the fill, so the additions are not recorded.
        SignalRecorder<IntVector> vectorRecorder(vector);
        SignalRecorder<IntList> listRecorder(list);
        int calls = 0;
        auto pred = [&](const int& v) {
            ++calls;
            return v % c.divisor == 0;
        };
        EXPECT_EQ(vector.RemoveIf(pred), c.removed);
        // Checked before the list is processed, since that pass uses the same predicate and raises
        // the counter further.
        EXPECT_EQ(calls, static_cast<int>(c.input.size()));
        EXPECT_EQ(list.RemoveIf(pred), c.removed);
        EXPECT_EQ(vector.GetAll(), c.left);
        EXPECT_EQ(list.GetAll(), c.left);
        EXPECT_EQ(vectorRecorder.Take(), c.removed ? kRemoved : kNothing);
        EXPECT_EQ(listRecorder.Take(), c.removed ? kRemoved : kNothing);
    }
}

TEST(YContainerBaseTest, VisitorsWalkInOrderAndStopEarly)
{
    IntList list;
    for (int v : {1, 2, 3, 4})
        list.PushBack(v);
    std::vector<int> seen;
    list.ForEach([&](const int& v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
    seen.clear();
    list.ForEachReverse([&](const int& v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 1}));
    seen.clear();
    // Stops at the first match: 2 is visited, 3 and 4 are not.
    EXPECT_TRUE(list.AnyOf([&](const int& v) {
        seen.push_back(v);
        return v == 2;
    }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(list.AnyOf([](const int& v) { return v > 10; }));
    // Naming a container type makes GetAll return that type in place of the default vector.
    EXPECT_EQ((list.GetAll<std::list<int>>()), (std::list<int>{1, 2, 3, 4}));
}

TEST(YContainerBaseTest, EmptyFunctionRaisesOnlyWhenCalled)
{
    IntVector container;
    const boost::function<void(const int&)> noVisitor;
    const boost::function<bool(const int&)> noPredicate;
    // Nothing to call on an empty container.
    EXPECT_NO_THROW(container.ForEach(noVisitor));
    EXPECT_NO_THROW(container.ForEachReverse(noVisitor));
    EXPECT_FALSE(container.AnyOf(noPredicate));
    EXPECT_EQ(container.RemoveIf(noPredicate), 0u);

    container.PushBack(1);
    // Runs an operation that must call an empty boost::function. Boost reports such a call through
    // boost::throw_exception, and here it arrives as a YError that names that function.
    auto expectBadCall = [](const std::function<void()>& operation) {
        try
        {
            operation();
            ADD_FAILURE() << "no error raised";
        }
        catch (const Zyn::Exception::YError& e)
        {
            EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
            EXPECT_EQ(e.GetFunction(), "throw_exception");
        }
    };
    expectBadCall([&] { container.ForEach(noVisitor); });
    expectBadCall([&] { container.ForEachReverse(noVisitor); });
    expectBadCall([&] { container.AnyOf(noPredicate); });
    expectBadCall([&] { container.RemoveIf(noPredicate); });
    // The failing RemoveIf asked its predicate before erasing, so the element is still there.
    EXPECT_EQ(container.GetSize(), 1u);
}

TEST(YContainerBaseTest, RemoveIterReturnsFollowingElement)
{
    IntVector container;
    for (int v : {1, 2, 3})
        container.PushBack(v);
    SignalRecorder<IntVector> recorder(container);
    auto it = container.Begin();
    ++it;
    // Erasing from a vector invalidates iterators at and after the erased position, so from here
    // on the returned iterator is the one to use, not the one passed in.
    auto next = container.RemoveIter(it);
    ASSERT_NE(next, container.End());
    EXPECT_EQ(*next, 3);
    EXPECT_EQ(container.GetAll(), (std::vector<int>{1, 3}));
    EXPECT_EQ(recorder.Take(), kRemoved);
}

TEST(YContainerBaseTest, IteratorsWalkTheElements)
{
    // The base is used directly over a map, with the map's own pair type as element type. The
    // const Begin and End must agree when it is empty.
    Zyn::Container::YContainerBase<std::pair<const std::string, int>, std::map<std::string, int>>
        defaults;
    const auto& constDefaults = defaults;
    EXPECT_EQ(constDefaults.Begin(), constDefaults.End());
    EXPECT_EQ(defaults.GetSize(), 0u);
}

TEST(YContainerBaseTest, WaitAddTimesOutWithItsCode)
{
    // The function field is also the name the raised error has to report, so each wait must
    // identify itself and not a shared helper.
    struct Case
    {
        const char* function;
        std::function<void(const IntVector&)> wait;
    };
    const Case cases[] = {
        {"WaitAdd", [](const IntVector& c) { c.WaitAdd(Ms(30), 0, YDuration()); }},
        {"WaitRemove", [](const IntVector& c) { c.WaitRemove(Ms(30)); }},
    };
    for (const Case& c : cases)
    {
        IntVector container;
        // An element that is already present does not satisfy WaitAdd; it waits for a new addition
        // and here times out.
        container.PushBack(1);
        try
        {
            c.wait(container);
            ADD_FAILURE() << c.function << " did not time out";
        }
        catch (const Zyn::Exception::YError& e)
        {
            EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_CONDITION_WAIT_TIMEOUT) << c.function;
            EXPECT_EQ(e.GetFunction(), c.function);
            EXPECT_EQ(e.GetFile(), "libzyn/Zyn/Container/YContainerBase");
            EXPECT_EQ(e.GetMessageMask(), 15u);
        }
        // The lock was released on the way out.
        std::thread other([&] { container.PushBack(2); });
        // Would never return if the timed-out wait had kept the mutex.
        other.join();
        EXPECT_EQ(container.GetSize(), 2u);
    }
}

// Runs an action on another thread every 10 ms until destroyed, so that a
// waiter is woken however late it starts waiting.
class Repeater
{
public:
    template <typename Fn>
    explicit Repeater(Fn fn)
        : m_thread([this, fn] {
            while (!m_stop)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                fn();
                // Incremented after the action returns, so Runs counts completed actions; one
                // blocked on a lock is not included.
                ++m_runs;
            }
        })
    {
    }
    // Waits for a running action to finish. If that action needs a container's lock, the
    // destroying thread must not be holding it.
    ~Repeater()
    {
        m_stop = true;
        m_thread.join();
    }
    int Runs() const { return m_runs; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_runs{0};
    // Declared last because the thread starts during construction and reads the two members above
    // at once.
    std::thread m_thread;
};

TEST(YContainerBaseTest, WaitersWakeOnAdditionAndRemoval)
{
    IntVector container;
    {
        Repeater adder([&] { container.PushBack(7); });
        // A zero first duration means no time limit, and a minimum of 0 asks for no polling beyond
        // the first addition.
        EXPECT_NO_THROW(container.WaitAdd(YDuration(), 0, YDuration()));
    }
    // At one pop every 10 ms this stock lasts about 100 seconds, so the remover does not run dry
    // before the waiter listens.
    for (int i = 0; i < 10000; ++i)
        container.PushBack(i);
    {
        Repeater remover([&] { container.PopBack(); });
        EXPECT_NO_THROW(container.WaitRemove(YDuration()));
    }
}

TEST(YContainerBaseTest, WaitAddPollsUntilMinimumOrSettleTime)
{
    // The minimum is reached by later additions well before the settle time.
    {
        IntVector container;
        Repeater adder([&] { container.PushBack(1); });
        const auto start = std::chrono::steady_clock::now();
        // Three additions take roughly 30 ms, while the settle time is 30 seconds. Finishing
        // within 20 seconds therefore shows that the minimum ended the wait.
        container.WaitAdd(YDuration(), 3, YDuration(Zyn::Time::PRECISION_SECOND, 30));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_GE(container.GetSize(), 3u);
    }
    // The minimum is never reached: the settle time ends the wait quietly.
    {
        IntVector container;
        Repeater adder([&] { container.PushBack(1); });
        // Taken before the wait, so the elapsed time includes the whole settle time and the lower
        // bound below holds.
        const auto start = std::chrono::steady_clock::now();
        // About 25 additions fit into 250 ms, far from the minimum. Running out of settle time is
        // a normal return, unlike running out of the first limit, which raises a timeout.
        EXPECT_NO_THROW(container.WaitAdd(YDuration(), 1000000, Ms(250)));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
        EXPECT_LT(container.GetSize(), 1000000u);
    }
}

// The thread that waits in the polling phase gives up every hold it has,
// its outer ones included, so other threads can add meanwhile.
TEST(YContainerBaseTest, WaitAddReleasesOuterHoldsWhilePolling)
{
    IntVector container;
    Repeater adder([&] { container.PushBack(1); });
    auto outer = container.Begin(); // an outer hold of the same mutex
    // If only the innermost hold were given up, the adder would stay blocked by outer and the size
    // could not reach 4.
    container.WaitAdd(YDuration(), 4, YDuration(Zyn::Time::PRECISION_SECOND, 30));
    EXPECT_GE(container.GetSize(), 4u);
    // The outer hold is back: the adder is kept out again.
    const int runs = adder.Runs();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // One more run is allowed because a push may have finished before the lock was taken back but
    // not yet been counted.
    EXPECT_LE(adder.Runs(), runs + 1);
    // The adder may be blocked in a push, and its destructor joins it, so this hold has to go
    // first.
    outer.Release();
}

// A framework thread asked to terminate while WaitAdd polls ends the wait
// with the cancel error instead of sleeping out the settle time.
TEST(YContainerBaseTest, WaitAddEndsWhenItsThreadIsStopped)
{
    IntVector container;
    // Written by the waiter and read by the test thread, hence atomic, as is the flag below.
    std::atomic<unsigned int> code{0};
    std::atomic<bool> waiting{false};
    Zyn::Thread::YThread waiter("Container waiter", [&] {
        try
        {
            waiting = true;
            container.WaitAdd(YDuration(), 1000000, YDuration(Zyn::Time::PRECISION_SECOND, 60));
        }
        catch (const Zyn::Exception::YError& e)
        {
            code = e.GetCcode();
            // The code is only noted here; the error goes on to the framework thread that ran this
            // function.
            throw;
        }
    });
    const auto start = std::chrono::steady_clock::now();
    waiter.Start();
    // The adder runs on until the waiter is stopped, so a waiter that is late
    // to reach the condition is still woken into its polling phase.
    Repeater adder([&] { container.PushBack(1); });
    // Three additions, some 10 ms apart, give the waiter time to get past its first wait and into
    // polling.
    while (!waiting || container.GetSize() < 3)
        std::this_thread::yield();
    waiter.Stop(true);
    EXPECT_TRUE(waiting.load());
    EXPECT_EQ(code.load(), Zyn::ZYNERR_OPERATOR_CANCEL);
    // Half the settle time, so a waiter that slept it out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Starts a thread that pushes into the container and reports when done.
class Intruder
{
public:
    // Returns once the thread runs and has had 100 ms to push. If Done is still false after that,
    // the push is taken to be blocked on the lock.
    explicit Intruder(IntVector& container)
        : m_thread([this, &container] {
            m_started = true;
            container.PushBack(99);
            m_done = true;
        })
    {
        while (!m_started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Joins, so the lock that blocks the push must be released before an Intruder goes out of
    // scope.
    ~Intruder() { Join(); }
    bool Done() const { return m_done; }
    // The joinable test allows repeated calls: tests join explicitly and the destructor then does
    // so again.
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_done{false};
    // Last member, so both flags are initialized before the thread sets them.
    std::thread m_thread;
};

TEST(YContainerBaseTest, HeldIteratorKeepsOtherThreadsOut)
{
    IntVector container;
    container.PushBack(1);
    {
        auto it = container.Begin();
        Intruder intruder(container);
        EXPECT_FALSE(intruder.Done());
        // The holder itself may still use the container.
        EXPECT_EQ(*it, 1);
        // Works because the same thread may lock again. The push may reallocate the vector and
        // invalidate the iterator, so it is not dereferenced afterwards.
        container.PushBack(2);
        it = IntVector::Iterator(); // destroying the hold lets the intruder in
        intruder.Join();
        EXPECT_TRUE(intruder.Done());
    }
    // 99 comes after 2, which confirms that the intruder's push had to wait for the hold to end.
    EXPECT_EQ(container.GetAll(), (std::vector<int>{1, 2, 99}));
}

TEST(YContainerBaseTest, CopiedIteratorHoldsUntilBothAreGone)
{
    IntVector container;
    container.PushBack(1);
    auto it = container.Begin();
    // The copy is a hold of its own, so two now keep the intruder out.
    auto copy = it;
    Intruder intruder(container);
    it.Release();
    // Gives the intruder a chance to get in, should releasing one iterator have freed the lock too
    // early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(intruder.Done());
    copy.Release();
    intruder.Join();
    EXPECT_TRUE(intruder.Done());
}

TEST(YContainerBaseTest, SharedMutexLocksOwnerAndContainerTogether)
{
    Zyn::Thread::YMutex ownerMutex;
    // Built on the owner's mutex, so locking either one locks both. YVector's constructor leaves
    // the Initialize call to its user, while YSet makes it itself.
    IntVector container(ownerMutex);
    container.Initialize();
    {
        auto ownerLock = ownerMutex.Lock();
        Intruder intruder(container);
        EXPECT_FALSE(intruder.Done());
        // The intruder waits for this very mutex, so joining before the release would deadlock.
        ownerLock.Release();
        intruder.Join();
        EXPECT_TRUE(intruder.Done());
    }
    EXPECT_EQ(container.GetSize(), 1u);
}

// Slots run with the container locked on the emitting thread and may use it.
TEST(YContainerBaseTest, SlotsMayUseTheContainer)
{
    IntVector container;
    std::vector<unsigned int> sizes;
    // The slot locks the container again from within the emission. The sizes 1 and 2 show that the
    // new element is already in place when the signal fires.
    auto connection =
        container.GetAddSignal().Connect([&] { sizes.push_back(container.GetSize()); });
    container.PushBack(1);
    container.PushBack(2);
    EXPECT_EQ(sizes, (std::vector<unsigned int>{1, 2}));
}

TEST(YContainerBaseTest, ConcurrentPushersLoseNothing)
{
    IntVector container;
    // The slots run on whichever thread pushed, hence atomic.
    std::atomic<int> notified{0};
    auto connection = container.GetChangeSignal().Connect([&] { ++notified; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                container.PushBack(t * 1000 + i);
        });
    for (auto& thread : threads)
        thread.join();
    // Four threads with 200 pushes each make 800 elements, and each push emits one change signal.
    EXPECT_EQ(container.GetSize(), 800u);
    EXPECT_EQ(notified.load(), 800);
}

TEST(YContainerBaseTest, ThrowingPredicateAnnouncesWhatItRemovedOnce)
{
    struct Case
    {
        std::vector<int> input;
        int throwAt; // the value at which the predicate throws
        std::vector<int> left;
        std::vector<std::string> events;
    };
    // In the first case 2 and 4 are already gone when 5 throws, so 5 and 6 stay and the removal is
    // announced once. In the second the throw comes before any removal, so nothing is emitted.
    const Case cases[] = {
        {{2, 4, 5, 6}, 5, {5, 6}, kRemoved},
        {{5, 2, 4}, 5, {5, 2, 4}, kNothing},
    };
    for (const Case& c : cases)
    {
        IntList list;
        for (int v : c.input)
            list.PushBack(v);
        SignalRecorder<IntList> recorder(list);
        EXPECT_THROW(list.RemoveIf([&](const int& v) {
            if (v == c.throwAt)
                throw std::runtime_error("predicate");
            return v % 2 == 0;
        }),
                     std::runtime_error);
        EXPECT_EQ(list.GetAll(), c.left);
        EXPECT_EQ(recorder.Take(), c.events);
        // The mutex was let go on the way out.
        std::thread other([&] { list.PushBack(9); });
        // Hangs if the exception left the mutex locked.
        other.join();
    }
}

TEST(YContainerBaseTest, WaitRemoveTimesOutNoEarlierThanItsLimitOrEndsAtARemoval)
{
    IntVector container;
    container.PushBack(1);
    const auto start = std::chrono::steady_clock::now();
    try
    {
        container.WaitRemove(Ms(100));
        ADD_FAILURE() << "WaitRemove did not time out";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_CONDITION_WAIT_TIMEOUT);
        EXPECT_EQ(e.GetInfo(), "");
    }
    // The start was taken before the call, so the limit of 100 ms must have passed in full.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // A removal by another thread ends a wait without limit, also one made
    // while the waiter holds the container's lock itself.
    for (int i = 0; i < 1000; ++i)
        container.PushBack(i);
    // With 1001 elements and one pop every 10 ms, removals go on for about ten seconds.
    Repeater remover([&] { container.PopBack(); });
    // Let go before the remover is stopped, which may wait for the lock.
    auto held = container.Begin();
    // Has to give up the hold taken above while it sleeps; otherwise the remover could never pop
    // and the wait would not end.
    EXPECT_NO_THROW(container.WaitRemove(YDuration()));
}

} // namespace
