/*
 * Receives a restore's pieces in stream_pieces_send commands and writes them in batches on a
 * background task. A command goes through Serve, Answer and Reply; Reply collects the batch queued
 * earlier, then queues its own pieces, so a batch's errors reach the peer one command later. The
 * task runs SendPiecesBackground, which checks each piece's numbering and lets HandlePiece open
 * the group or feed its writer. m_busy admits one command at a time, m_batchMutex guards the
 * queued batch and m_closing, and m_mutex the numbering, group path and statistics. Tasks and
 * waiting answers hold a plain this, so Deinitialize must come before destruction.
 */
#include "Corvane/File/YRestoreStreamBase.h"

#include <chrono>
#include <future>
#include <memory>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Core/YWarning.h"
#include "Corvane/Pieces/Pieces.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValueError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "zovIzizod/Core/YFatalError.h"
#include "zovIzizod/File/YMetadataBase.h"
#include "zovIzizod/Util/YPerformanceTimer.h"

namespace Corvane
{
namespace File
{
namespace
{
const char* const kSource = "Corvane/File/YRestoreStreamBase";
constexpr unsigned int kLogCritical = 510;
constexpr unsigned int kLogZefPieces = 0x2000024;
constexpr unsigned int kLogZefStream = 0x2000025;
constexpr unsigned int kErrorInvalidParam = 58;
constexpr unsigned int kErrorJobCancelled = 514;
constexpr unsigned int kErrorInvalidCommand = 1;
constexpr unsigned int kErrorCancelled = 68;

// Builds the error without throwing it, because some callers hand it to an answer or store it in
// an Outcome. The line comes from the caller's __LINE__, so the error points at the place that
// failed and not at this helper.
Zyn::Exception::YError StreamError(unsigned int code, unsigned int line, const char* function,
                                   const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical, code,
                                      line, kSource, function, text);
}

unsigned long long Now()
{
    return Backup::Util::YPerformanceTimer::Now();
}

// now - since, or zero when the clock reads earlier.
Zyn::Time::YDuration Since(unsigned long long since)
{
    // The clock is read once, so the comparison and the subtraction see the same value. The values
    // are unsigned: with since at 100 and a reading of 90, a bare subtraction would wrap to a huge
    // duration where this gives 0.
    const unsigned long long now = Now();
    return Zyn::Time::YDuration(now > since ? now - since : 0);
}

// The group-end flag is read from group metadata and stream end pieces alone. A begin or data
// piece therefore never closes a group.
bool ClosesGroup(const Pieces::YPieceBase& piece)
{
    if (const auto* metadata = dynamic_cast<const Pieces::YGroupMetadataPiece*>(&piece))
        return metadata->m_groupEnd;
    if (const auto* end = dynamic_cast<const Pieces::YStreamEndPiece*>(&piece))
        return end->m_groupEnd;
    return false;
}
} // namespace

// An empty cancellation function is replaced by one that answers false, because calling an empty
// boost::function throws. The first piece must carry sequence, group and subgroup 1. Group
// numbering starts at 1, so the initial skip id of 0 matches no group.
YRestoreStreamBase::YRestoreStreamBase(Zyn::YString streamId, IFileRestore& fileRestore,
                                       boost::function<bool()> isCancelled)
    : m_streamId(std::move(streamId))
    , m_fileRestore(fileRestore)
    , m_isCancelled(isCancelled ? std::move(isCancelled)
                                : boost::function<bool()>([] { return false; }))
    , m_expectedSequenceId(1)
    , m_expectedGroupId(1)
    , m_expectedSubgroupId(1)
    , m_skipGroupId(0)
    , m_creationTime(Now())
    , m_dataBytes(0)
    , m_busy(false)
    , m_closing(false)
{
    m_streamStats.streamId = m_streamId;
}

// Does not wait for a running batch. A batch may still call the pure virtual ShouldSkipGroup, so
// the wait has to happen in the derived class's destructor, as YRestoreStream does, while that
// override still exists.
YRestoreStreamBase::~YRestoreStreamBase() = default;

StreamStats YRestoreStreamBase::GetStreamStats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamStats;
}

