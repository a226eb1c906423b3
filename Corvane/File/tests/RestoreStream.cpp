// Restore stream batches, as root: groups of real entries restored through
// the file restore mixin, the numbering checks, group errors for failures
// the object calls recoverable (the rest of the group ignored, the next
// group restored), damaged data, a batch ended by an unrecoverable failure
// or a cancelled job, and the state dump.
#include "Corvane/File/YRestoreStreamBase.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/File/Unix/YFileRestoreMixin.h"
#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/tests/PieceTestSupport.h"
#include "Zyn/Signal/YConnection.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/JSON/YObject.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/YUnixFileMetadata.h"

namespace
{
using PieceTest::HashOf;
using PieceTest::ReadFile;
using PieceTest::WriteFile;
using namespace Corvane;

// Restore object that the tests hand to their streams: it moves paths from one root to another,
// drops warnings and gives the answers a test has set. A batch may run on another thread than the
// test, so m_stopCode, which changes during a batch, is atomic; m_recoverable, m_gate and the two
// roots are set only while no batch runs.
class YTestRestore : public File::YFileRestoreMixin
{
public:
    YTestRestore()
        : File::YFileRestoreMixin([](YWarning::Code, std::vector<Zyn::YString>) {})
    {
    }
    // May be called again between batches to send later groups to another root, as the test with
    // two file systems does. It must not be called while a batch runs, since
    // ProcessFileRenameOperations reads both paths without a lock.
    void SetRename(const std::string& source, const std::string& target)
    {
        m_source = PieceTest::JobPathOf(Zyn::File::YPath(source), true);
        m_target = PieceTest::JobPathOf(Zyn::File::YPath(target), true);
    }
    Backup::YJobPath ProcessFileRenameOperations(Backup::File::YMetadataBase& metadata) override
    {
        // Holds the batch at this point for as long as a test needs it busy. Once the promise
        // behind the gate is fulfilled the future stays ready, so the groups that follow pass
        // without waiting; with no gate set nothing waits here.
        if (m_gate)
            m_gate->wait();
        // With the roots /t/source and /t/target the entry /t/source/d/one ends at
        // /t/target/d/one, and the new root is returned. An entry that was not renamed gives an
        // empty job path instead.
        if (metadata.RenamePath(m_source, m_target))
            return m_target;
        return Backup::YJobPath();
    }
    Zyn::File::YPath GetFilePathFromJobPath(const Backup::YJobPath& jobPath) const override
    {
        return jobPath.GetFilesystemPortion();
    }
    bool IsRecoverableRestoreFileError(const Backup::YJobPath&,
                                       const Zyn::Exception::YError&) override
    {
        // The answer depends neither on the path nor on the error: true turns a failure into a
        // group error and lets the batch go on, false makes the same failure end the batch.
        return m_recoverable;
    }
    Backup::YJobPath ConvertLegacyRestorePath(const Zyn::File::YPath&, bool) const override
    {
        return Backup::YJobPath();
    }
    std::vector<YWarning> GetAndClearRestoreWarnings() override { return {}; }
    // 0 lets the restore go on. The cancellation test stores 514 here and expects that same number
    // as the code of the error that ends the waiting batch.
    unsigned int GetRestoreStopCode() const override { return m_stopCode.load(); }

    bool m_recoverable = true;
    std::atomic<unsigned int> m_stopCode{0};
    // Points to a future owned by the test. The tests that use it declare the future before the
    // stream, so the stream is destroyed first and no batch is left waiting on a future that is
    // gone.
    std::shared_future<void> const* m_gate = nullptr;

private:
    Backup::YJobPath m_source;
    Backup::YJobPath m_target;
};

// Numbers pieces as a backup stream does and collects their JSON forms.
class YBatchBuilder
{
public:
    // The group of the entry at path: its metadata, and for a file with
    // data one stream in pieces of at most 4 bytes.
    YBatchBuilder& Group(const std::string& path, bool damaged = false)
    {
        const PieceTest::Described described = PieceTest::Describe(path);
        struct stat status;
        ::lstat(path.c_str(), &status);
        // The status comes from lstat, so a symbolic link counts as a link and not as the file it
        // leads to. Links and directories therefore have no bytes here and become a group of one
        // metadata piece.
        const std::string bytes = S_ISREG(status.st_mode) ? ReadFile(path) : std::string();
        Pieces::YGroupMetadataPiece metadata(m_sequence++, m_group, 1, 0,
                                             described.metadata->GetJSON(), described.hash,
                                             bytes.empty(), "");
        // Set by hand in the tests on every metadata piece, because the constructor call above
        // does not take a file status.
        metadata.m_fileStatus = File::FILE_STATUS_NEW;
        Add(metadata);
        if (!bytes.empty())
        {
            Add(Pieces::YStreamBeginPiece(m_sequence++, m_group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA,
                                          0, "", bytes.size()));
            // 18 bytes with a piece size of 4 give five data pieces of 4, 4, 4, 4 and 2 bytes;
            // together with metadata, begin and end the group takes 8 sequence ids. 6 bytes give
            // two data pieces and 5 ids.
            for (std::size_t at = 0; at < bytes.size(); at += m_pieceSize)
            {
                const std::string part = bytes.substr(at, m_pieceSize);
                Zyn::Memory::YHeap<unsigned char> heap(part.size());
                std::memcpy(heap.Cast<unsigned char>(), part.data(), part.size());
                // One bit is flipped in the copy that is sent, while the hash below is taken from
                // the untouched part. Each data piece of a damaged group thus disagrees with its
                // own hash, and the numbering stays correct.
                if (damaged)
                    heap.Cast<unsigned char>()[0] ^= 1;
                Add(Pieces::YDataPiece(m_sequence++, m_group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0,
                                       HashOf(part), std::move(heap)));
            }
            // The end piece carries the hash and length of the whole stream, not of the last part,
            // and in a damaged group too they describe the original bytes.
            Add(Pieces::YStreamEndPiece(m_sequence++, m_group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA,
                                        0, HashOf(bytes), bytes.size(), true));
        }
        ++m_group;
        return *this;
    }
    // A group of the given metadata JSON with bytes as its one stream.
    YBatchBuilder& Entry(const Zyn::JSON::YObject& json, const std::string& bytes)
    {
        // The hash is computed from the JSON that is passed in, so metadata a test has altered
        // still arrives with a matching hash. What the restore then refuses is the path in it, not
        // a damaged piece.
        Pieces::YGroupMetadataPiece metadata(m_sequence++, m_group, 1, 0, json,
                                             PieceTest::QovHashText(json.AsString(false)),
                                             bytes.empty(), "");
        metadata.m_fileStatus = File::FILE_STATUS_NEW;
        Add(metadata);
        if (!bytes.empty())
        {
            Add(Pieces::YStreamBeginPiece(m_sequence++, m_group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA,
                                          0, "", bytes.size()));
            // The content goes into a single data piece whatever m_pieceSize says, so a group with
            // bytes takes four sequence ids: metadata, begin, data and end.
            Zyn::Memory::YHeap<unsigned char> heap(bytes.size());
            std::memcpy(heap.Cast<unsigned char>(), bytes.data(), bytes.size());
            Add(Pieces::YDataPiece(m_sequence++, m_group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0,
                                   HashOf(bytes), std::move(heap)));
            Add(Pieces::YStreamEndPiece(m_sequence++, m_group, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA,
                                        0, HashOf(bytes), bytes.size(), true));
        }
        ++m_group;
        return *this;
    }
    YBatchBuilder& Add(const Pieces::YPieceBase& piece)
    {
        // The piece is turned into JSON at once and not kept, which is why callers may pass
        // temporaries and may reuse or change their piece afterwards.
        m_pieces.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(piece.ToJSON()));
        return *this;
    }
    // Moves the collected pieces out but leaves m_sequence and m_group as they stand, so the next
    // batch from the same builder carries on the numbering that the stream expects.
    Zyn::JSON::YArray Take() { return std::move(m_pieces); }

