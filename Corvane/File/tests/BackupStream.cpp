// Backup stream and its worker: the database-id and commit commands, one
// command at a time, the stream's end during a batch, the bounds of a batch
// and the errors of files, enumerations, reads and of the object itself.
#include "Corvane/File/YBackupStream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/File/tests/StreamTestSupport.h"
#include "Zyn/Profile/SystemProfile.h"
#include "Zyn/Time/DisplayString.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace Corvane::File;
using StreamTest::Item;
using StreamTest::YTestObject;

typedef Zyn::IO::YCommand::Ptr CommandPtr;

struct Fixture
{
    ZynTest::TempDir dir;

    // Writes count files of size bytes and returns their paths in order. paths.size() equals i
    // inside the loop, so file i is named by i * 1001: file0, file1001, file2002. A second call on
    // the same fixture starts again at file0 and reuses those paths.
    std::vector<std::string> Files(unsigned int count, unsigned long long size)
    {
        std::vector<std::string> paths;
        for (unsigned int i = 0; i < count; ++i)
        {
            const std::string path = dir / ("file" + std::to_string(paths.size() + i * 1000));
            ZynTest::WriteFile(path, std::string(size, static_cast<char>('a' + i)));
            paths.push_back(path);
        }
        return paths;
    }
};

// Uses the ServiceCommand overload that fills in the reply before it returns. A failed batch
// leaves here as a YError, without a reply.
CommandPtr Get(YBackupStreamBase& stream, const std::vector<std::string>& skip = {})
{
    CommandPtr reply;
    stream.ServiceCommand(StreamTest::PiecesRequest(skip), reply);
    return reply;
}

std::vector<std::string> Types(const CommandPtr& reply)
{
    std::vector<std::string> types;
    for (const auto& piece : reply->GetReplyResult<Zyn::JSON::YArray>("pieces"))
        types.push_back(piece->AsObject().Get<Zyn::YString>("piece_type", 15));
    return types;
}

// Each pair is a group id and its database id; order and duplicates are kept. An empty list still
// sets database_ids to an empty array, unlike a bare request, where the parameter is absent.
CommandPtr SetIds(const std::vector<std::pair<unsigned int, unsigned long long>>& ids)
{
    CommandPtr request = StreamTest::Request("stream_set_database_ids");
    Zyn::JSON::YArray entries;
    for (const auto& id : ids)
    {
        Zyn::JSON::YObject entry;
        entry.Set<unsigned int>("group_id", id.first);
        entry.Set<unsigned long long>("database_id", id.second);
        entries.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(entry)));
    }
    request->SetRequestParam<Zyn::JSON::YArray>("database_ids", std::move(entries));
    return request;
}

// An empty commitId leaves the commit_id parameter out instead of sending an empty string.
// DatabaseIdsAndCommits depends on that: it expects code 59 for the missing parameter and 58 for
// one that does not parse.
CommandPtr Commit(unsigned int groupId, const std::string& commitId)
{
    CommandPtr request = StreamTest::Request("stream_database_commit");
    request->SetRequestParam<unsigned int>("group_id", groupId);
    if (!commitId.empty())
        request->SetRequestParam<Zyn::YString>("commit_id", commitId);
    return request;
}

