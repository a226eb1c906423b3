// The object and stream command dispatch of an object, over real commands
// routed by real jobs: the order of the tests, the error states that gate
// the commands, the stream error and its first cause.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Core/JobLog.h"
#include "ObjectTestSupport.h"
#include "Zyn/IO/YCommand.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"

namespace
{
using namespace ObjectTest;

::testing::Environment* const kTaskLayer =
    ::testing::AddGlobalTestEnvironment(new TaskLayerEnvironment);

const char kStreamParams[] = R"("buffer_size":65536,"max_hashes":100,"max_files":100)";

std::string ResultText(const Command& command)
{
    const boost::shared_ptr<Zyn::JSON::YValue>& result = command.reply->FindOpt("result");
    return result ? std::string(result->Stringify(false)) : std::string("<no result>");
}

std::string CreateStream(ProbeJob& probe)
{
    Command command;
    const ZynTest::CaughtError error = probe.Run("stream_create", kStreamParams, &command);
    EXPECT_FALSE(error.raised) << error.summary;
    return command.reply->GetReplyResult<Zyn::YString>("stream_id");
}

// One object of a backup job through a sequence of commands: each row the
// command, its params and the code and text it must fail with (0: none).
TEST(Dispatch, CommandsAndTheStreamErrorInOrder)
{
    ZynTest::ScopedRecordingLogger logger({510});
    ProbeJob probe(BACKUP);
    const std::string first = CreateStream(probe);
    const std::string second = CreateStream(probe);
    struct Case
    {
        std::string method;
        std::string members;
        unsigned int code;
        std::string text; // a part of the error's text
    };
    const std::vector<Case> cases = {
        {"object_frobnicate", "", 182, "Invalid Command: object_frobnicate"},
        {"stream_create", R"("buffer_size":1,"max_hashes":1)", 59, "max_files"},
        {"object_open", "", 59, "qov_commits"},
        {"stream_database_commit", R"("stream_id":"bs999999","group_id":1,"commit_id":"x")", 58,
         "Invalid streamId: bs999999"},
        // From now on every other stream command fails with the first
        // failure, for every stream of the object.
        {"stream_pieces_get", R"("stream_id":")" + first + R"(")", 523,
         "Stream bs999999 encountered a fatal error: "},
        {"stream_set_database_ids", R"("stream_id":")" + second + R"(")", 523,
         "Stream bs999999 encountered a fatal error: "},
        {"stream_create", kStreamParams, 0, ""},
        {"stream_close", R"("stream_id":")" + second + R"(")", 0, ""},
        {"stream_close", R"("stream_id":")" + second + R"(")", 58, "Invalid streamId: "},
        {"object_stats_get", "", 0, ""},
        {"object_close", R"("backup_succeeded":true)", 0, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " " + c.method);
        const ZynTest::CaughtError error = probe.Run(c.method, c.members);
        EXPECT_EQ(error.code, c.code) << error.summary;
        EXPECT_NE(error.info.find(c.text), std::string::npos) << error.info;
    }
    // Two streams were created by the table's rows that did not fail.
    EXPECT_EQ(probe.Object()->GetBackupStreams().GetStreamIdList().size(), 2u);
    EXPECT_TRUE(logger->LinesContaining("Processed stream_create").empty());
}

// An object error fails every command with that very error.
TEST(Dispatch, ObjectErrorFailsEveryCommand)
{
    ProbeJob probe(BACKUP);
    probe.Object()->SetError(Corvane::Jobs::MakeJobError(77, "test", 1, "test", "broken object"));
    for (const char* method : {"object_stats_get", "stream_create", "stream_close", "object_open",
                               "object_close", "object_anything"})
    {
        const ZynTest::CaughtError error = probe.Run(method, kStreamParams);
        EXPECT_EQ(error.code, 77u) << method;
        EXPECT_EQ(error.info, "broken object") << method;
    }
    EXPECT_TRUE(probe.Object()->GetBackupStreams().GetStreamIdList().empty());
}

// A stream command that fails with 467 keeps that very error as the stream
// error; a failure completed later (the stream's batch) sets it too.
TEST(Dispatch, SnapshotReleasedIsKeptAsTheStreamError)
{
    ProbeJob probe(BACKUP);
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    probe.Object()->nextFile = [](const Zyn::YString&) -> Corvane::File::YFileAction {
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 510, 467, 1, "test",
                                         "NextFile", "snapshot gone");
    };
    const std::string stream = CreateStream(probe);
    const ZynTest::CaughtError pieces =
        probe.Run("stream_pieces_get", R"("stream_id":")" + stream + R"(","skip_hashes":[])");
    EXPECT_EQ(pieces.code, 467u) << pieces.summary;
    const std::string other = CreateStream(probe);
    const ZynTest::CaughtError later =
        probe.Run("stream_pieces_get", R"("stream_id":")" + other + R"(","skip_hashes":[])");
    EXPECT_EQ(later.code, 467u);
    EXPECT_EQ(later.info, "snapshot gone");
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}