    // Both counters start at 1, as a fresh stream expects. They are public so that tests can
    // number single pieces themselves, skip ahead, or continue a group begun by another builder.
    unsigned long long m_sequence = 1;
    unsigned int m_group = 1;
    std::size_t m_pieceSize = 4;

private:
    Zyn::JSON::YArray m_pieces;
};

// A small source tree in a directory of its own: one directory, two files of 18 and 6 bytes and a
// link. The target is only named, so the restore has to create it unless a test does so first.
struct Tree
{
    ZynTest::TempDir temp;
    // The paths are built from temp, so temp has to stay declared before them: members are
    // initialised in the order of their declaration.
    std::string source = temp.Path() + "/source";
    std::string target = temp.Path() + "/target";
    Tree()
    {
        ::mkdir(source.c_str(), 0755);
        ::mkdir((source + "/d").c_str(), 0750);
        WriteFile(source + "/d/one", "first file's bytes");
        WriteFile(source + "/d/two", "second");
        ::symlink("one", (source + "/d/link").c_str());
    }
};

TEST(RestoreStream, GroupsOfABatchAreRestoredAndTheNumberingRunsOn)
{
    Tree tree;
    YTestRestore restore;
    restore.SetRename(tree.source, tree.target);
    File::YRestoreStream stream("rs1", restore, {});
    YBatchBuilder batch;
    // The directory takes sequence id 1 and the file d/one takes 2 to 9. The second batch goes on
    // with 10 for the link and 11 to 15 for d/two, which leaves 16 as the expected id and 5 as the
    // expected group.
    batch.Group(tree.source + "/d").Group(tree.source + "/d/one");
    EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
    batch.Group(tree.source + "/d/link").Group(tree.source + "/d/two");
    EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
    // A batch without pieces is accepted and must not move the numbering; the dump below would
    // show it otherwise.
    EXPECT_TRUE(stream.SendPiecesBackground(Zyn::JSON::YArray()).empty());
    restore.FinishRestore();
    EXPECT_EQ(ReadFile(tree.target + "/d/one"), "first file's bytes");
    EXPECT_EQ(ReadFile(tree.target + "/d/two"), "second");
    // Reading goes through the restored link. Its text is the relative name "one", so it leads to
    // the restored file beside it and not back into the source.
    EXPECT_EQ(ReadFile(tree.target + "/d/link"), "first file's bytes");
    // Only file content counts: 18 bytes of d/one and 6 of d/two. The directory and the link add
    // nothing.
    EXPECT_EQ(stream.GetDataBytes(), 24u);
    EXPECT_EQ(stream.LogDumpString(), "Expected Sequence Id: " + std::to_string(batch.m_sequence) +
                                          "\nExpected Group Id: 5\nExpected Subgroup Id: 1\n"
                                          "m_skipGroupId: 0\nCurrent group job path: \n");
}

