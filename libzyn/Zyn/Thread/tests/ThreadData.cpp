/*
 * Checks a store that keeps one object per thread. It covers creation on request, adoption of an
 * offered object, release by hand or at thread end, and recovery after the store could not get its
 * system key. Tracker supplies the factory and the deleter, so the tests can compare how many
 * objects were made with how many were destroyed and on which thread. The last test also installs
 * a global logger that calls back into the store, so it has to restore the logging state and the
 * process's keys before it ends.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/Unix/YThreadData.h"
#include "Zyn/Thread/YThread.h"

using Zyn::Thread::YThreadData;

namespace
{

struct Value
{
    explicit Value(int v)
        : m_value(v)
    {
    }
    int m_value;
};

// Counts what the store makes and destroys, and on which threads.
struct Tracker
{
    // Both lambdas capture this tracker, so it must outlive the store. The tests declare the
    // tracker first, which makes the store go first at scope end. The caller owns the returned
    // store.
    YThreadData<Value>* MakeStore(bool cleanup)
    {
        return new YThreadData<Value>(
            [this]() {
                ++m_made;
                // The number is a mere label. Two threads in the factory at once may both
                // increment and then both read 2, so the tests compare addresses and counts
                // instead.
                return new Value(m_made.load());
            },
            [this](Value* value) {
                {
                    // Threads that end together may run the deleter at the same time, so the list
                    // needs the lock. The count of made objects is atomic and does without.
                    std::lock_guard<std::mutex> guard(m_mutex);
                    m_destroyedOn.push_back(Zyn::Thread::GetThreadId());
                }
                delete value;
            },
            cleanup);
    }
    std::atomic<int> m_made{0};
    std::mutex m_mutex;
    std::vector<unsigned long long> m_destroyedOn;
};

} // namespace

TEST(YThreadDataTest, RequestsWithoutCreationOrOfferReturnNull)
{
    Tracker tracker;
    std::unique_ptr<YThreadData<Value>> store(tracker.MakeStore(true));
    EXPECT_EQ(nullptr, store->GetThreadSpecificData(false));
    EXPECT_EQ(0, tracker.m_made.load());

    Value* made = store->GetThreadSpecificData(true);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(made, store->GetThreadSpecificData(true)); // nothing new is made
    EXPECT_EQ(made, store->GetThreadSpecificData(false));
    Value offered(99);
    EXPECT_EQ(made, store->GetThreadSpecificData(false, &offered)); // the old value stays
    EXPECT_EQ(1, tracker.m_made.load());

    store->Deallocate();
    EXPECT_EQ(nullptr, store->GetThreadSpecificData(false));
    // Deallocate emptied this thread's slot, so the offer refused above is now adopted. The object
    // lives on the stack and must be detached with Clear, because the tracker's deleter would call
    // delete on it.
    EXPECT_EQ(&offered, store->GetThreadSpecificData(false, &offered));
    store->Clear(); // detaches without destroying
    EXPECT_EQ(nullptr, store->GetThreadSpecificData(false));
    EXPECT_EQ(99, offered.m_value);
}

TEST(YThreadDataTest, ConcurrentFirstRequestsGetOneObjectEach)
{
    Tracker tracker;
    std::unique_ptr<YThreadData<Value>> store(tracker.MakeStore(true));
    std::mutex mutex;
    std::set<Value*> seen;
    // Starting gate: the threads spin until it opens, so their first requests fall as close
    // together as possible.
    std::atomic<bool> go(false);
    std::atomic<int> done(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
    {
        threads.emplace_back([&]() {
            while (!go.load())
            {
                Zyn::Thread::Yield();
            }
            Value* value = store->GetThreadSpecificData(true);
            EXPECT_EQ(value, store->GetThreadSpecificData(true));
            {
                std::lock_guard<std::mutex> guard(mutex);
                seen.insert(value);
            }
            ++done;
            // Keep the object alive until every thread has one, so no
            // address is reused.
            while (done.load() < 8)
            {
                Zyn::Thread::Yield();
            }
        });
    }
    go = true;
    // Clean-up at thread end has finished once join returns, so the tracker's list can be read
    // below without its mutex.
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(8u, seen.size());
    EXPECT_EQ(8, tracker.m_made.load());
    // Each thread's object went with its thread.
    EXPECT_EQ(8u, tracker.m_destroyedOn.size());
}

// Runs the same body on a YThread and on a plain std::thread, then once with clean-up switched
// off. The expected number of destroyed objects is 1, 1 and 0.
TEST(YThreadDataTest, ObjectsAreDestroyedOnTheirThreadWhenItEnds)
{
    struct Case
    {
        const char* name;
        bool framework;
        bool cleanup;
        size_t destroyed;
    };
    const Case cases[] = {
        {"framework thread", true, true, 1},
        {"other thread", false, true, 1},
        {"without clean-up", true, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Tracker tracker;
        std::unique_ptr<YThreadData<Value>> store(tracker.MakeStore(c.cleanup));
        unsigned long long ranOn = 0;
        Value* kept = nullptr;
        auto body = [&]() {
            ranOn = Zyn::Thread::GetThreadId();
            kept = store->GetThreadSpecificData(true);
            // The object must survive until the body has returned; destruction belongs to the end
            // of the thread.
            EXPECT_TRUE(tracker.m_destroyedOn.empty());
        };
        if (c.framework)
        {
            Zyn::Thread::YThread thread("data", body);
            thread.Start();
            thread.Join();
        }
        else
        {
            std::thread(body).join();
        }
        ASSERT_EQ(c.destroyed, tracker.m_destroyedOn.size());
        if (c.destroyed)
        {
            EXPECT_EQ(ranOn, tracker.m_destroyedOn[0]);
        }
        else
        {
            // With clean-up off the object outlived its thread, so the test frees it. In the other
            // cases the pointer is already dangling here and is left alone.
            delete kept;
        }
    }
}

// An empty factory is accepted by the constructor and matters only when creation is requested. The
// failed request leaves nothing behind, so a later plain request still answers null.
TEST(YThreadDataTest, StoreWithoutFactoryRaisesWhenAskedToCreate)
{
    YThreadData<Value> store(
        boost::function<Value*()>(), [](Value* v) { delete v; }, false);
    try
    {
        store.GetThreadSpecificData(true);
        FAIL() << "no error";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(Zyn::ZYNERR_UNEXPECTED_OS_ERROR, e.GetCcode());
    }
    EXPECT_EQ(nullptr, store.GetThreadSpecificData(false));
}

namespace
{

// A global logger that asks a store for this thread's object with every line
// it writes, as a logger keeping its state in such a store does.
class AskingLogger : public Zyn::Log::YLogBase
{
public:
    AskingLogger()
        : YLogBase([this]() { return new Zyn::Log::YLogCtx(this); })
    {
    }
    // Runs inside the logging call, on the thread that logs. While m_store is null nothing is
    // recorded, which keeps the "ready" line out of the answers. The answers have no lock, so
    // logging must stay on one thread while a store is set.
    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        ctx.Reset();
        if (YThreadData<Value>* store = m_store.load())
        {
            m_answers.push_back(store->GetThreadSpecificData(true));
        }
    }
    std::atomic<YThreadData<Value>*> m_store{nullptr};
    std::vector<Value*> m_answers;
};

} // namespace

// The store's key cannot be made (every key of the process is taken): the
// failure is logged, and the logger asks the same store again on the same
// thread. That request gets nothing at once; the first raises the failure,
// and once keys are free again the store works.
TEST(YThreadDataTest, RequestFromTheLoggingOfAFailedKeyDoesNotWait)
{
    const unsigned int errnoLogType = 510;
    auto owned = std::make_unique<AskingLogger>();
    // Ownership moves into the global logger on the next line; this plain pointer keeps the test's
    // access to m_store and m_answers.
    AskingLogger* logger = owned.get();
    Zyn::Log::InstallGlobalLogger(std::move(owned));
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    const bool wasEnabled = registrar.IsMessageEnabled(errnoLogType);
    registrar.EnableMessage(errnoLogType);
    // The logger's own store has its key before the keys run out.
    ZYN_LOG(errnoLogType, Zyn::YString(), "ready");

    Tracker tracker;
    std::unique_ptr<YThreadData<Value>> store(tracker.MakeStore(true));
    logger->m_store = store.get();

    std::vector<pthread_key_t> taken;
    pthread_key_t key;
    // Takes keys until the system refuses one. The store already exists at this point, but it asks
    // for its key on the first request, so that request is the one that fails.
    while (pthread_key_create(&key, nullptr) == 0)
    {
        taken.push_back(key);
    }

    // Before the fix the request below waited for itself for ever.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    // Turns a hang into a failed run after 30 seconds. A thread stuck in the request cannot be
    // unwound, hence _Exit, which ends the process without running destructors.
    std::thread watchdog([&]() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&]() { return done; }))
        {
            std::fprintf(stderr, "the store's request waits for itself\n");
            std::_Exit(1);
        }
    });
    // The value 1 is neither null nor a real object. Finding it unchanged afterwards proves that
    // the call threw instead of returning null.
    Value* answer = reinterpret_cast<Value*>(1);
    int code = 0;
    try
    {
        answer = store->GetThreadSpecificData(true);
    }
    catch (const Zyn::Exception::YError& error)
    {
        code = static_cast<int>(error.GetCcode());
    }
    {
        // Setting the flag under the mutex keeps the watchdog from missing the change between
        // testing its predicate and going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
    // The keys go back before the first assertion, so an early return cannot leave the process
    // without any, and the retry below can get one.
    for (pthread_key_t made : taken)
    {
        pthread_key_delete(made);
    }
    logger->m_store = nullptr;

    EXPECT_EQ(reinterpret_cast<Value*>(1), answer) << "the failure was raised";
    EXPECT_NE(0, code);
    // Exactly one null: the failure logged a single line, and the request nested in that line was
    // answered with nothing.
    EXPECT_EQ(std::vector<Value*>{nullptr}, logger->m_answers);
    EXPECT_EQ(0, tracker.m_made.load());

    Value* made = store->GetThreadSpecificData(true);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(made, store->GetThreadSpecificData(false));
    // This thread lives on after the store, so its object is released by hand and not at thread
    // end.
    store->Deallocate();

    if (!wasEnabled)
    {
        registrar.DisableMessage(errnoLogType);
    }
    // The context was created with a pointer to this logger, so this thread's copy is released
    // before the logger is replaced.
    logger->ReleaseThreadSpecificContext();
    Zyn::Log::InstallGlobalLogger(nullptr);
}
