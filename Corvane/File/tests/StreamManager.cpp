// The stream managers: process-wide ids, holders, and closes that wait for
// the last holder (woken, not polled) in the caller or on the close worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/File/YBackupStream.h"
#include "Corvane/File/YRestoreStreamBase.h"
#include "Corvane/File/YStreamManager.h"
#include "StreamTestSupport.h"
#include "Zyn/Thread/ThreadId.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using Clock = std::chrono::steady_clock;
using Corvane::File::IFileBackup;
using Corvane::File::IFileRestore;
using Corvane::File::YBackupStream;
using Corvane::File::YRestoreStream;
using Corvane::File::YStreamManager;

// A stream that records where and when it was destroyed.
struct TestStream
{
    TestStream(Zyn::YString id_, std::atomic<std::thread::id>* destroyedOn_)
        : id(std::move(id_))
        , destroyedOn(destroyedOn_)
    {
    }
    ~TestStream()
    {
        ++destroyedCount();
        if (destroyedOn != nullptr)
            *destroyedOn = std::this_thread::get_id();
    }
    static std::atomic<int>& destroyedCount()
    {
        static std::atomic<int> s_count(0);
        return s_count;
    }
    Zyn::YString id;
    std::atomic<std::thread::id>* destroyedOn;
};
} // namespace

namespace Corvane
{
namespace File
{
template <>
struct StreamIdPrefix<TestStream>
{
    static const char* Get() { return "ts"; }
};
} // namespace File
} // namespace Corvane

namespace
{
typedef YStreamManager<YBackupStream, unsigned int, unsigned int, unsigned int, IFileBackup&,
                       boost::function<bool()>>
    BackupManager;
typedef YStreamManager<TestStream, std::atomic<std::thread::id>*> TestManager;

// Runs first in the process: the counters start at 0.
TEST(StreamManager, IdsCountPerStreamKindAcrossManagers)
{
    StreamTest::YTestObject object;
    BackupManager first;
    BackupManager second;
    std::vector<std::string> ids;
    for (BackupManager* manager : {&first, &second, &first})
    {
        Zyn::YString id;
        manager->Create(id, 65536, 10, 10, object, boost::function<bool()>());
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"bs0", "bs1", "bs2"}));
    TestManager tests;
    Zyn::YString id;
    tests.Create(id, nullptr);
    EXPECT_EQ(std::string(id), "ts0");
    EXPECT_EQ(first.GetStreamIdList(), (std::vector<Zyn::YString>{"bs0", "bs2"}));
    EXPECT_EQ(std::string(first.Get("bs2")->GetStreamId()), "bs2");
    first.CloseAll();
    second.CloseAll();
    EXPECT_TRUE(first.GetStreamIdList().empty());
}

TEST(StreamManager, UnknownIdsFailAndChangeNothing)
{
    TestManager manager;
    Zyn::YString id;
    manager.Create(id, nullptr);
    struct Case
    {
        std::function<void()> call;
        const char* function;
    };
    const std::vector<Case> cases = {
        {[&] { manager.Get("bs99"); }, "Get"},
        {[&] { manager.Close("bs99"); }, "Close"},
        {[&] { manager.CloseLater("bs99", [] {}); }, "Close"},
    };
    for (const Case& c : cases)
    {
        const ZynTest::CaughtError error = ZynTest::ExpectYError(c.call);
        EXPECT_EQ(error.code, 58u);
        EXPECT_EQ(error.info, "Invalid streamId: bs99");
        EXPECT_EQ(error.function, c.function);
        EXPECT_EQ(error.file, "Corvane/File/YStreamManager");
    }
    EXPECT_EQ(manager.GetStreamIdList(), std::vector<Zyn::YString>{id});
}

TEST(StreamManager, IdsListInTextOrder)
{
    TestManager manager;
    std::vector<Zyn::YString> made;
    while (made.empty() || made.back().size() < 4) // up to a two-digit number
    {
        Zyn::YString id;
        manager.Create(id, nullptr);
        made.push_back(id);
    }
    // Keep the last one-digit and the first two-digit id.
    const Zyn::YString one = made[made.size() - 2];
    const Zyn::YString two = made.back();
    for (const Zyn::YString& id : made)
        if (id != one && id != two)
            manager.Close(id);
    EXPECT_EQ(manager.GetStreamIdList(), (std::vector<Zyn::YString>{two, one}));
}