const char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Sends one stream a table of commands whose rows depend on each other: they change which groups
// await a database id and the highest committed group. A row moved or dropped changes what later
// rows must expect.
TEST(BackupStream, DatabaseIdsAndCommits)
{
    Fixture f;
    YTestObject object;
    const std::vector<std::string> files = f.Files(3, 10);
    object.AddFiles(files);
    YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
    const CommandPtr first = Get(stream);
    EXPECT_EQ(Types(first),
              (std::vector<std::string>{"group_metadata", "begin", "hash", "group_metadata",
                                        "begin", "hash", "group_metadata", "begin", "hash"}));
    // The groups stay held back (data and ends), so neither flag is set.
    EXPECT_FALSE(first->GetReplyResult<bool>("no_more_files"));
    EXPECT_FALSE(first->GetReplyResult<bool>("commit_required"));
    EXPECT_EQ(std::string(stream.LogDumpString()),
              "Stream id: bs1\nMax committed group: 0\nMax files to be processed: 10\n"
              "Files added this (previous) request: 0\nGroups awaiting database id: \n"
              "\t Group id: 1 Path: " +
                  files[0] + "\n\t Group id: 2 Path: " + files[1] +
                  "\n\t Group id: 3 Path: " + files[2] + "\n");

    // Code 0 means the command must succeed and yield a reply. An empty info beside a nonzero code
    // skips the comparison of the message.
    struct Row
    {
        CommandPtr request;
        unsigned int code;
        std::string info;
    };
    // The first row serves groups 1 and 3, so only 2 is left waiting. The second names 2 twice:
    // the first entry uses it up and the repeat is refused, so the third row finds 2 unexpected
    // too. A commit for 5 is accepted though only three groups exist, and so is its repeat; only
    // the smaller 4 breaks the ascending order.
    const std::vector<Row> rows = {
        {SetIds({{1, 101}, {3, 0x300000003ULL}}), 0, ""},
        {SetIds({{2, 102}, {2, 102}}), 58,
         "The QOV is trying to set database ID for an unexpected groupId: "
         "{\"database_id\":102,\"group_id\":2}"},
        {SetIds({{2, 102}}), 58,
         "The QOV is trying to set database ID for an unexpected groupId: "
         "{\"database_id\":102,\"group_id\":2}"},
        {StreamTest::Request("stream_set_database_ids"), 0, ""},
        {Commit(5, kUuid), 0, ""},
        {Commit(5, kUuid), 0, ""},
        {Commit(4, kUuid), 58,
         "Received a group_id in commit that was less than the previous max committed group.  "
         "Commits must always have ascending group_ids"},
        {Commit(6, ""), 59, ""},
        {Commit(6, "not-a-uuid"), 58, "Failed to parse uuid string not-a-uuid"},
        {StreamTest::Request("stream_foo"), 1, "Invalid command for backup stream: stream_foo"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.request->GetMethod()) + " " + row.info);
        CommandPtr reply;
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&] { stream.ServiceCommand(row.request, reply); });
        EXPECT_EQ(e.code, row.code);
        if (row.code != 0)
        {
            EXPECT_FALSE(reply);
            if (!row.info.empty())
            {
                EXPECT_EQ(e.info, row.info);
            }
            if (row.code != 59)
            {
                EXPECT_EQ(e.mask, 510u);
            }
        }
        else
        {
            ASSERT_TRUE(reply);
        }
    }
    // The object hears only of the id requests that passed: the first row with two entries and the
    // request without ids with none. The refused rows add nothing here, although the earlier of
    // them already used up group 2.
    ASSERT_EQ(object.m_databaseIds.size(), 2u);
    ASSERT_EQ(object.m_databaseIds[0].size(), 2u);
    EXPECT_EQ(std::string(object.m_databaseIds[0][0].first.AsUnixPath()), files[0]);
    EXPECT_EQ(object.m_databaseIds[0][0].second, 101u);
    EXPECT_EQ(std::string(object.m_databaseIds[0][1].first.AsUnixPath()), files[2]);
    // This id needs more than 32 bits. Cut to 32 it would be 3, so the comparison shows that the
    // full value reaches the object.
    EXPECT_EQ(object.m_databaseIds[0][1].second, 0x300000003ULL);
    EXPECT_TRUE(object.m_databaseIds[1].empty());
    ASSERT_EQ(object.m_commits.size(), 2u);
    EXPECT_EQ(object.m_commits[1], std::make_pair(Zyn::YString("bs1"), 5u));
    // Both commits for group 6 failed on their commit id, so the highest committed group is still
    // 5: a failed commit does not raise it.
    EXPECT_NE(std::string(stream.LogDumpString()).find("Max committed group: 5\n"),
              std::string::npos);
}

// After two files the object answers each call with CommitRequired, even once the commit has
// arrived. The reply's flag must not simply repeat that demand: it is true when the metadata of
// groups 1 and 2 goes out, and false again after Commit(2), which covers group 1 as well.
TEST(BackupStream, CommitRequiredOnlyWhileGroupsAreUncommitted)
{
    Fixture f;
    YTestObject object;
    const std::vector<std::string> files = f.Files(2, 0);
    unsigned int call = 0;
    object.m_script = [&](const Zyn::YString&) {
        ++call;
        if (call <= 2)
        {
            Item item;
            item.type = YFileAction::INCLUDE;
            item.path = files[call - 1];
            return object.Make(item);
        }
        return YFileAction::CommitRequired("objectbase_state_transition");
    };
    YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
    // Empty files: their metadata pieces wait for the next reply.
    CommandPtr reply = Get(stream);
    EXPECT_FALSE(reply->GetReplyResult<bool>("commit_required"));
    EXPECT_TRUE(stream.UncommittedGroupsExist());
    reply = Get(stream);
    EXPECT_EQ(Types(reply), (std::vector<std::string>{"group_metadata", "group_metadata"}));
    EXPECT_TRUE(reply->GetReplyResult<bool>("commit_required"));
    CommandPtr committed;
    stream.ServiceCommand(Commit(2, kUuid), committed);
    // The worker sees the commit at once, a batch running or not.
    EXPECT_FALSE(stream.UncommittedGroupsExist());
    reply = Get(stream);
    EXPECT_FALSE(reply->GetReplyResult<bool>("commit_required"));
    EXPECT_FALSE(stream.UncommittedGroupsExist());
}