// What a queued task and the request that collects it share. The result fields mean something only
// once ended is set; when failed is set, Reply throws error and the group errors are not sent.
struct YRestoreStreamBase::Batch
{
    std::mutex mutex;
    // Set once, by EndBatch: the batch ran to its end or will never run.
    bool ended = false;
    Zyn::JSON::YArray groupErrors;
    bool failed = false;
    Zyn::Exception::YError error;
    // The request waiting for this batch's end.
    boost::function<void()> onEnd;
    // Set while Reply holds m_batchMutex, the same lock under which m_batch is published, so
    // whoever copies m_batch under that lock sees the task too.
    boost::shared_ptr<Zyn::Thread::YTask> task;
};

// The answer holds the deferred reply, which keeps it alive while the request waits for a batch's
// end. An empty reply pointer is the mark of failure.
void YRestoreStreamBase::ServiceCommand(const YDeferredReply::Ptr& deferred)
{
    Serve(deferred->GetRequest(),
          [deferred](const Zyn::IO::YCommand::Ptr& reply, const Zyn::Exception::YError& error) {
              if (reply)
                  deferred->Complete(reply);
              else
                  deferred->CompleteWithError(error);
          });
}

// Turns the answer into a promise and blocks on its future. If Serve has left the request waiting
// for the previous batch, this thread joins that batch's task and then settles the batch itself in
// case the task never did.
void YRestoreStreamBase::ServiceCommand(const Zyn::IO::YCommand::Ptr& request,
                                        Zyn::IO::YCommand::Ptr& reply)
{
    struct Result
    {
        Zyn::IO::YCommand::Ptr reply;
        Zyn::Exception::YError error;
    };
    // Held by the answer alone: an answer dropped unanswered breaks it.
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> answered = promise->get_future();
    boost::shared_ptr<Batch> previous;
    {
        // Taken before Serve, because Reply may replace m_batch with the batch this very request
        // queues; joining that one would wait for the wrong work.
        std::lock_guard<std::mutex> lock(m_batchMutex);
        previous = m_batch;
    }
    Serve(request,
          [promise](const Zyn::IO::YCommand::Ptr& made, const Zyn::Exception::YError& error) {
              promise->set_value(Result{made, error});
          });
    // Once this reference is gone only copies of the answer hold the promise. If they are all
    // destroyed unanswered, get() raises a future_error; with the reference kept it would block
    // forever.
    promise.reset();
    // A zero wait only polls. The future is already set when the command was refused or the
    // previous batch had ended, and then there is nothing to join.
    if (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready && previous &&
        previous->task)
    {
        // The answer comes from the previous batch's end; a batch that its
        // task manager dropped before it ran is ended here.
        try
        {
            previous->task->Join(Zyn::Time::YDuration());
        }
        catch (const Zyn::Exception::YError&)
        {
        }
        // Changes nothing if the task has already settled the batch. Otherwise the waiting Answer
        // runs here, on the calling thread, and fails the request with the stopped error.
        EndBatch(previous, StoppedBatch());
    }
    Result result;
    try
    {
        result = answered.get();
    }
    catch (const std::future_error&)
    {
        throw StreamError(kErrorCancelled, __LINE__, "ServiceCommand",
                          "The request was dropped before its reply was made");
    }
    if (!result.reply)
        throw result.error;
    reply = result.reply;
}