// A close with another holder returns right after the holder lets go, and
// destroys the stream in the closing thread; meanwhile the stream is gone
// from the map. One wait line per second of waiting but every 30th.
TEST(StreamManager, CloseWaitsForTheLastHolderAndIsWoken)
{
    ZynTest::ScopedRecordingLogger logger({510});
    TestManager manager;
    std::atomic<std::thread::id> destroyedOn;
    Zyn::YString id;
    manager.Create(id, &destroyedOn);
    TestManager::StreamPtr held = manager.Get(id);
    EXPECT_EQ(manager.GetHolderCount(id), 1u);
    std::atomic<long long> releasedAt(0);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        EXPECT_TRUE(manager.GetStreamIdList().empty());
        ZynTest::ExpectYError([&] { manager.Get(id); });
        releasedAt = Clock::now().time_since_epoch().count();
        held.reset();
    });
    manager.Close(id);
    const long long closedAt = Clock::now().time_since_epoch().count();
    holder.join();
    EXPECT_EQ(destroyedOn.load(), std::this_thread::get_id());
    EXPECT_LT(closedAt - releasedAt.load(),
              std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100)).count());
    EXPECT_EQ(logger->LinesContaining("Waiting on stream_close for stream: " + id).size(), 1u);
    EXPECT_EQ(logger->LinesContaining("Stream close succesful for stream: " + id).size(), 1u);
}

TEST(StreamManager, CloseWithoutHoldersCostsNoWait)
{
    TestManager manager;
    std::vector<Zyn::YString> ids(3);
    for (Zyn::YString& id : ids)
        manager.Create(id, nullptr);
    const Clock::time_point start = Clock::now();
    manager.Close(ids[0]);
    manager.CloseAll();
    TestManager empty;
    empty.CloseAll();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(manager.GetStreamIdList().empty());
}

// A later close returns at once; the close worker destroys the stream once
// the last holder let go (never the holder's thread) and then runs done.
TEST(StreamManager, CloseLaterRunsDoneOnTheCloseWorkerAfterTheLastHolder)
{
    TestManager manager;
    std::atomic<std::thread::id> destroyedOn;
    Zyn::YString id;
    manager.Create(id, &destroyedOn);
    TestManager::StreamPtr held = manager.Get(id);
    std::promise<std::thread::id> done;
    const Clock::time_point start = Clock::now();
    manager.CloseLater(id, [&done] { done.set_value(std::this_thread::get_id()); });
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
    std::future<std::thread::id> finished = done.get_future();
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(manager.GetStreamIdList().empty());
    std::thread holder([&] { held.reset(); });
    const std::thread::id holderThread = holder.get_id();
    holder.join();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::thread::id doneOn = finished.get();
    EXPECT_NE(doneOn, holderThread);
    EXPECT_NE(doneOn, std::this_thread::get_id());
    EXPECT_EQ(destroyedOn.load(), doneOn);
}

// CloseAllLater with streams held by several threads completes once, after
// the last; with no streams it completes at once in the caller.
TEST(StreamManager, CloseAllLaterCompletesOnceAfterEveryStream)
{
    TestManager manager;
    std::vector<TestManager::StreamPtr> held;
    for (int i = 0; i < 4; ++i)
    {
        Zyn::YString id;
        held.push_back(manager.Create(id, nullptr));
    }
    std::atomic<int> completions(0);
    std::mutex mutex;
    std::condition_variable finished;
    manager.CloseAllLater([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++completions;
        finished.notify_all();
    });
    std::vector<std::thread> holders;
    for (TestManager::StreamPtr& stream : held)
        holders.emplace_back([&stream] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stream.reset();
        });
    for (std::thread& holder : holders)
        holder.join();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(finished.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return completions.load() > 0; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(completions.load(), 1);
    bool now = false;
    manager.CloseAllLater([&now] { now = true; });
    EXPECT_TRUE(now);
}

// Closes and lookups racing from several threads: every stream is destroyed
// exactly once and no lookup finds a closed stream.
TEST(StreamManager, ConcurrentGetAndCloseLoseNothing)
{
    const int before = TestStream::destroyedCount().load();
    {
        TestManager manager;
        std::vector<Zyn::YString> ids(64);
        for (Zyn::YString& id : ids)
            manager.Create(id, nullptr);
        std::atomic<bool> stop(false);
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&] {
                while (!stop.load())
                    for (const Zyn::YString& id : manager.GetStreamIdList())
                    {
                        try
                        {
                            TestManager::StreamPtr stream = manager.Get(id);
                            EXPECT_EQ(stream->id, id);
                        }
                        catch (const Zyn::Exception::YError&)
                        {
                        }
                    }
            });
        for (std::size_t i = 0; i < ids.size(); ++i)
        {
            if (i % 2 == 0)
                manager.Close(ids[i]);
            else
                manager.CloseLater(ids[i], [] {});
        }
        stop = true;
        for (std::thread& reader : readers)
            reader.join();
        EXPECT_TRUE(manager.GetStreamIdList().empty());
    }
    // The later closes have run when the manager is gone.
    EXPECT_EQ(TestStream::destroyedCount().load() - before, 64);
}
} // namespace