// The object's next action waits until the test lets it go.
struct Gate
{
    // Guards both flags. One condition variable serves both directions, the worker's arrival and
    // the test's release, so each wait tests its own flag. Neither flag is reset: after Open,
    // later calls of Enter pass without waiting.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;

    // Called from the object's script, so it holds the stream's worker inside NextFile. The
    // arrival is announced before the wait; the other way round, worker and test would wait for
    // each other.
    void Enter()
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// The gate holds a batch inside NextFile while three other commands arrive. Each is refused
// instead of queued, and the running batch still replies without an error once the gate opens.
TEST(BackupStream, ASecondCommandAtOnceFailsWithCode1)
{
    YTestObject object;
    Gate gate;
    object.m_script = [&](const Zyn::YString&) {
        gate.Enter();
        return YFileAction::NoMoreFiles("objectbase");
    };
    YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
    std::promise<CommandPtr> replied;
    YDeferredReply::Ptr deferred = YDeferredReply::Create(
        StreamTest::PiecesRequest({}),
        [&](const CommandPtr&, const CommandPtr& r) { replied.set_value(r); });
    // Returns at once: the batch's end replies.
    stream.ServiceCommand(deferred);
    deferred.reset();
    gate.WaitEntered();
    for (const CommandPtr& request : {StreamTest::PiecesRequest({}), Commit(1, kUuid), SetIds({})})
    {
        CommandPtr reply;
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&] { stream.ServiceCommand(request, reply); });
        EXPECT_EQ(e.code, 1u);
        EXPECT_EQ(e.info, "YBackupStream was already servicing command.");
    }
    // Must come before the future is read: the reply waits for the batch, and the batch waits at
    // the gate.
    gate.Open();
    const CommandPtr reply = replied.get_future().get();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->GetError().IsErrorSet());
    EXPECT_TRUE(reply->GetReplyResult<bool>("no_more_files"));
    CommandPtr committed;
    // Once the batch has replied, the stream takes commands again. Group 0 equals the highest
    // committed group, still 0, and an equal group is accepted.
    EXPECT_NO_THROW(stream.ServiceCommand(Commit(0, kUuid), committed));
}

// Here the gate is only a signal: the script opens it on its first call and does not block. The
// object keeps answering FlushReply with no pieces at hand, so the batch goes on waiting for
// progress until the stream is destroyed under it.
TEST(BackupStream, DestroyingAStreamDuringABatchEndsIt)
{
    YTestObject object;
    Gate gate;
    std::atomic<bool> first(true);
    object.m_script = [&](const Zyn::YString&) {
        if (first.exchange(false))
            gate.Open();
        return YFileAction::FlushReply("objectbase_state_transition");
    };
    std::unique_ptr<YBackupStream> stream(
        new YBackupStream("bs1", 1u << 20, 100, 1000, object, boost::function<bool()>()));
    std::promise<CommandPtr> replied;
    YDeferredReply::Ptr deferred = YDeferredReply::Create(
        StreamTest::PiecesRequest({}),
        [&](const CommandPtr&, const CommandPtr& r) { replied.set_value(r); });
    stream->ServiceCommand(deferred);
    deferred.reset();
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.open; });
    }
    const auto started = std::chrono::steady_clock::now();
    stream.reset();
    // Read after the destructor has returned, so the count must be final. The pause further down
    // gives a worker still running time to raise it.
    const unsigned int calls = object.m_nextFileCalls.load();
    // The batch stops within its current (sliced) wait; it never reaches
    // its thousand steps of a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // Destruction does not drop the pending request: it is answered with code 68, so get() returns
    // instead of blocking.
    const CommandPtr reply = replied.get_future().get();
    EXPECT_EQ(reply->GetError().GetCcode(), 68u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(object.m_nextFileCalls.load(), calls);
}

// Waits (generously) until the object has had calls NextFile calls, then a
// little longer, and gives the count then.
unsigned int CallsSettledAt(YTestObject& object, unsigned int calls)
{
    // The deadline keeps a stream that makes too few calls from hanging the test: the lower count
    // is returned and fails the caller's comparison. The pause after the loop does the same for
    // too many calls, which need time to show.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (object.m_nextFileCalls.load() < calls && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return object.m_nextFileCalls.load();
}