TEST(RestoreStream, NumberingErrorsEndTheBatch)
{
    Tree tree;
    struct Case
    {
        const char* name;
        unsigned long long sequence;
        unsigned int group;
        unsigned int subgroup;
        std::string text;
    };
    // After one complete group of five pieces the stream expects sequence 6, group 2, subgroup 1.
    // Each case changes exactly one of the three, so the error text shows which check has refused
    // the piece.
    const Case cases[] = {
        {"sequence 7 where 6 is due", 7, 2, 1, "Unexpected sequenceId 7 (expected: 6)"},
        {"group 3 where 2 is due", 6, 3, 1, "Unexpected groupId 3 (expected: 2)"},
        {"subgroup 2 where 1 is due", 6, 2, 2, "Unexpected subgroupId 2 (expected: 1)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        File::YRestoreStream stream("rs1", restore, {});
        YBatchBuilder batch;
        batch.Group(tree.source + "/d/two"); // sequence 1 to 5
        batch.m_sequence = c.sequence;
        batch.m_group = c.group;
        batch.Add(Pieces::YStreamBeginPiece(c.sequence, c.group, c.subgroup,
                                            Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, "", 0));
        const auto caught =
            ZynTest::CatchYError([&] { stream.SendPiecesBackground(batch.Take()); });
        // Here the object calls failures recoverable, yet the numbering error is raised and does
        // not become a group error: later pieces could no longer be assigned to their groups.
        EXPECT_EQ(caught.code, 58u);
        EXPECT_EQ(caught.info, c.text);
        // The group that was complete before the wrong piece stays restored although its batch
        // ended with an error.
        EXPECT_EQ(ReadFile(tree.target + "/d/two"), "second");
    }
}

TEST(RestoreStream, RecoverableFailuresBecomeGroupErrorsAndTheNextGroupIsRestored)
{
    Tree tree;
    struct Case
    {
        const char* name;
        std::function<void(YBatchBuilder&)> hostile;
        bool pathKnown;
    };
    const std::vector<Case> cases = {
        {"a begin piece before any metadata",
         [](YBatchBuilder& b) {
             // No metadata has named a path yet, so the error entry cannot contain the target. The
             // end piece that follows belongs to the failed group and must be ignored without a
             // second error.
             b.Add(Pieces::YStreamBeginPiece(b.m_sequence++, b.m_group, 1,
                                             Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, "", 0));
             b.Add(Pieces::YStreamEndPiece(b.m_sequence++, b.m_group, 1,
                                           Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(""), 0,
                                           true));
             // The pieces were numbered by hand, so the group id has to be advanced by hand too;
             // otherwise the group sent afterwards would carry id 1 again and fail the numbering
             // check.
             ++b.m_group;
         },
         false},
        {"a data piece whose bytes do not match its hash",
         [&](YBatchBuilder& b) { b.Group(tree.source + "/d/one", true); }, true},
        {"a link planted at a parent",
         [&](YBatchBuilder& b) {
             ::mkdir((tree.target).c_str(), 0755);
             ::symlink(tree.temp.Path().c_str(), (tree.target + "/d").c_str());
             // The planted link leads from target/d to the temporary directory. If the restore
             // followed it, the file would appear there as "one", which the last check of the loop
             // looks for.
             b.Group(tree.source + "/d/one");
         },
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases share one tree, so what the previous case restored or planted is removed
        // first. rm does not follow a link it is asked to delete.
        ZynTest::RunProgram({"rm", "-rf", "--", tree.target});
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        File::YRestoreStream stream("rs1", restore, {});
        YBatchBuilder batch;
        c.hostile(batch);
        const auto errors = stream.SendPiecesBackground(batch.Take());
        // Exactly one error per failed group, however many of its pieces came after the failure.
        // The damaged file, for example, still has later data pieces and an end piece in the
        // batch.
        ASSERT_EQ(errors.size(), 1u);
        const Zyn::JSON::YObject& error = errors[0]->AsObject();
        EXPECT_EQ(error.Get<unsigned int>("group_id", 15), 1u);
        // The "path" entry is present even when no path is known; the check of the text below
        // tells the two situations apart.
        EXPECT_EQ(error.GetType("path") != Zyn::JSON::Null, true);
        EXPECT_EQ(error.GetType("error"), Zyn::JSON::Object);
        EXPECT_EQ(error.AsString(false).find("target") != std::string::npos, c.pathKnown)
            << error.AsString(false);
        ::unlink((tree.target + "/d").c_str());
        // The next group, in a later batch, is restored.
        batch.Group(tree.source + "/d/two");
        EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
        EXPECT_EQ(ReadFile(tree.target + "/d/two"), "second");
        EXPECT_EQ(::access((tree.temp.Path() + "/one").c_str(), F_OK), -1);
    }
}

TEST(RestoreStream, UnrecoverableFailuresAndCancellationEndTheBatchAndReleaseTheGroup)
{
    Tree tree;
    {
        YTestRestore restore;
        restore.m_recoverable = false;
        restore.SetRename(tree.source, tree.target);
        File::YRestoreStream stream("rs1", restore, {});
        YBatchBuilder batch;
        batch.Group(tree.source + "/d/one", true);
        // The same damaged data that gives a group error elsewhere raises 32 here, because the
        // object answers that failures are not recoverable.
        EXPECT_EQ(ZynTest::CatchYError([&] { stream.SendPiecesBackground(batch.Take()); }).code,
                  32u);
        // The failed batch must also let go of its group; an open group would otherwise remain in
        // the stream with its path.
        EXPECT_TRUE(stream.GetCurrentGroupJobPath().IsEmpty());
    }
    {
        std::atomic<bool> cancelled{false};
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        File::YRestoreStream stream("rs1", restore, [&] { return cancelled.load(); });
        YBatchBuilder batch;
        batch.Group(tree.source + "/d/two");
        // Set before the batch is sent, so the stream has to notice it while working through the
        // pieces. The callback reads the flag anew at each call.
        cancelled = true;
        EXPECT_EQ(ZynTest::CatchYError([&] { stream.SendPiecesBackground(batch.Take()); }).code,
                  514u);
    }
}

// One request through ServiceCommand: the reply once it is completed.
class YRequest
{
public:
    YRequest(File::YRestoreStreamBase& stream, Zyn::JSON::YArray pieces,
             const char* method = "stream_pieces_send")
    {
        // Gives every request an id of its own, also when requests are made from several threads.
        static std::atomic<unsigned int> s_id(0);
        auto request = Zyn::IO::YCommand::CreateRequest(method);
        request->SetCommandId(std::to_string(++s_id));
        request->SetRequestParam<Zyn::YString>("stream_id", "rs1");
        request->SetRequestParam<Zyn::JSON::YArray>("pieces", std::move(pieces));
        // The callback gets its own reference to the promise. The reply may come later and from
        // the batch's thread, and the promise stays alive for it even if the YRequest is already
        // gone.
        auto replied = m_replied;
        stream.ServiceCommand(YDeferredReply::Create(
            request, [replied](const Zyn::IO::YCommand::Ptr&, const Zyn::IO::YCommand::Ptr& reply) {
                replied->set_value(reply);
            }));
        // Taking the future after the call loses nothing: a promise keeps a value that was set
        // earlier. A future can be taken from a promise only once, so it is shared to let Get be
        // called repeatedly.
        m_reply = m_replied->get_future().share();
    }
    bool IsReplied() const
    {
        // Waiting for zero seconds only asks for the state, so a request that is still pending
        // does not block the test.
        return m_reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    Zyn::IO::YCommand::Ptr Get() const { return m_reply.get(); }

private:
    std::shared_ptr<std::promise<Zyn::IO::YCommand::Ptr>> m_replied =
        std::make_shared<std::promise<Zyn::IO::YCommand::Ptr>>();
    std::shared_future<Zyn::IO::YCommand::Ptr> m_reply;
};

TEST(RestoreStream, GroupErrorsComeOneReplyLateAndNoRequestWaitsOnItsTask)
{
    Tree tree;
    YTestRestore restore;
    restore.SetRename(tree.source, tree.target);
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    restore.m_gate = &gate;
    File::YRestoreStream stream("rs1", restore, {});
    YBatchBuilder batch;
    batch.Group(tree.source + "/d/one", true).Group(tree.source + "/d/two");

    // The first batch is held at its first open; its request is answered.
    YRequest first(stream, batch.Take());
    // The batch cannot have finished, since the gate is closed. A reply at this point proves that
    // the request does not wait for its own batch.
    ASSERT_TRUE(first.IsReplied());
    EXPECT_FALSE(first.Get()->GetError().IsErrorSet());
    EXPECT_TRUE(first.Get()->GetReplyResult<Zyn::JSON::YArray>("group_errors").empty());
    EXPECT_TRUE(first.Get()->GetReplyResult<bool>("queued_work"));

    // The next request returns at once; its reply waits for the batch.
    YRequest second(stream, Zyn::JSON::YArray());
    EXPECT_FALSE(second.IsReplied());
    // Another command meanwhile is refused.
    YRequest busy(stream, Zyn::JSON::YArray());
    // One request is already waiting for the batch, and a further one is turned down at once with
    // code 1 and not queued behind it.
    EXPECT_EQ(busy.Get()->GetError().GetCcode(), 1u);
    open.set_value();
    const auto reply = second.Get();
    EXPECT_FALSE(reply->GetError().IsErrorSet());
    const auto errors = reply->GetReplyResult<Zyn::JSON::YArray>("group_errors");
    ASSERT_EQ(errors.size(), 1u);
    // The error belongs to group 1 of the first request but comes with the reply to the second,
    // the first reply that is sent after the batch has ended.
    EXPECT_EQ(errors[0]->AsObject().Get<unsigned int>("group_id", 15), 1u);
    // The second request brought no pieces, so it started no new batch and reports no queued work.
    EXPECT_FALSE(reply->GetReplyResult<bool>("queued_work"));
    EXPECT_EQ(ReadFile(tree.target + "/d/two"), "second");

    YRequest third(stream, Zyn::JSON::YArray());
    // Errors are handed over once: the second reply has taken them, so the third finds none.
    EXPECT_TRUE(third.Get()->GetReplyResult<Zyn::JSON::YArray>("group_errors").empty());
    YRequest wrong(stream, Zyn::JSON::YArray(), "stream_pieces_get");
    EXPECT_EQ(wrong.Get()->GetError().GetCcode(), 1u);
}

TEST(RestoreStream, AFailedBatchFailsTheNextRequest)
{
    Tree tree;
    YTestRestore restore;
    restore.m_recoverable = false;
    restore.SetRename(tree.source, tree.target);
    File::YRestoreStream stream("rs1", restore, {});
    YBatchBuilder batch;
    batch.Group(tree.source + "/d/one", true);
    YRequest first(stream, batch.Take());
    // The first reply is sent before the failure is collected and still reports success and queued
    // work; the failure becomes visible in the reply to the next request, as code 32.
    EXPECT_TRUE(first.Get()->GetReplyResult<bool>("queued_work"));
    YRequest second(stream, Zyn::JSON::YArray());
    EXPECT_EQ(second.Get()->GetError().GetCcode(), 32u);
}

Zyn::IO::YCommand::Ptr PiecesRequest(Zyn::JSON::YArray pieces,
                                     const char* method = "stream_pieces_send")
{
    // Counts on from 100, apart from the counter in YRequest, which starts from 0. These requests
    // go to the form of ServiceCommand that returns the reply through a reference.
    static std::atomic<unsigned int> s_id(100);
    auto request = Zyn::IO::YCommand::CreateRequest(method);
    request->SetCommandId(std::to_string(++s_id));
    request->SetRequestParam<Zyn::YString>("stream_id", "rs1");
    request->SetRequestParam<Zyn::JSON::YArray>("pieces", std::move(pieces));
    return request;
}

TEST(RestoreStream, TheCommandOnItsOwnThreadItsStatisticsAndSignals)
{
    Tree tree;
    YTestRestore restore;
    restore.SetRename(tree.source, tree.target);
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    restore.m_gate = &gate;
    File::YRestoreStream stream("rs1", restore, {});
    std::vector<std::pair<std::string, bool>> checked;
    // Both are filled by signal handlers while a batch runs and are read only after the second
    // command has collected that batch.
    unsigned long long signalledBytes = 0;
    const auto skipConnection =
        stream.GetSkipCheckSignal().Connect([&](const Zyn::File::YPath& path, bool skip) {
            checked.emplace_back(path.AsUnixPath(), skip);
        });
    const auto sizeConnection =
        stream.GetDataSizeSignal().Connect([&](unsigned long size) { signalledBytes += size; });
    // Group 1 is a directory, group 2 a damaged file and group 3 a good one, so the error expected
    // below must name group 2 and group 3 must still be restored.
    YBatchBuilder batch;
    batch.Group(tree.source + "/d")
        .Group(tree.source + "/d/one", true)
        .Group(tree.source + "/d/two");

    Zyn::IO::YCommand::Ptr reply;
    stream.ServiceCommand(PiecesRequest(batch.Take()), reply);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->GetReplyResult<Zyn::JSON::YArray>("group_errors").empty());
    EXPECT_TRUE(reply->GetReplyResult<bool>("queued_work"));
    EXPECT_TRUE(reply->GetReplyResult<Zyn::JSON::YArray>("warnings").empty());

    // The next command waits here for the batch, which is held at its first
    // open for a while.
    Zyn::IO::YCommand::Ptr second;
    // This form of ServiceCommand blocks its caller until the earlier batch is done, so it runs on
    // a thread of its own; on the test's thread the gate could never be opened.
    std::thread command([&] { stream.ServiceCommand(PiecesRequest(Zyn::JSON::YArray()), second); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second);
    open.set_value();
    command.join();
    ASSERT_TRUE(second);
    const auto errors = second->GetReplyResult<Zyn::JSON::YArray>("group_errors");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->AsObject().Get<unsigned int>("group_id", 15), 2u);
    EXPECT_FALSE(second->GetReplyResult<bool>("queued_work"));
    EXPECT_EQ(ReadFile(tree.target + "/d/two"), "second");

    // The damaged file's first piece was handed to its writer, its others
    // were not; the good file's six bytes were.
    const File::StreamStats stats = stream.GetStreamStats();
    EXPECT_EQ(stats.streamId, "rs1");
    // 4 bytes of the damaged file's first piece and 6 bytes of d/two make 10. The signal must add
    // up to the same sum as the statistics.
    EXPECT_EQ(stats.sizeData, 10u);
    EXPECT_EQ(signalledBytes, 10u);
    EXPECT_EQ(stats.currentFile, "");
    EXPECT_GE(stats.timeWaitingForBackground, Zyn::Time::YDuration(90000000ull));
    // The measured times contain one another: waiting for a batch is part of the time spent on
    // pieces, and the batch's own time fits into the whole interval. The checks are lower bounds
    // because the scheduler may add to each of them.
    EXPECT_GE(stats.timeInPieces, stats.timeWaitingForBackground);
    EXPECT_GE(stats.timeInBackground, Zyn::Time::YDuration(90000000ull));
    EXPECT_GE(stats.interval, stats.timeInBackground);
    EXPECT_EQ(stats.sizeSent, 0u);
    EXPECT_EQ(stats.sizeSkipped, 0u);
    EXPECT_EQ(stats.timeInNextFile, Zyn::Time::YDuration());
    EXPECT_EQ(stats.timeWaitingForFirstAction, Zyn::Time::YDuration());
    // The paths are those of the source, so the question whether to skip is asked before the
    // rename. The damaged file is listed too, because its data is looked at only later.
    const std::vector<std::pair<std::string, bool>> expected = {{tree.source + "/d", false},
                                                                {tree.source + "/d/one", false},
                                                                {tree.source + "/d/two", false}};
    EXPECT_EQ(checked, expected);

    // Refusals on this form are raised.
    Zyn::IO::YCommand::Ptr wrong;
    EXPECT_EQ(ZynTest::CatchYError([&] {
                  stream.ServiceCommand(PiecesRequest({}, "stream_pieces_get"), wrong);
              }).code,
              1u);
    EXPECT_FALSE(wrong);
}

TEST(RestoreStream, ACancelledJobEndsABatchWaitingForAnotherNameOfItsFile)
{
    Tree tree;
    ::link((tree.source + "/d/one").c_str(), (tree.source + "/d/again").c_str());
    // Metadata that lists both names, as older backups sent it.
    const PieceTest::Described one = PieceTest::Describe(tree.source + "/d/one");
    const auto first = PieceTest::JobPathOf(Zyn::File::YPath(tree.source + "/d/one"), false);
    const auto again = PieceTest::JobPathOf(Zyn::File::YPath(tree.source + "/d/again"), false);
    const Zyn::JSON::YObject json(one.metadata->GetJSON());
    // Builds the beginning of group 1, metadata and a begin piece for 18 bytes, without data or
    // end. After such a batch the group remains open, and with it the hold on the file's names.
    const auto group = [&](std::vector<Backup::YJobPath> names) {
        Zyn::JSON::YObject listed(json);
        Zyn::JSON::YArray texts;
        for (const Backup::YJobPath& name : names)
            texts.push_back(Zyn::JSON::YValue::Create<Zyn::YString>(name.AsString()));
        listed.Set<Zyn::JSON::YArray>("job_paths", std::move(texts));
        // The list of names is part of the hashed text, so the hash has to be taken after it was
        // replaced.
        Pieces::YGroupMetadataPiece piece(
            1, 1, 1, 0, listed, PieceTest::QovHashText(listed.AsString(false)), false, "");
        piece.m_fileStatus = File::FILE_STATUS_NEW;
        Zyn::JSON::YArray pieces;
        pieces.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(piece.ToJSON()));
        pieces.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(
            Pieces::YStreamBeginPiece(2, 1, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, "", 18)
                .ToJSON()));
        return pieces;
    };
    YTestRestore restore;
    restore.SetRename(tree.source, tree.target);
    // Reads the same code that the object reports through GetRestoreStopCode, so one assignment
    // cancels both streams and the wait inside the object.
    const auto cancelled = [&] { return restore.m_stopCode.load() != 0; };
    File::YRestoreStream holder("rs1", restore, cancelled);
    File::YRestoreStream waiter("rs2", restore, cancelled);
    // The key of the names where they are restored.
    const Zyn::YString key = restore.GetHardLinkKey(Backup::File::YUnixFileMetadata(
        json, {PieceTest::JobPathOf(Zyn::File::YPath(tree.target + "/d/one"), false),
               PieceTest::JobPathOf(Zyn::File::YPath(tree.target + "/d/again"), false)}));
    ASSERT_FALSE(key.empty());

    // The first stream's group stays open between its batches, holding the
    // names; the second stream's batch waits for them.
    Zyn::IO::YCommand::Ptr reply;
    holder.ServiceCommand(PiecesRequest(group({first, again})), reply);
    // The empty request waits for the batch before it. Only after it returns is it certain that
    // the first stream holds the names, and the second stream may be started.
    holder.ServiceCommand(PiecesRequest({}), reply);
    EXPECT_TRUE(reply->GetReplyResult<Zyn::JSON::YArray>("group_errors").empty());
    EXPECT_TRUE(restore.IsHardLinkKeyHeld(key));
    // Lists the two names in the opposite order. Both orders have to lead to the same key, or the
    // second stream would not wait for the first.
    waiter.ServiceCommand(PiecesRequest(group({again, first})), reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Zyn::IO::YCommand::Ptr waiting;
    std::atomic<unsigned int> code{0};
    std::thread command([&] {
        // Filled only when the command has ended, so a value of 0 after the pause means that no
        // error has been raised yet. It is atomic because the test polls it from another thread.
        code =
            ZynTest::CatchYError([&] { waiter.ServiceCommand(PiecesRequest({}), waiting); }).code;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(code.load(), 0u);

    // The job is cancelled: the waiting batch ends with 514 well within a
    // few seconds, although the object calls every failure recoverable.
    const auto start = std::chrono::steady_clock::now();
    // Nothing else would end the wait, since the first stream keeps its group open and sends no
    // more data.
    restore.m_stopCode = 514;
    command.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(code.load(), 514u);
    EXPECT_FALSE(waiting);

    // The holder's next batch ends at its first piece and releases its group.
    YBatchBuilder next;
    // Ids 1 and 2 were used by the metadata and the begin piece, so the next piece of the open
    // group has sequence 3, still in group 1.
    next.m_sequence = 3;
    next.m_group = 1;
    next.Add(Pieces::YDataPiece(3, 1, 2, Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, HashOf("x"),
                                Zyn::Memory::YHeap<unsigned char>(1)));
    holder.ServiceCommand(PiecesRequest(next.Take()), reply);
    // The cancelled batch reports through the request after it, so this empty request both waits
    // for its end and receives 514. Only then can the key be checked as released.
    EXPECT_EQ(ZynTest::CatchYError([&] { holder.ServiceCommand(PiecesRequest({}), reply); }).code,
              514u);
    EXPECT_FALSE(restore.IsHardLinkKeyHeld(key));
    EXPECT_TRUE(holder.GetCurrentGroupJobPath().IsEmpty());
    EXPECT_TRUE(waiter.GetCurrentGroupJobPath().IsEmpty());
}

// The tree at root: names, types, modes, times, sizes and contents.
std::string Snapshot(const std::string& root)
{
    std::string out;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        struct stat status;
        // A path that does not exist gives a line of its own, so two snapshots also differ when an
        // entry has appeared or vanished. lstat keeps the walk from following a link out of the
        // tree.
        if (::lstat(path.c_str(), &status) != 0)
        {
            out += path + " missing\n";
            return;
        }
        // The link count is included because a new hard link to a file would change neither its
        // content nor its modification time.
        out += path + " " + std::to_string(status.st_mode) + " " +
               std::to_string(status.st_mtim.tv_sec) + "." +
               std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_size) + " " +
               std::to_string(status.st_nlink) + "\n";
        if (S_ISREG(status.st_mode))
            out += ReadFile(path) + "\n";
        if (S_ISDIR(status.st_mode))
        {
            std::vector<std::string> names;
            if (DIR* d = ::opendir(path.c_str()))
            {
                while (dirent* e = ::readdir(d))
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                        names.push_back(e->d_name);
                ::closedir(d);
            }
            // readdir promises no order, and without sorting two snapshots of an unchanged tree
            // could differ.
            std::sort(names.begin(), names.end());
            for (const auto& name : names)
                walk(path + "/" + name);
        }
    };
    walk(root);
    return out;
}

// The metadata JSON of the entry at path with its job path's component
// "X" given another name (a job path text fragment, escaped).
Zyn::JSON::YObject Renamed(const std::string& path, const std::string& name)
{
    Zyn::JSON::YObject json(PieceTest::Describe(path).metadata->GetJSON());
    const std::string original = PieceTest::JobPathOf(Zyn::File::YPath(path), false).AsString();
    // Components are "/class,subclass,name[,display]"; names are escaped, so
    // a raw "/" or "," only separates.
    std::string text;
    // The leading slash is cut off, or the first component read would be empty and the rebuilt
    // path would begin with two slashes.
    std::istringstream components(original.substr(1));
    std::string component;
    while (std::getline(components, component, '/'))
    {
        std::vector<std::string> fields;
        std::istringstream split(component);
        std::string field;
        while (std::getline(split, field, ','))
            fields.push_back(field);
        // Starts at the third field, so class and subclass stay as they are, and a component with
        // fewer than three fields is copied unchanged. With the name "..", a component "a,b,X"
        // becomes "a,b,..".
        for (std::size_t i = 2; i < fields.size(); ++i)
            if (fields[2] == "X" && fields[i] == "X")
                fields[i] = name;
        text += "/";
        for (std::size_t i = 0; i < fields.size(); ++i)
            text += (i == 0 ? "" : ",") + fields[i];
    }
    // Catches a path that has no component X: the entry would otherwise be sent unchanged and the
    // case would test nothing.
    EXPECT_NE(text, original);
    Zyn::JSON::YArray texts;
    texts.push_back(Zyn::JSON::YValue::Create<Zyn::YString>(text));
    json.Set<Zyn::JSON::YArray>("job_paths", std::move(texts));
    return json;
}

TEST(RestoreStream, HostileGroupsNeverLeadOutOfTheRootAndTheNextGroupIsRestored)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string root = temp.Path() + "/root";
    const std::string outside = temp.Path() + "/outside";
    // The outside directory lies beside the root, so a path that leaves the root by one level or
    // through a link would end at entries whose state is recorded below.
    for (const std::string& d : {source, source + "/X", source + "/sw", outside})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(source + "/X/f", "hostile");
    WriteFile(source + "/sw/f", "first");
    WriteFile(source + "/sw/g", "second");
    WriteFile(source + "/f", "replaces the link");
    WriteFile(source + "/ordinary", "ordinary");
    ASSERT_EQ(::symlink(outside.c_str(), (source + "/ln").c_str()), 0);
    WriteFile(outside + "/f", "sentinel");
    ASSERT_EQ(::mkdir((outside + "/X").c_str(), 0755), 0);
    WriteFile(outside + "/X/f", "x");
    const std::string before = Snapshot(outside);
    // With "..", source/X/f would be restored as f beside the root. Neither f nor X exists there,
    // so both snapshots say "missing" and must still say so after each case.
    const std::string aboveBefore = Snapshot(temp.Path() + "/f") + Snapshot(temp.Path() + "/X");

    struct Case
    {
        const char* name;
        // Adds the hostile groups (and acts between batches); returns the
        // number of group errors expected.
        std::function<unsigned int(File::YRestoreStream&, YBatchBuilder&)> send;
    };
    const auto one = [&](const char* fragment) {
        // The fragment is captured by value, because the returned function is called after this
        // one has ended; source lives as long as the test and may be captured by reference.
        return [fragment, &source](File::YRestoreStream&, YBatchBuilder& b) {
            b.Entry(Renamed(source + "/X/f", fragment), "hostile");
            return 1u;
        };
    };
    const std::vector<Case> cases = {
        {"a component ..", one("..")},
        {"a component .", one(".")},
        {"an empty component", one("")},
        {"a component holding /", one("a%2Fb")},
        {"a component holding NUL", one("a%00b")},
        {"a link to an outside directory, then a file beneath it",
         [&](File::YRestoreStream&, YBatchBuilder& b) {
             // The link itself is a valid entry and is restored. The group after it names ln/f,
             // which through the link would be outside/f and would overwrite the sentinel; it has
             // to be the one error.
             b.Group(source + "/ln").Entry(Renamed(source + "/X/f", "ln"), "hostile");
             return 1u;
         }},
        {"a directory swapped for a link between two groups",
         [&](File::YRestoreStream& stream, YBatchBuilder& b) {
             // This batch is sent here and not left to the loop, because root/sw must exist before
             // it can be swapped. The group for sw/g goes into the following batch and meets the
             // link.
             b.Group(source + "/sw").Group(source + "/sw/f");
             EXPECT_TRUE(stream.SendPiecesBackground(b.Take()).empty());
             EXPECT_EQ(::rename((root + "/sw").c_str(), (root + "/sw.aside").c_str()), 0);
             EXPECT_EQ(::symlink(outside.c_str(), (root + "/sw").c_str()), 0);
             b.Group(source + "/sw/g");
             return 1u;
         }},
        {"a link standing at the last component",
         [&](File::YRestoreStream&, YBatchBuilder& b) {
             // A link in place of the file itself is no error: the entry is replaced, and
             // outside/f, to which the link leads, must not be written.
             EXPECT_EQ(::symlink((outside + "/f").c_str(), (root + "/f").c_str()), 0);
             b.Group(source + "/f");
             return 0u;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case begins with an empty root, since the links and directories of the case before
        // would change its outcome.
        ZynTest::RunProgram({"rm", "-rf", "--", root});
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        YTestRestore restore;
        restore.SetRename(source, root);
        File::YRestoreStream stream("rs1", restore, {});
        YBatchBuilder batch;
        batch.m_pieceSize = 4096;
        const unsigned int expected = c.send(stream, batch);
        // Sends the groups the case has left in the builder. The good group follows in a batch of
        // its own, so its success also shows that the numbering survived the failure.
        const auto errors = stream.SendPiecesBackground(batch.Take());
        EXPECT_EQ(errors.size(), expected);
        for (const auto& error : errors)
            EXPECT_EQ(error->AsObject().GetType("error"), Zyn::JSON::Object);
        batch.Group(source + "/ordinary");
        EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
        restore.FinishRestore();
        EXPECT_EQ(ReadFile(root + "/ordinary"), "ordinary");
        // Compared after FinishRestore, so that work done at the end of the restore is covered
        // too.
        EXPECT_EQ(Snapshot(outside), before);
        EXPECT_EQ(Snapshot(temp.Path() + "/f") + Snapshot(temp.Path() + "/X"), aboveBefore);
    }
    // The last was restored inside, the planted link replaced.
    struct stat restored;
    // Looks at the root that the last case has left behind, so the case with the link at the last
    // component has to stay at the end of the list.
    ASSERT_EQ(::lstat((root + "/f").c_str(), &restored), 0);
    EXPECT_TRUE(S_ISREG(restored.st_mode));
    EXPECT_EQ(ReadFile(root + "/f"), "replaces the link");
}

TEST(RestoreStream, TheOutsideIdentityIsNeverLinkedTo)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string root = temp.Path() + "/root";
    const std::string outside = temp.Path() + "/outside";
    for (const std::string& d : {source, source + "/X", outside, outside + "/X"})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(outside + "/X/f", "outside linked file");
    // The second name gives the outside file a link count of 2, so its metadata describes a file
    // for which a restore looks for another name to link to.
    ASSERT_EQ(::link((outside + "/X/f").c_str(), (outside + "/X/g").c_str()), 0);
    WriteFile(source + "/X/f", "unused");
    const std::string before = Snapshot(outside);
    YTestRestore restore;
    restore.SetRename(source, root);
    File::YRestoreStream stream("rs1", restore, {});
    YBatchBuilder batch;
    // Two names carrying the identity of the outside file, sent as names
    // below the source.
    Zyn::JSON::YObject first(PieceTest::Describe(outside + "/X/f").metadata->GetJSON());
    Zyn::JSON::YObject second(PieceTest::Describe(outside + "/X/g").metadata->GetJSON());
    const Zyn::JSON::YObject inside(PieceTest::Describe(source + "/X/f").metadata->GetJSON());
    // Only the names are exchanged. The rest of the metadata still describes the outside file, so
    // the restore is told that an inside name and that file are the same.
    first.Set<Zyn::JSON::YArray>("job_paths", inside.Get<Zyn::JSON::YArray>("job_paths", 15));
    const Zyn::JSON::YObject insideToo = Renamed(source + "/X/f", "Y");
    second.Set<Zyn::JSON::YArray>("job_paths", insideToo.Get<Zyn::JSON::YArray>("job_paths", 15));
    batch.Entry(first, "first name").Entry(second, "second name");
    EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
    restore.FinishRestore();
    EXPECT_EQ(Snapshot(outside), before);
    struct stat a;
    struct stat b;
    struct stat o;
    ASSERT_EQ(::lstat((root + "/X/f").c_str(), &a), 0);
    ASSERT_EQ(::lstat((root + "/Y/f").c_str(), &b), 0);
    ASSERT_EQ(::lstat((outside + "/X/f").c_str(), &o), 0);
    // A shared inode would mean that the restore had linked its new name to the outside file, and
    // writing to one would then change the other.
    EXPECT_NE(a.st_ino, o.st_ino);
    EXPECT_NE(b.st_ino, o.st_ino);
    EXPECT_EQ(o.st_nlink, 2u);
    // Inside the root the two names are one file again.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Both groups brought bytes of their own, but the second name became a link to the first, so
    // the content of the first group is what stays.
    EXPECT_EQ(ReadFile(root + "/X/f"), "first name");
}

TEST(RestoreStream, ASecondProcessSwappingADirectoryForALinkLeadsNowhere)
{
    ZynTest::TempDir temp;
    const std::string source = temp.Path() + "/source";
    const std::string root = temp.Path() + "/root";
    const std::string outside = temp.Path() + "/outside";
    for (const std::string& d : {source, source + "/d", source + "/d/e", root, outside})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(source + "/d/e/f", "new");
    WriteFile(outside + "/keep", "sentinel");
    const std::string before = Snapshot(outside);
    YTestRestore restore;
    restore.SetRename(source, root);
    File::YRestoreStream stream("rs1", restore, {});
    YBatchBuilder batch;
    batch.Group(source + "/d").Group(source + "/d/e");
    // Both directories must stand in the root before the swapper starts, or its first renames
    // would find nothing to move.
    ASSERT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());

    // Between and during the restore's calls another process puts a link to
    // the outside where a directory of the path stands, at both levels.
    const std::string d = root + "/d";
    const std::string e = root + "/d/e";
    const std::string dAside = root + "/d.aside";
    const std::string eAside = root + "/d/e.aside";
    // The child gets only the calling thread. Its loop works with strings built before the fork
    // and with system calls, so it does not depend on a lock that another thread might have held
    // at that moment.
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0)
    {
        for (unsigned long round = 0;; ++round)
        {
            // Even rounds swap d and odd rounds swap d/e, so the link appears at the first
            // directory below the root as well as at the direct parent of the file.
            const std::string& path = round % 2 == 0 ? d : e;
            const std::string& aside = round % 2 == 0 ? dAside : eAside;
            // The rename can fail when the restore has changed the tree in the meantime; the round
            // is then left out and the next one tries the other level.
            if (::rename(path.c_str(), aside.c_str()) == 0)
            {
                ::symlink(outside.c_str(), path.c_str());
                ::sched_yield();
                ::unlink(path.c_str());
                ::rename(aside.c_str(), path.c_str());
            }
            // A short rest now and then: on two busy cores a swapper that
            // never rests leaves every call a tree in mid-swap.
            if (round % 8 == 7)
                ::usleep(100);
        }
    }
    // Calls go on while the swapper runs until one of them has met a whole
    // tree (and restored the file), and at least 300 have been made.
    unsigned int calls = 0;
    unsigned int failed = 0;
    // If 120 of the first 300 calls failed, the loop ends at 300. If all of them failed, it goes
    // on until the first success, but no further than 3000 calls.
    while (calls < 3000 && (calls < 300 || failed == calls))
    {
        batch.Group(source + "/d/e/f");
        // Each batch holds one group and so adds 0 or 1, which makes failed comparable with calls.
        // A failed group does not disturb the numbering of the next.
        failed += static_cast<unsigned int>(stream.SendPiecesBackground(batch.Take()).size());
        ++calls;
    }
    ::kill(swapper, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that nothing changes the tree while the snapshot is
    // taken and the directories are put back.
    ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
    EXPECT_EQ(Snapshot(outside), before);
    EXPECT_LT(failed, calls); // some groups were restored while it ran
    // The swapper may have stopped anywhere (and the restore may have made
    // a missing directory anew): put the directories back.
    for (const auto& pair : {std::make_pair(d, dAside), std::make_pair(e, eAside)})
        if (::access(pair.second.c_str(), F_OK) == 0)
        {
            // What stands at the path is the link or a directory the restore has made; it has to
            // go before the original can return. d comes before d/e because the second pair of
            // paths lies below it.
            ZynTest::RunProgram({"rm", "-rf", "--", pair.first});
            ASSERT_EQ(::rename(pair.second.c_str(), pair.first.c_str()), 0);
        }
    batch.Group(source + "/d/e/f");
    EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
    EXPECT_EQ(ReadFile(root + "/d/e/f"), "new");
    restore.FinishRestore();
    EXPECT_EQ(Snapshot(outside), before);
}