void YRestoreStreamBase::Serve(const Zyn::IO::YCommand::Ptr& request, const Answered& answered)
{
    // The exchange tests and takes the stream in one step, so two commands cannot both get in. The
    // refused one answers directly and not through EndCommand, which would clear the flag the
    // other command holds.
    if (m_busy.exchange(true))
        return answered(Zyn::IO::YCommand::Ptr(),
                        StreamError(kErrorInvalidCommand, __LINE__, "ServiceCommand",
                                    "YRestoreStream was already servicing command."));
    // From here the command holds the stream until EndCommand.
    const unsigned long long started = Now();
    const Zyn::YString method = request->GetMethod();
    if (method != "stream_pieces_send")
        // Refused before it was served: no time of this stream's.
        return EndCommand(answered, Zyn::IO::YCommand::Ptr(),
                          StreamError(kErrorInvalidCommand, __LINE__, "ServiceCommand",
                                      "Invalid command for restore stream: " + method),
                          0, 0);
    boost::shared_ptr<Batch> previous;
    {
        std::lock_guard<std::mutex> lock(m_batchMutex);
        previous = m_batch;
    }
    if (previous)
    {
        // The test of ended and the setting of onEnd share one lock with EndBatch. Either this
        // request sees that the batch has ended, or EndBatch finds onEnd and calls it; no end can
        // slip between the two.
        std::lock_guard<std::mutex> lock(previous->mutex);
        if (!previous->ended)
        {
            // Answered from the batch's end; the calling thread goes on.
            const unsigned long long waitStarted = Now();
            // The function is stored in the batch and holds that same batch. EndBatch breaks this
            // cycle when it swaps onEnd out.
            previous->onEnd = [this, request, answered, previous, started, waitStarted] {
                Answer(request, answered, previous, started, waitStarted);
            };
            // Returns with m_busy still set. Further commands are refused until EndCommand runs,
            // so at most one request waits and onEnd is not overwritten.
            return;
        }
    }
    // A waitStarted of 0 tells EndCommand that the request did not wait.
    Answer(request, answered, previous, started, 0);
}

// Turns a YError from Reply into the error argument, so that a failed command also passes through
// EndCommand and frees the stream.
void YRestoreStreamBase::Answer(const Zyn::IO::YCommand::Ptr& request, const Answered& answered,
                                const boost::shared_ptr<Batch>& previous,
                                unsigned long long started, unsigned long long waitStarted)
{
    Zyn::IO::YCommand::Ptr reply;
    Zyn::Exception::YError failure;
    try
    {
        reply = Reply(request, previous);
    }
    catch (const Zyn::Exception::YError& error)
    {
        failure = error;
    }
    EndCommand(answered, reply, failure, started, waitStarted);
}

void YRestoreStreamBase::EndCommand(const Answered& answered, const Zyn::IO::YCommand::Ptr& reply,
                                    const Zyn::Exception::YError& error, unsigned long long started,
                                    unsigned long long waitStarted)
{
    if (started != 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (waitStarted != 0)
            m_streamStats.timeWaitingForBackground += Since(waitStarted);
        // Includes any wait, since started was read before waitStarted. With started at 100,
        // waitStarted at 110 and the clock now at 150, the command adds 50 here and 40 to the
        // waiting time.
        m_streamStats.timeInPieces += Since(started);
    }
    // Free before the answer goes, so that the request it lets the peer
    // send is not refused.
    m_busy = false;
    answered(reply, error);
}