// Each block has its own object and stream and checks one limit that ends a batch. The reply's
// pieces and the object's count of NextFile calls show where the batch stopped.
TEST(BackupStream, BatchBounds)
{
    Fixture f;
    // max_files 0: no step at all.
    {
        YTestObject object;
        object.AddFiles(f.Files(1, 5));
        YBackupStream stream("bs1", 1u << 20, 100, 0, object, boost::function<bool()>());
        const CommandPtr reply = Get(stream);
        EXPECT_TRUE(Types(reply).empty());
        EXPECT_FALSE(reply->GetReplyResult<bool>("no_more_files"));
        EXPECT_EQ(object.m_nextFileCalls.load(), 0u);
    }
    // nextFileTimeout 0: the batch ends before its first step.
    {
        const Zyn::YString zero = Zyn::Time::GetElapsedTimeDisplayString(
            Zyn::Time::YDuration(), false, Zyn::Time::ALL_UNITS, false);
        Zyn::Profile::Put<Zyn::YString>("configuration", "nextFileTimeout", zero);
        YTestObject object;
        object.AddFiles(f.Files(1, 5));
        YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
        const CommandPtr reply = Get(stream);
        EXPECT_TRUE(Types(reply).empty());
        EXPECT_EQ(object.m_nextFileCalls.load(), 0u);
        // The setting outlives this block, so it gets a nonzero time again; with zero left in
        // place, the batches below would end before their first step.
        Zyn::Profile::Put<Zyn::YString>("configuration", "nextFileTimeout", "20 minutes");
    }
    // The budget: after the data piece that reaches it, before NextFile.
    {
        // Two files: a NextFile after the budget was reached would bring the
        // second file's pieces into the reply. The count of calls is read
        // only while the stream is inside the first file: once a file is
        // done, the batch that starts as a reply leaves may call NextFile at
        // any moment.
        YTestObject object(4096);
        // Each file holds five blocks of 4096 bytes. Two of them reach the 8192 budget, so the
        // first reply stops after two hashes; the second brings the data of those two and hashes
        // the next two.
        object.AddFiles(f.Files(2, 5 * 4096));
        YBackupStream stream("bs1", 8192, 100, 10, object, boost::function<bool()>());
        CommandPtr reply = Get(stream);
        EXPECT_EQ(Types(reply),
                  (std::vector<std::string>{"group_metadata", "begin", "hash", "hash"}));
        EXPECT_EQ(object.m_nextFileCalls.load(), 1u);
        reply = Get(stream);
        EXPECT_EQ(Types(reply), (std::vector<std::string>{"data", "data", "hash", "hash"}));
    }
    // max_files: the number of NextFile calls in one batch.
    {
        YTestObject object;
        object.AddFiles(f.Files(5, 1));
        YBackupStream stream("bs1", 1u << 20, 100, 2, object, boost::function<bool()>());
        // Two actions: the first file whole, the second's metadata.
        EXPECT_EQ(Types(Get(stream)).size(), 4u);
        // The next batches start as that reply leaves, before any request,
        // two actions each: the last file and the end make the third.
        EXPECT_EQ(CallsSettledAt(object, 6), 6u);
        CommandPtr reply = Get(stream);
        for (int i = 0; i < 5 && !reply->GetReplyResult<bool>("no_more_files"); ++i)
            reply = Get(stream);
        EXPECT_TRUE(reply->GetReplyResult<bool>("no_more_files"));
    }
}

// Batches times buffer size and batches times file count must both stay within the limits of a
// single batch, with MAX_READ_AHEAD_BATCHES as the cap. Half the largest buffer gives 2, a third
// of the largest file count gives 3, and a request at either limit still gives 1. Zero for both
// sizes gives the cap.
TEST(BackupStream, ReadAheadBatchesStayWithinTheLargestBatch)
{
    struct Row
    {
        unsigned int bufferSize;
        unsigned int maxFiles;
        unsigned int batches;
    };
    const Row rows[] = {
        {1u << 20, 50, YBackupStreamBase::MAX_READ_AHEAD_BATCHES},
        {YBackupStreamBase::MAX_BUFFER_SIZE, 50, 1},
        {YBackupStreamBase::MAX_BUFFER_SIZE / 2, 50, 2},
        {1u << 20, YBackupStreamBase::MAX_FILES, 1},
        {1u << 20, YBackupStreamBase::MAX_FILES / 3, 3},
        {0, 0, YBackupStreamBase::MAX_READ_AHEAD_BATCHES},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.bufferSize) + " " + std::to_string(row.maxFiles));
        const unsigned int batches =
            YBackupStreamBase::ReadAheadBatches(row.bufferSize, row.maxFiles);
        EXPECT_EQ(batches, row.batches);
        if (row.bufferSize != 0)
        {
            EXPECT_LE(static_cast<unsigned long long>(batches) * row.bufferSize,
                      YBackupStreamBase::MAX_BUFFER_SIZE);
            EXPECT_LE(static_cast<unsigned long long>(batches) * row.maxFiles,
                      YBackupStreamBase::MAX_FILES);
        }
    }
}

