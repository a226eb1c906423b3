// Twelve backup streams of three objects run their batches at once while the
// master task pool is held at five workers and serves every command: all
// finish, no command task waits for a batch, and streams told FLUSH_REPLY are
// woken by their object's progress.
#include "Corvane/File/YBackupStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Corvane/File/tests/StreamTestSupport.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace Corvane::File;
using StreamTest::YTestObject;
typedef Zyn::IO::YCommand::Ptr CommandPtr;

// An object whose streams take turns: only the stream whose turn it is gets
// the next file, the others FLUSH_REPLY until the turn moves on (which is
// progress and wakes them).
class YTurnObject : public YTestObject
{
public:
    YTurnObject(std::vector<std::string> streamIds, std::vector<std::string> files)
        : m_streamIds(std::move(streamIds))
    {
        AddFiles(files);
        m_script = [this](const Zyn::YString& streamId) { return Next(streamId); };
    }

    YFileAction Next(const Zyn::YString& streamId)
    {
        // Batches never run on the master pool.
        if (Zyn::Thread::GetTaskManager() == Zyn::Thread::GetGlobalTaskManager())
            ++m_onMasterPool;
        StreamTest::Item item;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_items.empty())
                return YFileAction::NoMoreFiles("objectbase");
            if (m_streamIds[m_turn % m_streamIds.size()] != std::string(streamId))
            {
                ++m_flushes;
                return YFileAction::FlushReply("objectbase_state_transition");
            }
            ++m_turn;
            item = m_items.front();
            m_items.pop_front();
        }
        YFileAction action = Make(item);
        m_progress.Notify();
        return action;
    }

    std::vector<std::string> m_streamIds;
    unsigned int m_turn = 0;
    std::atomic<unsigned int> m_flushes{0};
    std::atomic<unsigned int> m_onMasterPool{0};
};

// One stream's requests, each served on the master pool through a later
// reply; the reply's completion submits the next request.
struct Chain
{
    YBackupStream* stream = nullptr;
    std::atomic<unsigned int> metadata{0};
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<long long> longestCommandNs{0};
};

struct Finish
{
    std::mutex mutex;
    std::condition_variable changed;
    unsigned int remaining = 0;
};

void Submit(Chain& chain, Finish& finish)
{
    Zyn::Thread::YTask::Param param;
    Zyn::Thread::YTask::Submit(
        "stream command",
        [&chain, &finish]() {
            const auto started = std::chrono::steady_clock::now();
            YDeferredReply::Ptr deferred = YDeferredReply::Create(
                StreamTest::PiecesRequest({}),
                [&chain, &finish](const CommandPtr&, const CommandPtr& reply) {
                    bool last = false;
                    if (reply->GetError().IsErrorSet())
                    {
                        chain.failed = true;
                        last = true;
                    }
                    else
                    {
                        for (const auto& piece : reply->GetReplyResult<Zyn::JSON::YArray>("pieces"))
                        {
                            if (piece->AsObject().Get<Zyn::YString>("piece_type", 15) ==
                                "group_metadata")
                                ++chain.metadata;
                        }
                        last = reply->GetReplyResult<bool>("no_more_files");
                    }
                    if (!last)
                    {
                        Submit(chain, finish);
                        return;
                    }
                    chain.done = true;
                    std::lock_guard<std::mutex> lock(finish.mutex);
                    --finish.remaining;
                    finish.changed.notify_all();
                });
            chain.stream->ServiceCommand(deferred);
            const long long took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count();
            long long longest = chain.longestCommandNs.load();
            while (took > longest && !chain.longestCommandNs.compare_exchange_weak(longest, took))
            {
            }
        },
        param);
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer on a loaded machine a command that does not wait
// takes over half a second too (twelve streams' threads on the same cores):
// its time no longer tells the two apart.
constexpr bool kBoundCommands = false;
#else
constexpr bool kBoundCommands = true;
#endif

TEST(BackupStreamsConcurrent, TwelveStreamsOnAMasterPoolOfFive)
{
    if (!kBoundCommands)
    {
        std::printf("ThreadSanitizer: command times are not bounded in this build (its slowdown "
                    "puts a command that does not wait for its batch near one that does)\n");
    }
    Zyn::Thread::YTaskManager::Param held = Zyn::Thread::GetMasterTaskManagerParam();
    held.maxThreadCount = 5;
    held.strictThreadMaximum = true;
    Zyn::Thread::InitializeTaskLayer(held);
    ASSERT_NE(Zyn::Thread::GetGlobalTaskManager(), nullptr);

    ZynTest::TempDir dir;
    std::vector<std::unique_ptr<YTurnObject>> objects;
    std::vector<std::unique_ptr<YBackupStream>> streams;
    const unsigned int kFiles = 12;
    for (unsigned int o = 0; o < 3; ++o)
    {
        std::vector<std::string> files;
        for (unsigned int i = 0; i < kFiles; ++i)
        {
            const std::string path = dir / ("o" + std::to_string(o) + "f" + std::to_string(i));
            ZynTest::WriteFile(path, std::string(5000 + 100 * i, static_cast<char>('a' + i)));
            files.push_back(path);
        }
        std::vector<std::string> ids;
        for (unsigned int s = 0; s < 4; ++s)
            ids.push_back("bs" + std::to_string(s + 1));
        objects.emplace_back(new YTurnObject(ids, files));
        for (const std::string& id : ids)
            streams.emplace_back(new YBackupStream(id, 1u << 20, 100, 4, *objects.back(),
                                                   boost::function<bool()>()));
    }
    std::vector<std::unique_ptr<Chain>> chains;
    Finish finish;
    finish.remaining = static_cast<unsigned int>(streams.size());
    for (auto& stream : streams)
    {
        chains.emplace_back(new Chain);
        chains.back()->stream = stream.get();
    }
    for (auto& chain : chains)
        Submit(*chain, finish);
    {
        std::unique_lock<std::mutex> lock(finish.mutex);
        EXPECT_TRUE(finish.changed.wait_for(lock, std::chrono::seconds(120),
                                            [&] { return finish.remaining == 0; }));
    }
    // Let the last batches (started after each final reply) settle.
    streams.clear();
    Zyn::Thread::DeinitializeTaskLayer();

    for (unsigned int o = 0; o < 3; ++o)
    {
        unsigned int metadata = 0;
        for (unsigned int s = 0; s < 4; ++s)
        {
            const Chain& chain = *chains[o * 4 + s];
            EXPECT_TRUE(chain.done.load());
            EXPECT_FALSE(chain.failed.load());
            metadata += chain.metadata.load();
            // A command task returns without waiting for its batch (one
            // that waited would wait out a FLUSH_REPLY batch's second).
            if (kBoundCommands)
            {
                EXPECT_LT(chain.longestCommandNs.load(), 500000000LL);
            }
        }
        EXPECT_EQ(metadata, kFiles);
        EXPECT_GT(objects[o]->m_flushes.load(), 0u);
        EXPECT_EQ(objects[o]->m_onMasterPool.load(), 0u);
    }
}
} // namespace