// The order matters. The previous batch is collected first, so its failure throws before this
// request's pieces are queued; the peer then learns of the error and nothing more is written from
// this request.
Zyn::IO::YCommand::Ptr YRestoreStreamBase::Reply(const Zyn::IO::YCommand::Ptr& request,
                                                 const boost::shared_ptr<Batch>& previous)
{
    Zyn::JSON::YArray groupErrors;
    if (previous)
    {
        {
            // The batch is let go before its result is looked at, so a failure is reported once
            // and the next command does not meet it again. The comparison covers a Deinitialize
            // that has already cleared m_batch.
            std::lock_guard<std::mutex> lock(m_batchMutex);
            if (m_batch == previous)
                m_batch.reset();
        }
        std::lock_guard<std::mutex> lock(previous->mutex);
        if (previous->failed)
            throw previous->error;
        groupErrors = previous->groupErrors;
    }
    {
        // Taken after the previous batch ended and before the next is queued, so the background
        // time holds whole batches and the current file is the group the last batch left open, or
        // empty if it left none.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streamStats.interval = Since(m_creationTime);
        m_streamStats.sizeData = m_dataBytes.load();
        m_streamStats.currentFile = Zyn::YString(m_currentGroupJobPath);
        m_streamStats.timeInBackground = m_backgroundTime;
    }
    Zyn::IO::YCommand::Ptr reply = Zyn::IO::YCommand::CreateReply(request, true);
    reply->SetReplyResult<Zyn::JSON::YArray>("group_errors", std::move(groupErrors));
    const Zyn::JSON::YArray pieces = request->GetRequestParam<Zyn::JSON::YArray>("pieces");
    bool queued = false;
    // An empty list queues nothing, so a peer can send one after its last pieces just to collect
    // that batch's errors.
    if (!pieces.empty())
    {
        auto batch = boost::make_shared<Batch>();
        std::lock_guard<std::mutex> lock(m_batchMutex);
        // Tested under the lock in which Deinitialize sets it and reads m_batch. Either
        // Deinitialize finds the new batch and joins it, or this request sees the flag and queues
        // nothing.
        if (m_closing)
            throw StreamError(kErrorCancelled, __LINE__, "ServiceCommand",
                              "The restore stream is closing");
        Zyn::Thread::YTask::Param param;
        param.taskManager = m_taskSlot.GetManager();
        m_batch = batch;
        try
        {
            batch->task = Zyn::Thread::YTask::Submit(
                "send pieces background for " + m_streamId,
                // The batch holds its task: the task holds it weakly.
                [this, weak = boost::weak_ptr<Batch>(batch), request] {
                    // Fails once the stream has let go of the batch. The task then returns without
                    // touching the stream; a request that was waiting would have kept the batch
                    // alive through onEnd.
                    const boost::shared_ptr<Batch> running = weak.lock();
                    if (!running)
                        return;
                    Outcome outcome;
                    try
                    {
                        outcome.groupErrors = SendPiecesBackground(
                            request->GetRequestParam<Zyn::JSON::YArray>("pieces"));
                    }
                    catch (const Zyn::Exception::YError& raised)
                    {
                        // The error is kept as the batch's outcome and does not leave the task;
                        // the request that collects the batch fails with it.
                        outcome.failed = true;
                        outcome.error = raised;
                    }
                    EndBatch(running, std::move(outcome));
                },
                param);
        }
        catch (...)
        {
            // A batch whose task was not submitted would never end. Left in m_batch, it would make
            // the next command wait for it without end.
            m_batch.reset();
            throw;
        }
        queued = true;
    }
    reply->SetReplyResult<bool>("queued_work", queued);
    Zyn::JSON::YArray warnings;
    // Reading the warnings also clears them, so they are taken last: a request that fails earlier,
    // on a failed batch or while queueing, leaves them for a later reply.
    for (YWarning& warning : m_fileRestore.GetAndClearRestoreWarnings())
        warnings.push_back(Zyn::JSON::YValue::Create<YWarning>(std::move(warning)));
    reply->SetReplyResult<Zyn::JSON::YArray>("warnings", std::move(warnings));
    return reply;
}

YRestoreStreamBase::Outcome YRestoreStreamBase::StoppedBatch()
{
    Outcome outcome;
    outcome.failed = true;
    outcome.error = StreamError(kErrorCancelled, __LINE__, "ServiceCommand",
                                "The previous batch of the restore stream was stopped");
    return outcome;
}

// Reached from the task when it finishes and from whoever joined the task. The first call decides
// the outcome.
void YRestoreStreamBase::EndBatch(const boost::shared_ptr<Batch>& batch, Outcome outcome)
{
    boost::function<void()> waiting;
    {
        std::lock_guard<std::mutex> lock(batch->mutex);
        if (batch->ended)
            return;
        batch->ended = true;
        batch->groupErrors = std::move(outcome.groupErrors);
        batch->failed = outcome.failed;
        batch->error = outcome.error;
        waiting.swap(batch->onEnd);
    }
    // Called after the lock is released, because the waiting request goes on to Reply, which locks
    // the same non-recursive mutex; calling it inside would deadlock.
    if (waiting)
        waiting();
}