// At two actions a batch, NextFile counts translate into batches: 10 calls after the first reply
// are the batch sent plus four kept ready, and 12 are one batch more after the next reply was
// taken.
TEST(BackupStream, BatchesReadAheadUpToTheBoundAndReplyInTheirOrder)
{
    Fixture f;
    const std::vector<std::string> files = f.Files(20, 1);
    YTestObject object;
    object.AddFiles(files);
    // Two files a batch, so 1 MiB buffers keep four finished batches ready.
    YBackupStream stream("bs1", 1u << 20, 100, 2, object, boost::function<bool()>());
    ASSERT_EQ(YBackupStreamBase::ReadAheadBatches(1u << 20, 2), 4u);
    std::vector<CommandPtr> replies;
    replies.push_back(Get(stream));
    // Nobody asks: the next batch and three more are made, then reading stops.
    EXPECT_EQ(CallsSettledAt(object, 10), 10u);
    // Each reply taken makes room for one more batch.
    replies.push_back(StreamTest::ServeDeferred(stream, StreamTest::PiecesRequest({})));
    EXPECT_EQ(CallsSettledAt(object, 12), 12u);
    // Alternates the direct and the deferred way of asking. Both must draw from the same sequence
    // of finished batches, or the group ids collected below would come out of order. Thirty rounds
    // are a bound, not the expected number.
    for (int i = 0; i < 30 && !replies.back()->GetReplyResult<bool>("no_more_files"); ++i)
        replies.push_back(i % 2 == 0
                              ? Get(stream)
                              : StreamTest::ServeDeferred(stream, StreamTest::PiecesRequest({})));
    ASSERT_TRUE(replies.back()->GetReplyResult<bool>("no_more_files"));
    // The files' groups arrive whole and in their order, at most a batch's
    // two files begun in one reply.
    std::map<std::string, std::vector<unsigned int>> groups;
    for (const CommandPtr& reply : replies)
    {
        ASSERT_FALSE(reply->GetError().IsErrorSet());
        unsigned int begun = 0;
        for (const auto& piece : reply->GetReplyResult<Zyn::JSON::YArray>("pieces"))
        {
            const std::string type = piece->AsObject().Get<Zyn::YString>("piece_type", 15);
            groups[type].push_back(piece->AsObject().Get<unsigned int>("group_id", 15));
            begun += type == "group_metadata" ? 1 : 0;
        }
        EXPECT_LE(begun, 2u);
    }
    std::vector<unsigned int> all;
    // Group ids start at 1. Comparing each type's whole list with 1 to 20 catches a lost, a
    // repeated and a swapped piece alike; one byte per file means one hash and one data piece per
    // group.
    for (unsigned int id = 1; id <= files.size(); ++id)
        all.push_back(id);
    for (const char* type : {"group_metadata", "begin", "hash", "data", "end"})
        EXPECT_EQ(groups[type], all) << type;
}

// With one action a batch, each NextFile call is a batch of its own. Calls 1 to 3 yield the files
// and call 4 the demand for a commit. Reading ahead has to stop there although one more batch
// would fit: with four kept ready, call 5 would follow.
TEST(BackupStream, ReadingAheadStopsAtARequiredCommitAndAtTheEnd)
{
    Fixture f;
    const std::vector<std::string> files = f.Files(3, 1);
    YTestObject object;
    std::atomic<unsigned int> call(0);
    std::atomic<bool> committed(false);
    object.m_script = [&](const Zyn::YString&) {
        const unsigned int n = ++call;
        if (n <= files.size())
        {
            Item item;
            item.type = YFileAction::INCLUDE;
            item.path = files[n - 1];
            return object.Make(item);
        }
        if (!committed)
            return YFileAction::CommitRequired("objectbase_state_transition");
        return YFileAction::NoMoreFiles("objectbase");
    };
    YBackupStream stream("bs1", 1u << 20, 100, 1, object, boost::function<bool()>());
    Get(stream);
    // Two more files, then the commit the object needs: no batch after it
    // until the appliance has asked again.
    EXPECT_EQ(CallsSettledAt(object, 4), 4u);
    // The two batches read before the one that found the commit are sent
    // without asking the object again: that batch still waits to be sent.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_FALSE(Get(stream)->GetReplyResult<bool>("commit_required"));
        EXPECT_EQ(CallsSettledAt(object, 4), 4u);
    }
    CommandPtr reply = Get(stream);
    for (int i = 0; i < 10 && !reply->GetReplyResult<bool>("commit_required"); ++i)
        reply = Get(stream);
    ASSERT_TRUE(reply->GetReplyResult<bool>("commit_required"));
    CommandPtr done;
    stream.ServiceCommand(Commit(3, kUuid), done);
    EXPECT_FALSE(stream.UncommittedGroupsExist());
    // Switched before the next request, because that request lets the stream ask the object again;
    // set later, the script could demand a commit once more.
    committed = true;
    const unsigned int before = object.m_nextFileCalls.load();
    reply = StreamTest::ServeDeferred(stream, StreamTest::PiecesRequest({}));
    while (!reply->GetReplyResult<bool>("no_more_files"))
        reply = StreamTest::ServeDeferred(stream, StreamTest::PiecesRequest({}));
    // The end of the files stops reading ahead as well: no batch asks the
    // object again once the appliance has been told.
    const unsigned int atEnd = object.m_nextFileCalls.load();
    EXPECT_GT(atEnd, before);
    EXPECT_EQ(CallsSettledAt(object, atEnd), atEnd);
    // An appliance that asks again still gets its answer.
    EXPECT_TRUE(Get(stream)->GetReplyResult<bool>("no_more_files"));
    // One more call is allowed but not required: the extra request may start one more batch, and a
    // batch here is one action.
    EXPECT_LE(CallsSettledAt(object, atEnd), atEnd + 1);
}