// Job kinds: a listing job creates no stream (1), opens nothing (182) and
// closes as a no-op; its stream_close goes to the restore streams.
TEST(Dispatch, ListingJobRefusesStreamsAndOpen)
{
    ProbeJob probe(LISTING);
    struct Case
    {
        const char* method;
        std::string members;
        unsigned int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"stream_create", kStreamParams, 1,
         "stream_create command is only valid in a backup or restore job"},
        {"object_open", R"("qov_commits":[])", 182, "Failed to open object, no job type specified"},
        {"object_close", "", 0, ""},
        {"stream_close", R"("stream_id":"rs0")", 58, "Invalid streamId: rs0"},
    };
    for (const Case& c : cases)
    {
        const ZynTest::CaughtError error = probe.Run(c.method, c.members);
        EXPECT_EQ(error.code, c.code) << c.method;
        EXPECT_EQ(error.info, c.text) << c.method;
    }
}

// The rebuild-busy refusal quotes the appliance's commit records, or
// "<missing>" without them.
TEST(Dispatch, OpenWhileRebuildingQuotesTheCommitRecords)
{
    ProbeJob probe(BACKUP);
    probe.Object()->SetRebuildState(2);
    const ZynTest::CaughtError missing = probe.Run("object_open");
    EXPECT_EQ(missing.code, 182u);
    EXPECT_EQ(missing.info, "Cannot open object when DB rebuild busy: rebuild state = 2\n"
                            "QOV commit records: <missing>");
    const std::string record =
        R"({"backup_session_time":5,"commit_id":"00000000-0000-0000-0000-000000000001",)"
        R"("stream_id":"bs1"})";
    const ZynTest::CaughtError given =
        probe.Run("object_open", R"("qov_commits":[)" + record + "]");
    EXPECT_EQ(given.code, 182u);
    EXPECT_EQ(given.info, "Cannot open object when DB rebuild busy: rebuild state = 2\n"
                          "QOV commit records: [" +
                              record + "]");
    EXPECT_FALSE(probe.Object()->IsOpen());
}

// "object_stats_get" answers with the statistics as the whole result, every
// number an unsigned 64-bit one (read back by Python's json).
TEST(Dispatch, StatsAreTheWholeResult)
{
    ProbeJob probe(BACKUP);
    CreateStream(probe);
    Command command;
    ASSERT_FALSE(probe.Run("object_stats_get", "", &command).raised);
    const std::string checked = ZynTest::RunPython(
        R"(import json, sys
r = json.loads(sys.stdin.read())
actions = ["EMPTY", "NO_MORE_FILES", "FLUSH_REPLY", "COMMIT_REQUIRED", "INCLUDE", "EXCLUDE",
           "REMOVE", "FILE_ERROR", "ENUM_ERROR", "TIMEOUT"]
assert all(k in r and r[k] == 0 for k in actions), r
for k in ["interval", "total_size", "total_size_sent", "total_size_skipped", "total_actions",
          "changed_files", "unchanged_files"]:
    assert isinstance(r[k], int) and 0 <= r[k] < 2**64, k
assert r["system_performance_info"] == ""
s = r["stream_stats_array"]
assert len(s) == 1 and s[0]["stream_id"].startswith("bs"), s
print(len(r))
)",
        ResultText(command));
    EXPECT_EQ(checked, "19\n");
}
} // namespace

namespace
{
// Through the job's later-reply path "stream_close" returns at once while
// another holder has the stream, and answers right after it lets go.
TEST(Dispatch, StreamCloseAnswersLaterWithoutBlocking)
{
    using Clock = std::chrono::steady_clock;
    ProbeJob probe(BACKUP);
    const std::string stream = CreateStream(probe);
    YObjectBase::BackupStreamManager::StreamPtr held =
        probe.Object()->GetBackupStreams().Get(stream);
    std::mutex mutex;
    std::condition_variable answered;
    Zyn::IO::YCommand::Ptr answer;
    Clock::time_point answeredAt;
    Command command = MakeCommand("stream_close", "{\"object_id\":\"" +
                                                      std::string(probe.Object()->GetObjectId()) +
                                                      "\",\"stream_id\":\"" + stream + "\"}");
    YDeferredReply::Ptr deferred = YDeferredReply::Create(
        command.request, [&](const Zyn::IO::YCommand::Ptr&, const Zyn::IO::YCommand::Ptr& reply) {
            std::lock_guard<std::mutex> lock(mutex);
            answer = reply;
            answeredAt = Clock::now();
            answered.notify_all();
        });
    const Clock::time_point start = Clock::now();
    probe.job->ServiceObjectCommand("stream", nullptr, deferred, command.reply);
    deferred.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(command.reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(answer);
    }
    const Clock::time_point released = Clock::now();
    held.reset();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return bool(answer); }));
    EXPECT_FALSE(answer->GetError().IsErrorSet());
    EXPECT_LT(answeredAt - released, std::chrono::milliseconds(100));
    EXPECT_TRUE(probe.Object()->GetBackupStreams().GetStreamIdList().empty());
}
} // namespace