// A stream that skips the groups of one path.
class YSkippingStream : public File::YRestoreStreamBase
{
public:
    YSkippingStream(File::IFileRestore& restore, std::string skipped)
        : File::YRestoreStreamBase("rs2", restore, {})
        , m_skipped(std::move(skipped))
    {
    }
    // A batch may still be running and calling ShouldSkipGroup. It has to be ended here, while
    // m_skipped and the override still exist; in the base destructor both would be gone.
    ~YSkippingStream() override { Deinitialize(); }
    bool ShouldSkipGroup(const Zyn::File::YPath& path) override
    {
        return path.AsUnixPath() == m_skipped;
    }

private:
    std::string m_skipped;
};

TEST(RestoreStream, SkippedGroupsOtherPiecesAndAGroupLeftOpen)
{
    Tree tree;
    {
        // The skip decision sees the path before any rename.
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        YSkippingStream stream(restore, tree.source + "/d/one");
        YBatchBuilder batch;
        // Group 1 is skipped with all its pieces, but they still count in the numbering, or group
        // 2 would be refused. The dump keeps naming group 1 as skipped after group 2 was restored.
        batch.Group(tree.source + "/d/one").Group(tree.source + "/d/two");
        EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
        EXPECT_EQ(::access((tree.target + "/d/one").c_str(), F_OK), -1);
        EXPECT_EQ(ReadFile(tree.target + "/d/two"), "second");
        EXPECT_NE(stream.LogDumpString().find("m_skipGroupId: 1\n"), std::string::npos);
    }
    {
        // A remove piece takes a sequence id and changes nothing else.
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        File::YRestoreStream stream("rs1", restore, {});
        YBatchBuilder batch;
        // Takes sequence id 1 but leaves group and subgroup at 1, which is why the group that
        // follows can begin as group 1.
        batch.Add(Pieces::YRemovePiece(batch.m_sequence++, 1, 1,
                                       PieceTest::JobPathOf(Zyn::File::YPath("/gone"), false), 0,
                                       ""));
        batch.Group(tree.source + "/d/two");
        EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
        EXPECT_EQ(ReadFile(tree.target + "/d/two"), "second");
    }
    {
        // A group_metadata piece while a group is open fails the new group;
        // the error carries the open group's path.
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        File::YRestoreStream stream("rs1", restore, {});
        YBatchBuilder batch;
        const PieceTest::Described one = PieceTest::Describe(tree.source + "/d/one");
        Pieces::YGroupMetadataPiece open(batch.m_sequence++, 1, 1, 0, one.metadata->GetJSON(),
                                         one.hash, false, "");
        open.m_fileStatus = File::FILE_STATUS_NEW;
        batch.Add(open);
        batch.Add(Pieces::YStreamBeginPiece(batch.m_sequence++, 1, 2,
                                            Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, "", 0));
        // Subgroup 2 was begun and not ended, so the ids of this piece are the ones due and it
        // passes the numbering checks. It fails because the group before it is still open.
        Pieces::YGroupMetadataPiece intruder(batch.m_sequence++, 1, 2, 0, one.metadata->GetJSON(),
                                             one.hash, true, "");
        intruder.m_fileStatus = File::FILE_STATUS_NEW;
        batch.Add(intruder);
        const auto errors = stream.SendPiecesBackground(batch.Take());
        ASSERT_EQ(errors.size(), 1u);
        const std::string text = errors[0]->AsObject().AsString(false);
        EXPECT_NE(text.find("m_currentGroupJobPath not reset"), std::string::npos) << text;
        EXPECT_NE(text.find("target"), std::string::npos) << text;
    }
}
TEST(RestoreStream, WhatStandsInTheWayTheRedirectAndTheLogLines)
{
    Tree tree;
    ::mkdir(tree.target.c_str(), 0755);
    ::mkdir((tree.target + "/d").c_str(), 0755);
    // Much longer than the 18 bytes that replace it, so leftovers of the old content would show in
    // the comparison.
    WriteFile(tree.target + "/d/one", std::string(5000, 'z'));
    // Declared outside the blocks below, because some of the expected lines are written when a
    // stream is destroyed at the end of its block.
    ZynTest::ScopedRecordingLogger logger({510, 0x2000024, 0x2000025});
    {
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        File::YRestoreStream stream("rs7", restore, {});
        YBatchBuilder batch;
        batch.Group(tree.source + "/d/one");
        // The next group stays open between batches: its metadata and begin.
        const PieceTest::Described two = PieceTest::Describe(tree.source + "/d/two");
        // The first group used the ids 1 to 8, so this piece has sequence 9 and the begin piece
        // 10. m_group is not advanced, since the group remains open.
        Pieces::YGroupMetadataPiece open(batch.m_sequence++, batch.m_group, 1, 0,
                                         two.metadata->GetJSON(), two.hash, false, "");
        open.m_fileStatus = File::FILE_STATUS_NEW;
        batch.Add(open).Add(Pieces::YStreamBeginPiece(batch.m_sequence++, batch.m_group, 2,
                                                      Pieces::ZEF_DATA_TYPE_FILE_DATA, 0, "", 6));
        Zyn::IO::YCommand::Ptr reply;
        stream.ServiceCommand(PiecesRequest(batch.Take()), reply);
        stream.ServiceCommand(PiecesRequest({}), reply);
        EXPECT_TRUE(reply->GetReplyResult<Zyn::JSON::YArray>("group_errors").empty());
        // Over a longer file exactly the new content stays.
        EXPECT_EQ(
            ZynTest::RunProgram({"cmp", tree.source + "/d/one", tree.target + "/d/one"}).exitStatus,
            0);
        // The open group is shown by its restored path.
        EXPECT_EQ(
            stream.GetStreamStats().currentFile,
            Zyn::YString(PieceTest::JobPathOf(Zyn::File::YPath(tree.target + "/d/two"), false)));
        // A batch left uncollected at the stream's end is waited for.
        YBatchBuilder more;
        // Carries on the numbering of the open group: sequence 11, group 2, subgroup 2. The stream
        // ends right after this batch was sent, with no further request to collect it.
        more.m_sequence = batch.m_sequence;
        more.m_group = batch.m_group;
        more.Add(Pieces::YRemovePiece(more.m_sequence++, more.m_group, 2,
                                      PieceTest::JobPathOf(Zyn::File::YPath("/gone"), false), 0,
                                      ""));
        stream.ServiceCommand(PiecesRequest(more.Take()), reply);
    }
    const auto has = [&](const std::string& text) {
        return !logger->LinesContaining(text).empty();
    };
    EXPECT_TRUE(has("Opening for restore: "));
    EXPECT_TRUE(has("(groupId: 1)"));
    EXPECT_TRUE(has("Restore redirected to "));
    EXPECT_TRUE(has(" rs7: "));
    // Sequence 3 is the first data piece of group 1, after its metadata and its begin piece.
    EXPECT_TRUE(has("type: data sequence: 3"));
    EXPECT_TRUE(has("Deinitializing RestoreStream while background task exists.  Waiting for "
                    "background task to finish."));
    EXPECT_TRUE(has("This message is unexpected unless a restore job is being aborted"));
    {
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        YSkippingStream stream(restore, tree.source + "/d/two");
        YBatchBuilder batch;
        batch.Group(tree.source + "/d/two");
        EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
    }
    EXPECT_TRUE(has("Skipping group: 1 jobPath: "));
    // A recoverable failure's two lines.
    {
        YTestRestore restore;
        restore.SetRename(tree.source, tree.target);
        File::YRestoreStream stream("rs8", restore, {});
        YBatchBuilder batch;
        batch.Group(tree.source + "/d/one", true);
        EXPECT_EQ(stream.SendPiecesBackground(batch.Take()).size(), 1u);
    }
    EXPECT_TRUE(has("Error while restoring "));
    EXPECT_TRUE(has("Continuing after restore file error"));
}

} // namespace