// Asks for the largest 32-bit value as buffer size and as file count. The clamped file count shows
// in the log dump, the clamped buffer size only through the bytes the replies carry.
TEST(BackupStream, TheBudgetAndFileCountAskedForAreClamped)
{
    Fixture f;
    YTestObject object;
    object.AddFiles(f.Files(2, 40ULL << 20));
    YBackupStream stream("bs1", 0xFFFFFFFFu, 100, 0xFFFFFFFFu, object, boost::function<bool()>());
    EXPECT_NE(stream.LogDumpString().find("Max files to be processed: " +
                                          std::to_string(YBackupStreamBase::MAX_FILES) + "\n"),
              std::string::npos);
    // No reply carries more than the clamped budget's worth (and a piece),
    // however much the tree holds.
    unsigned long long most = 0;
    for (int i = 0; i < 8; ++i)
    {
        const CommandPtr reply = Get(stream);
        unsigned long long bytes = 0;
        if (reply->GetData())
            for (const auto& attachment : *reply->GetData())
                bytes += attachment.second ? attachment.second->Size() : 0;
        most = std::max(most, bytes);
        if (reply->GetReplyResult<bool>("no_more_files"))
            break;
    }
    EXPECT_GT(most, 0u);
    // A batch ends after the piece that reaches the budget, so a reply may exceed it by part of
    // that piece; 4 MiB is the room given for this.
    EXPECT_LE(most,
              static_cast<unsigned long long>(YBackupStreamBase::MAX_BUFFER_SIZE) + (4ULL << 20));
}