// Setting m_closing in the first pass keeps new batches from being queued, so m_batch can then
// only be cleared. If a waiting request collected the joined batch meanwhile, the loop goes round
// once more and finds m_batch empty.
void YRestoreStreamBase::Deinitialize()
{
    for (;;)
    {
        boost::shared_ptr<Batch> batch;
        {
            std::lock_guard<std::mutex> lock(m_batchMutex);
            m_closing = true;
            batch = m_batch;
        }
        if (!batch || !batch->task)
            return;
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Deinitializing RestoreStream while background task exists.  Waiting for "
                "background task to finish.");
        ZYN_LOG(kLogCritical, Zyn::YString(),
                "This message is unexpected unless a restore job is being aborted or the agent "
                "is shutting down during a restore job.");
        try
        {
            batch->task->Join(Zyn::Time::YDuration());
        }
        catch (const Zyn::Exception::YError&)
        {
        }
        // A batch dropped before it ran answers its waiting request too.
        EndBatch(batch, StoppedBatch());
        std::lock_guard<std::mutex> lock(m_batchMutex);
        if (m_batch == batch)
        {
            // Joined and not collected: nothing waits for it any more.
            m_batch.reset();
            return;
        }
    }
}

Backup::YJobPath YRestoreStreamBase::GetCurrentGroupJobPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentGroupJobPath;
}

Zyn::YString YRestoreStreamBase::LogDumpString() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Zyn::YStream text;
    text << "Expected Sequence Id: " << m_expectedSequenceId << "\n"
         << "Expected Group Id: " << m_expectedGroupId << "\n"
         << "Expected Subgroup Id: " << m_expectedSubgroupId << "\n"
         << "m_skipGroupId: " << m_skipGroupId << "\n"
         << "Current group job path: " << Zyn::YString(m_currentGroupJobPath) << "\n";
    return Zyn::YString(text);
}

// The ids are compared before anything advances, so a mismatch leaves the expectations as they
// were. Example in sequence, group, subgroup: metadata 1,1,1, then begin 2,1,2, data 3,1,2 and an
// end 4,1,2 that closes the group; the next piece must be 5,2,1.
void YRestoreStreamBase::CheckIdExpectations(const Pieces::YPieceBase& piece)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto check = [](const char* name, unsigned long long id, unsigned long long expected) {
        if (id == expected)
            return;
        Zyn::YStream text;
        text << "Unexpected " << name << " " << id << " (expected: " << expected << ")";
        throw StreamError(kErrorInvalidParam, __LINE__, "CheckIdExpectations", Zyn::YString(text));
    };
    check("sequenceId", piece.m_sequenceId, m_expectedSequenceId);
    check("groupId", piece.m_groupId, m_expectedGroupId);
    check("subgroupId", piece.m_subgroupId, m_expectedSubgroupId);
    // The sequence runs on through the whole stream; only the subgroup starts again with a new
    // group.
    m_expectedSequenceId = piece.m_sequenceId + 1;
    const Zyn::YString type = piece.PieceType();
    if (type == "group_metadata" || type == "end")
        ++m_expectedSubgroupId;
    if (ClosesGroup(piece))
    {
        ++m_expectedGroupId;
        // Overrides the increment made just above for the same piece.
        m_expectedSubgroupId = 1;
    }
}

void YRestoreStreamBase::ClearGroupData()
{
    // The writer is destroyed before m_mutex is taken, so its destructor does not run under the
    // lock. The empty path set below is what OpenGroup takes as the sign that no group is open.
    m_pieceWriter.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_currentGroupJobPath = Backup::YJobPath();
}