namespace
{
// Run only inside the mount namespace of the test below: two small tmpfs
// mounts as restore roots.
TEST(RestoreStream, TmpfsRootsInAMountNamespace)
{
    const char* base = std::getenv("CORVANE_RESTORE_TMPFS_BASE");
    // In an ordinary run the variable is not set and the test is skipped, so that nothing is
    // mounted outside a private namespace.
    if (base == nullptr)
        GTEST_SKIP() << "runs under FullFileSystemsAndHardLinksAcrossFileSystems";
    const std::string source = std::string(base) + "/source";
    const std::string small = std::string(base) + "/small";
    const std::string other = std::string(base) + "/other";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    // Mounts may be shared between namespaces. Making them private first keeps the two tmpfs
    // mounts below from appearing in the namespace the test was started from.
    ASSERT_EQ(ZynTest::RunProgram({"mount", "--make-rprivate", "/"}).exitStatus, 0);
    ASSERT_EQ(
        ZynTest::RunProgram({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small}).exitStatus,
        0);
    ASSERT_EQ(
        ZynTest::RunProgram({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", other}).exitStatus,
        0);
    // Four times the 64k that the small file system can hold, so writing it has to fail for lack
    // of space.
    WriteFile(source + "/big", std::string(256 * 1024, 'x'));
    ASSERT_EQ(::symlink("after", (source + "/after").c_str()), 0);
    WriteFile(source + "/one", "linked content");
    ASSERT_EQ(::link((source + "/one").c_str(), (source + "/two").c_str()), 0);

    // A full file system fails the big file's group; the next group is restored.
    {
        YTestRestore restore;
        restore.SetRename(source, small + "/r");
        File::YRestoreStream stream("rs1", restore, {});
        YBatchBuilder batch;
        // The file becomes 16 data pieces of 16384 bytes, of which at most four can fit, so the
        // failure comes in the middle of the group.
        batch.m_pieceSize = 16384;
        batch.Group(source + "/big").Group(source + "/after");
        const auto errors = stream.SendPiecesBackground(batch.Take());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0]->AsObject().AsString(false).find("big"), std::string::npos);
        // What the failed group wrote stays (the restore removes nothing); a
        // later entry that needs no data blocks is still restored.
        char target[16] = {};
        EXPECT_EQ(::readlink((small + "/r/after").c_str(), target, sizeof target - 1), 5);
        restore.FinishRestore();
    }
    // Two names of one file restored into roots on two file systems stay two
    // complete files.
    {
        // Frees the 64k that the failed file has filled; the file restored next needs room for its
        // data.
        ZynTest::RunProgram({"rm", "-rf", "--", small + "/r"});
        YTestRestore first;
        first.SetRename(source, small + "/h");
        File::YRestoreStream stream("rs1", first, {});
        YBatchBuilder batch;
        batch.Group(source + "/one");
        EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
        // The same object, the second name renamed elsewhere.
        first.SetRename(source, other + "/h");
        batch.Group(source + "/two");
        EXPECT_TRUE(stream.SendPiecesBackground(batch.Take()).empty());
        first.FinishRestore();
        EXPECT_EQ(ReadFile(small + "/h/one"), "linked content");
        EXPECT_EQ(ReadFile(other + "/h/two"), "linked content");
    }
}

TEST(RestoreStream, FullFileSystemsAndHardLinksAcrossFileSystems)
{
    ZynTest::TempDir temp;
    char self[4096];
    // readlink writes no terminating zero, so one byte of the buffer is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The program started below inherits the variable and finds its directory through it. It is
    // removed again afterwards, so that a later run in this process does not take the mounting
    // test for started here.
    ASSERT_EQ(::setenv("CORVANE_RESTORE_TMPFS_BASE", temp.Path().c_str(), 1), 0);
    const auto result = ZynTest::RunProgram(
        {"unshare", "-m", self, "--gtest_filter=RestoreStream.TmpfsRootsInAMountNamespace"});
    ::unsetenv("CORVANE_RESTORE_TMPFS_BASE");
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    // A skipped test also ends with status 0, so the exit status alone would not show that the
    // inner test has run. The text with "1 test" appears only if it ran and passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}
} // namespace