// The script numbers its calls: 1 is a file, 2 a flush with that file's pieces ready, 3 a flush
// with none, 4 the end. Call 3 also starts the thread that reports progress after 200 ms, so the
// time between calls 3 and 4 tells what ended the worker's wait.
TEST(BackupStream, FlushReplyEndsAtOnceWithPiecesAndWaitsForProgressWithout)
{
    Fixture f;
    const std::vector<std::string> files = f.Files(1, 5);
    YTestObject object;
    std::atomic<unsigned int> call(0);
    std::chrono::steady_clock::time_point waitStarted;
    std::chrono::steady_clock::time_point woken;
    std::thread progress;
    object.m_script = [&](const Zyn::YString&) {
        const unsigned int n = ++call;
        if (n == 1)
        {
            Item item;
            item.type = YFileAction::INCLUDE;
            item.path = files[0];
            return object.Make(item);
        }
        if (n == 3)
        {
            // Nothing is ready now: the worker waits, and progress wakes it.
            waitStarted = std::chrono::steady_clock::now();
            progress = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Progress goes on until the worker has asked again.
                while (call.load() < 4)
                {
                    object.m_progress.Notify();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        }
        if (n <= 3)
            return YFileAction::FlushReply("objectbase_state_transition");
        if (n == 4)
            woken = std::chrono::steady_clock::now();
        return YFileAction::NoMoreFiles("objectbase");
    };
    YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
    // Pieces are ready: the first FLUSH_REPLY ends the batch.
    EXPECT_EQ(Types(Get(stream)).size(), 3u);
    const CommandPtr reply = Get(stream);
    EXPECT_EQ(Types(reply), (std::vector<std::string>{"data", "end"}));
    const CommandPtr last = Get(stream);
    // The last reply needs call 4 and so comes after call 3 started the thread; by then the loop
    // in the thread has met its end condition and the join is short.
    progress.join();
    EXPECT_GE(call.load(), 4u);
    EXPECT_TRUE(last->GetReplyResult<bool>("no_more_files"));
    // At least 150 ms shows that the worker did wait, with some slack below the 200 ms pause. Less
    // than 900 ms shows that progress woke it and not the end of a one-second wait.
    EXPECT_GE(woken - waitStarted, std::chrono::milliseconds(150));
    EXPECT_LT(woken - waitStarted, std::chrono::milliseconds(900));
}

Zyn::Exception::YError ErrnoError(unsigned int code, const char* text)
{
    return Zyn::Exception::YError(510, code, Zyn::Exception::EXCEPTION_TYPE_CCODE, text, 1, "f",
                                  "g");
}

// Fails its second read.
class YFailingIo : public Backup::File::IFileIo
{
public:
    unsigned int Read(void* buffer, unsigned int size) override
    {
        if (++m_calls == 2)
            throw ErrnoError(26, "disk went away");
        // Fills the whole buffer whatever the file's size, so the reader meets no end of file in
        // the first call and comes back for the second.
        std::memset(buffer, 'x', size);
        return size;
    }
    void Write(const void*, unsigned int) override {}
    void Finish() override {}
    unsigned int m_calls = 0;
};

// Each row puts one faulty item before a good file. When the error is tolerated, the good file's
// pieces must follow the row's own; otherwise the batch fails with the row's code and text, and
// types is not looked at.
TEST(BackupStream, FileEnumerationAndReadErrors)
{
    Fixture f;
    const std::vector<std::string> files = f.Files(2, 3 * 4096);
    struct Row
    {
        const char* name;
        Item item;
        bool recoverable;
        unsigned int failCode; // 0: the batch goes on
        std::vector<std::string> types;
        std::string info;
    };
    std::vector<Row> rows;
    auto item = [](YFileAction::ActionType type, const std::string& path,
                   Zyn::Exception::YError error) {
        Item made;
        made.type = type;
        made.path = path;
        made.error = error;
        return made;
    };
    Item reading = item(YFileAction::INCLUDE, files[1], Zyn::Exception::YError());
    // A factory, so each row that reads through it gets a new YFailingIo whose count starts at 0.
    reading.io = [] { return std::make_unique<YFailingIo>(); };
    rows.push_back({"recoverable file error",
                    item(YFileAction::FILE_ERROR, "/gone", ErrnoError(66, "gone")),
                    true,
                    0,
                    {"file_error"},
                    ""});
    rows.push_back({"unrecoverable file error",
                    item(YFileAction::FILE_ERROR, "/gone", ErrnoError(66, "gone")),
                    false,
                    66,
                    {},
                    "gone"});
    // Fails although the object calls the error recoverable: without a path there is no file to
    // report it for, so the error itself ends the batch.
    rows.push_back({"file error without a path",
                    item(YFileAction::FILE_ERROR, "", ErrnoError(66, "gone")),
                    true,
                    66,
                    {},
                    "gone"});
    rows.push_back({"file error without a code",
                    item(YFileAction::FILE_ERROR, "", Zyn::Exception::YError()),
                    true,
                    58,
                    {},
                    "Got FILE_ERROR action with an empty (ccode == 0) error"});
    rows.push_back({"recoverable enumeration error",
                    item(YFileAction::ENUM_ERROR, "/dir", ErrnoError(86, "denied")),
                    true,
                    0,
                    {"enum_error"},
                    ""});
    rows.push_back({"unrecoverable enumeration error",
                    item(YFileAction::ENUM_ERROR, "/dir", ErrnoError(86, "denied")),
                    false,
                    86,
                    {},
                    "denied"});
    // The group was already announced when the read failed, so its metadata and begin stay in the
    // reply and file_error follows them. No hash appears for the block read before.
    rows.push_back({"recoverable read error",
                    reading,
                    true,
                    0,
                    {"group_metadata", "begin", "file_error"},
                    ""});
    rows.push_back({"unrecoverable read error", reading, false, 26, {}, "disk went away"});
    // A value outside the action types the worker handles; it fails the batch even with
    // recoverable set.
    rows.push_back({"unknown action type",
                    item(static_cast<YFileAction::ActionType>(12), "", Zyn::Exception::YError()),
                    true,
                    212,
                    {},
                    "Unknown file action type 12"});
    for (Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        YTestObject object;
        object.m_recoverable = row.recoverable;
        object.Add(row.item);
        object.AddFiles({files[0]});
        YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
        CommandPtr reply;
        const ZynTest::CaughtError e = ZynTest::CatchYError(
            [&] { stream.ServiceCommand(StreamTest::PiecesRequest({}), reply); });
        EXPECT_EQ(e.code, row.failCode);
        if (row.failCode != 0)
        {
            EXPECT_EQ(e.info, row.info);
            // A failed batch leaves the worker ready for the next.
            CommandPtr again;
            EXPECT_NO_THROW(stream.ServiceCommand(StreamTest::PiecesRequest({}), again));
            continue;
        }
        std::vector<std::string> expected = row.types;
        // The good file has 3 * 4096 bytes, hence three hashes; its data and end are held back
        // from this reply.
        for (const char* type : {"group_metadata", "begin", "hash", "hash", "hash"})
            expected.push_back(type);
        EXPECT_EQ(Types(reply), expected);
    }
}

// The same path is added twice, first with a reader that fails and then with the normal one. They
// become groups 1 and 2, so group ids tell the failed one from the intact one.
TEST(BackupStream, AReadErrorEndsOnlyThatGroupAndItGetsNoDatabaseId)
{
    Fixture f;
    const std::vector<std::string> files = f.Files(1, 10);
    YTestObject object;
    Item reading;
    reading.type = YFileAction::INCLUDE;
    reading.path = files[0];
    reading.io = [] { return std::make_unique<YFailingIo>(); };
    object.Add(reading);
    object.AddFiles(files);
    YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
    Get(stream);
    EXPECT_EQ(object.m_fileErrors, (std::vector<std::string>{files[0]}));
    CommandPtr reply;
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&] {
        stream.ServiceCommand(SetIds({{1, 5}}), reply);
    });
    // Group 1 no longer awaits an id after its read failed, so naming it is refused like an
    // unexpected group. Group 2 still takes its id.
    EXPECT_EQ(e.code, 58u);
    EXPECT_NO_THROW(stream.ServiceCommand(SetIds({{2, 6}}), reply));
}