Zyn::JSON::YArray YRestoreStreamBase::SendPiecesBackground(const Zyn::JSON::YArray& pieces)
{
    const unsigned long long started = Now();
    // Adds the run time in its destructor, so a batch that ends by an exception is counted as
    // well.
    struct BackgroundTime
    {
        YRestoreStreamBase& stream;
        unsigned long long started;
        ~BackgroundTime()
        {
            std::lock_guard<std::mutex> lock(stream.m_mutex);
            stream.m_backgroundTime += Since(started);
        }
    } backgroundTime{*this, started};
    // Reaches the peer only if the loop gets to its end. When a later piece ends the batch, the
    // error alone is reported.
    Zyn::JSON::YArray groupErrors;
    try
    {
        for (const auto& element : pieces)
        {
            Zyn::Thread::TerminateCheck();
            // Asked before each piece, so cancellation takes effect between pieces. The error is
            // raised outside the inner try and so cannot become a recoverable group error.
            if (m_isCancelled())
            {
                Backup::YFatalError error(kLogCritical, kErrorJobCancelled,
                                          Zyn::Exception::EXCEPTION_TYPE_CCODE,
                                          "Aborting SendPiecesBackground due to job cancellation.",
                                          __LINE__, kSource, "SendPiecesBackground");
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), error.GetSummary());
                throw error;
            }
            // The batch owns its request: a data piece's bytes are moved
            // out of it, not copied.
            const Zyn::JSON::YObject& json = element->AsObject();
            const boost::shared_ptr<Pieces::YPieceBase> piece =
                json.GetOpt<Zyn::YString>("piece_type", Zyn::YString()) == "data"
                    ? Pieces::YDataPiece::TakeFromJSON(const_cast<Zyn::JSON::YObject&>(json))
                    : Pieces::YPieceBase::ConstructFromJson(json);
            ZYN_LOG(kLogZefPieces, Zyn::Log::GetLogPrefix(*this), *piece);
            // Comes before the skip test, so the pieces of a skipped group still advance the
            // numbering and the next group lines up. A numbering error lies outside the inner try
            // and ends the batch.
            CheckIdExpectations(*piece);
            if (piece->m_groupId == m_skipGroupId)
                continue;
            try
            {
                HandlePiece(*piece);
            }
            catch (const Zyn::Exception::YError& error)
            {
                // Read before ClearGroupData empties it. It is empty when the group failed before
                // its path was known, for instance in the metadata hash check.
                const Backup::YJobPath path = GetCurrentGroupJobPath();
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Error while restoring " << Zyn::YString(path)
                                                 << " Error was: " << error.GetSummary());
                // A stopped wait (a cancelled job, a stopping task) ends the
                // batch whatever the object says of the entry.
                if (dynamic_cast<const Backup::YFatalError*>(&error) != nullptr ||
                    !m_fileRestore.IsRecoverableRestoreFileError(path, error))
                {
                    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                            "Aborting due to restore file error");
                    throw;
                }
                // If group 3 fails on a data piece, its remaining pieces are dropped by the skip
                // test, in later batches too. Group 4 carries a different id and is opened as
                // usual.
                m_skipGroupId = piece->m_groupId;
                Zyn::JSON::YObject groupError;
                groupError.Set<unsigned int>("group_id", piece->m_groupId);
                groupError.Set<Backup::YJobPath>("path", path);
                groupError.Set<Zyn::Exception::YError>("error", error);
                groupErrors.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(groupError));
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Continuing after restore file error");
                // Without this the next group's metadata would be refused, because OpenGroup
                // requires an empty path and no writer.
                ClearGroupData();
            }
        }
    }
    catch (...)
    {
        // Nothing of an ended batch stays held: its writer (and with it a
        // hard-link wait's key) goes now.
        ClearGroupData();
        throw;
    }
    return groupErrors;
}

// Pieces of an unknown type are ignored after their numbering was checked. The casts below rely on
// PieceType naming the piece's real class.
void YRestoreStreamBase::HandlePiece(Pieces::YPieceBase& piece)
{
    const Zyn::YString type = piece.PieceType();
    if (type == "group_metadata")
        return OpenGroup(piece);
    if (type != "begin" && type != "data" && type != "end")
        return;
    if (!m_pieceWriter)
        throw StreamError(kErrorInvalidParam, __LINE__, "SendPiecesBackground",
                          "Group metadata piece must be sent before " + type + " piece");
    if (type == "begin")
        m_pieceWriter->StreamBeginPiece(static_cast<Pieces::YStreamBeginPiece&>(piece));
    else if (type == "data")
    {
        // Read before the writer gets the piece through a non-const reference. The bytes are
        // counted before the write, so the total also includes a piece whose write fails.
        const unsigned long size = piece.GetDataSize();
        m_dataBytes += size;
        m_dataSizeSignal(size);
        m_pieceWriter->DataPiece(static_cast<Pieces::YDataPiece&>(piece));
    }
    else
    {
        auto& end = static_cast<Pieces::YStreamEndPiece&>(piece);
        m_pieceWriter->StreamEndPiece(end);
        // An end without the flag closes only its own stream; the writer stays for the group's
        // next one.
        if (end.m_groupEnd)
            ClearGroupData();
    }
}