// Failures that belong to no file must end the batch with their own code and leave the object's
// list of file errors empty. In both rows a valid remove action comes first, so the failure
// strikes in the middle of a batch.
TEST(BackupStream, ErrorsOfTheObjectAndTheWorkerMarkNoFile)
{
    Fixture f;
    const std::vector<std::string> files = f.Files(1, 10);
    struct Row
    {
        const char* name;
        std::function<YFileAction(YTestObject&, unsigned int)> next;
        unsigned int code;
        std::string info;
    };
    const std::vector<Row> rows = {
        {"NextFile raises",
         [&](YTestObject& object, unsigned int n) {
             if (n == 1)
             {
                 Item item;
                 item.type = YFileAction::REMOVE;
                 item.path = files[0];
                 return object.Make(item);
             }
             throw ErrnoError(86, "object failed");
             return YFileAction();
         },
         86, "object failed"},
        {"non-ascending group id",
         [&](YTestObject& object, unsigned int n) {
             Item item;
             item.type = YFileAction::REMOVE;
             item.path = files[0];
             YFileAction action = object.Make(item);
             // Both calls give 4. The first is accepted and the second refused, since an equal id
             // does not ascend either.
             action.m_groupId = n == 1 ? 4 : 4;
             return action;
         },
         58, "Programming error: FileManager returned a FileAction with a non-ascending group id."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        YTestObject object;
        unsigned int n = 0;
        object.m_script = [&](const Zyn::YString&) { return row.next(object, ++n); };
        YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
        CommandPtr reply;
        const ZynTest::CaughtError e = ZynTest::ExpectYError(
            [&] { stream.ServiceCommand(StreamTest::PiecesRequest({}), reply); });
        EXPECT_EQ(e.code, row.code);
        EXPECT_EQ(e.info, row.info);
        EXPECT_TRUE(object.m_fileErrors.empty());
    }
}

// The stream's last constructor argument is asked whether the job is cancelled. It says yes from
// the start, and the count of zero NextFile calls shows that the question comes before the
// object's first action.
TEST(BackupStream, ACancelledJobFailsTheBatchWith514)
{
    Fixture f;
    YTestObject object;
    object.AddFiles(f.Files(1, 10));
    std::atomic<bool> cancelled(true);
    YBackupStream stream("bs1", 1u << 20, 100, 10, object, [&] { return cancelled.load(); });
    CommandPtr reply;
    const ZynTest::CaughtError e =
        ZynTest::ExpectYError([&] { stream.ServiceCommand(StreamTest::PiecesRequest({}), reply); });
    EXPECT_EQ(e.code, 514u);
    EXPECT_EQ(e.info, "Aborting GetPiecesBackground due to job cancellation.");
    EXPECT_EQ(object.m_nextFileCalls.load(), 0u);
}
} // namespace

namespace
{
// The object has one warning and no files. The first reply carries the warning and the second an
// empty list, so a warning is handed over once and not repeated with later replies.
TEST(BackupStream, WarningsGoWithTheNextReplyOnce)
{
    YTestObject object;
    Backup::YJobPath path;
    path += Backup::YJobPath::Component("File Systems", "", 1814, 7);
    object.m_warnings.emplace_back(path, YWarning::DATABASE_MOVED,
                                   std::vector<Zyn::YString>{"/new/place"});
    YBackupStream stream("bs1", 1u << 20, 100, 10, object, boost::function<bool()>());
    CommandPtr reply = Get(stream);
    const Zyn::JSON::YArray warnings = reply->GetReplyResult<Zyn::JSON::YArray>("warnings");
    ASSERT_EQ(warnings.size(), 1u);
    const Zyn::JSON::YObject& warning = warnings[0]->AsObject();
    EXPECT_EQ(warning.Get<unsigned long long>("warning_code", 15), 0x8000u);
    EXPECT_EQ(std::string(warning.Get<Zyn::JSON::YArray>("params", 15)[0]->AsString()),
              "/new/place");
    EXPECT_TRUE(warning.FindOpt("object_job_path"));
    reply = Get(stream);
    EXPECT_TRUE(reply->GetReplyResult<Zyn::JSON::YArray>("warnings").empty());
    EXPECT_TRUE(reply->GetReplyResult<bool>("no_more_files"));
}
} // namespace