// Handles the first piece of a group: checks it, records its path, asks whether to skip the entry
// and otherwise opens the writer that the group's later pieces need.
void YRestoreStreamBase::OpenGroup(Pieces::YPieceBase& piece)
{
    auto& group = static_cast<Pieces::YGroupMetadataPiece&>(piece);
    if (!GetCurrentGroupJobPath().IsEmpty())
        throw StreamError(kErrorInvalidParam, __LINE__, "SendPiecesBackground",
                          "Received unexpected group_metadata piece,  m_currentGroupJobPath not "
                          "reset.");
    // Nothing of an entry whose metadata is not what its hash names is made.
    group.CheckMetadataHash();
    IFileRestore& restore = m_fileRestore;
    const boost::shared_ptr<Backup::File::YMetadataBase> metadata =
        Backup::File::YMetadataBase::ConstructFromJson(
            group.m_metadata, [&restore](const Zyn::File::YPath& path, bool flag) {
                return restore.ConvertLegacyRestorePath(path, flag);
            });
    {
        // Recorded before the entry is opened, so that an error from ShouldSkipGroup or
        // RestoreFileOpen is reported with this entry's path.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_currentGroupJobPath = metadata->GetJobPath(0);
    }
    const Backup::YJobPath& path = metadata->GetJobPath(0);
    // An empty path has no leaf to read; 0 matches none of the classes tested below.
    const unsigned int leafClass = path.IsEmpty() ? 0 : path.GetLeaf().m_classId;
    // Only entries with these leaf classes are checked for skipping. Others are opened directly,
    // and the skip signal is not emitted for them.
    if (leafClass == 1814 || leafClass == 1815 || leafClass == 1538 || leafClass == 1539)
    {
        const Zyn::File::YPath entry = path.GetFilesystemPortion();
        const bool skip = ShouldSkipGroup(entry);
        m_skipCheckSignal(entry, skip);
        if (skip)
        {
            // No writer is opened; the group's later pieces are dropped by the skip test in
            // SendPiecesBackground. The path is cleared below so that the next group can open.
            m_skipGroupId = group.m_groupId;
            ZYN_LOG(kLogZefStream, Zyn::Log::GetLogPrefix(*this),
                    "Skipping group: " << group.m_groupId << " jobPath: " << path.GetDisplayPath());
            ClearGroupData();
            return;
        }
    }
    ZYN_LOG(kLogZefStream, Zyn::Log::GetLogPrefix(*this),
            "Opening for restore: " << path.GetDisplayPath() << " (groupId: " << group.m_groupId
                                    << ")");
    if (m_pieceWriter)
        throw StreamError(kErrorInvalidParam, __LINE__, "SendPiecesBackground",
                          "m_pieceWriter set, was expected to be cleared.");
    m_pieceWriter = m_fileRestore.RestoreFileOpen(*metadata);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // RestoreFileOpen gets the metadata itself and can change its job path. The path is
        // compared again so that later errors and statistics name the entry really written.
        if (metadata->GetJobPath(0).AsString() != m_currentGroupJobPath.AsString())
        {
            m_currentGroupJobPath = metadata->GetJobPath(0);
            ZYN_LOG(kLogZefStream, Zyn::Log::GetLogPrefix(*this),
                    "Restore redirected to " << m_currentGroupJobPath.GetDisplayPath());
        }
    }
    if (group.m_groupEnd)
    {
        // No stream follows: the entry is complete as it stands.
        m_pieceWriter->EndWithoutStream();
        ClearGroupData();
    }
}
} // namespace File
} // namespace Corvane

template <>
Zyn::YString Zyn::Log::GetLogPostfix<Corvane::File::YRestoreStreamBase>(
    const Corvane::File::YRestoreStreamBase& stream)
{
    return " " + stream.GetStreamId();
}
