/*
 * Serves a backup stream's commands: it hands out pieces batch by batch, records database ids for
 * the groups sent and passes commits on. A pieces request first settles the pieces held back by
 * the previous reply, then takes a batch that is ready or starts one in the worker; the batch's
 * end submits a task that collects it, answers a waiting deferred request or reads further ahead.
 * One command is served at a time, and a deferred pieces request counts as served until it is
 * answered. The batches' state is shared under the mutex in Link, which outlives the stream. Where
 * the statistics or command mutex is needed together with it, Link's is taken first.
 */
#include "Corvane/File/YBackupStreamBase.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "Corvane/Core/YWarning.h"
#include "Corvane/File/StreamLog.h"
#include "Corvane/Pieces/Pieces.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Type/YUuid.h"
#include "zovIzizod/Util/YPerformanceTimer.h"

namespace Corvane
{
namespace File
{
namespace
{
typedef boost::shared_ptr<Zyn::IO::YCommand> CommandPtr;

unsigned long long Now()
{
    return Backup::Util::YPerformanceTimer::Now();
}

// now - since, or zero when the clock reads earlier.
Zyn::Time::YDuration Since(unsigned long long since)
{
    const unsigned long long now = Now();
    // The values are unsigned, so a plain subtraction would wrap: since 100 and now 90 gives 0
    // here, not a huge duration.
    return Zyn::Time::YDuration(now > since ? now - since : 0);
}
} // namespace

// One "stream_pieces_get" between its first steps and its reply.
struct YBackupStreamBase::PiecesRequest
{
    CommandPtr request;
    // Null for a direct request, whose caller waits for the reply itself.
    YDeferredReply::Ptr deferred;
    // Filled in two steps: first the held pieces of the previous reply that are still wanted, then
    // the ready pieces of the batch that answers this request.
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>> pieces;
    unsigned long long started = 0;
    // Set once the hashes are processed, so that the time waiting for the batch is counted apart
    // from the whole time since started.
    unsigned long long waitStarted = 0;
    // The batch whose end answers it.
    unsigned long long generation = 0;
};

// What a batch's end shares with its stream: the stream (null once it is
// gone), the batches' generations and the deferred request waiting for one.
// The mutex orders a batch's end, the commands, the collecting task and the
// stream's end; nothing waits for a batch while holding it, except to
// collect a batch that has already run its end.
struct YBackupStreamBase::Link
{
    std::mutex mutex;
    // Whoever acts on the stream through the link checks this under the mutex first; holding the
    // mutex also keeps the stream from being torn down meanwhile.
    YBackupStreamBase* stream = nullptr;
    // The latest batch started, and the latest that has run its end.
    unsigned long long generation = 0;
    // Equal to generation when no batch is running: with 4 and 4 the latest batch can be collected
    // without blocking, with generation 4 and 3 here it still runs.
    unsigned long long endedGeneration = 0;
    // Set while a deferred request waits. Whoever answers it moves it out first, so it is answered
    // once.
    std::unique_ptr<PiecesRequest> pending;
    // A direct (not deferred) request collects the running batch itself.
    bool directWaiter = false;
};

// std::min takes its arguments by reference, so constants passed to it need a definition with
// storage besides their value in the class.
const unsigned int YBackupStreamBase::MAX_BUFFER_SIZE;
const unsigned int YBackupStreamBase::MAX_FILES;
const unsigned int YBackupStreamBase::MAX_READ_AHEAD_BATCHES;

// Gives how many finished batches may lie ready, so that together they stay within the limits of a
// single stream. A bufferSize of half MAX_BUFFER_SIZE allows at most 2 batches, one of the full
// size allows 1. Zero for either argument sets no limit from that side, which also avoids a
// division by zero, and the result is at least 1.
unsigned int YBackupStreamBase::ReadAheadBatches(unsigned int bufferSize, unsigned int maxFiles)
{
    unsigned int batches = MAX_READ_AHEAD_BATCHES;
    if (bufferSize > 0)
        batches = std::min(batches, MAX_BUFFER_SIZE / bufferSize);
    if (maxFiles > 0)
        batches = std::min(batches, MAX_FILES / maxFiles);
    return std::max(batches, 1U);
}

// Both sizes are cut to their maxima wherever they are used, so the worker and the read-ahead
// limit agree. The link is shared with the callbacks of batches and the submitted tasks, which may
// still hold it after the stream is gone.
YBackupStreamBase::YBackupStreamBase(Zyn::YString streamId, unsigned int bufferSize,
                                     unsigned int /*maxHashes*/, unsigned int maxFiles,
                                     IFileBackup& object, boost::function<bool()> isCancelled)
    : m_servicingCommand(false)
    , m_fileBackup(object)
    , m_streamId(streamId)
    , m_maxCommittedGroup(0)
    , m_maxFiles(std::min(maxFiles, MAX_FILES))
    , m_filesAdded(0)
    , m_worker(streamId, std::min(bufferSize, MAX_BUFFER_SIZE), std::min(maxFiles, MAX_FILES),
               object, std::move(isCancelled))
    , m_readAheadBatches(
          ReadAheadBatches(std::min(bufferSize, MAX_BUFFER_SIZE), std::min(maxFiles, MAX_FILES)))
    , m_createTime(Now())
    , m_link(boost::make_shared<Link>())
{
    m_stats.streamId = streamId;
    m_link->stream = this;
}

// Detaches the link before cancelling, so that the end of the cancelled batch finds no stream and
// submits no further task. The wait happens after the mutex is released, because the batch's end
// takes it.
YBackupStreamBase::~YBackupStreamBase()
{
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->stream = nullptr;
        m_link->pending.reset();
    }
    // A batch still there was left by a derived class that did not
    // deinitialise: it must not outlive the worker.
    if (m_worker.WasStarted())
    {
        // Cancelling first keeps the wait short; the wait is still needed, since the batch uses
        // the worker, a member of this object.
        m_worker.Cancel();
        try
        {
            m_worker.WaitForCompletionAndGetResult();
        }
        catch (const Zyn::Exception::YError&)
        {
        }
    }
}

Zyn::YString YBackupStreamBase::GetLogPrefix() const
{
    return m_fileBackup.GetLogPrefix() + ": " + m_streamId;
}

// Returns a copy taken under the mutex, as the commands and the collecting task update the figures
// meanwhile.
StreamStats YBackupStreamBase::GetStreamStats() const
{
    Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
    return m_stats;
}

// May run on another task than the one that began the command: a deferred pieces request is ended
// by whoever answers it.
void YBackupStreamBase::EndCommand()
{
    m_servicingCommand = false;
}

// Passes no deferred reply, which makes a pieces request wait here for its batch.
void YBackupStreamBase::ServiceCommand(const CommandPtr& request, CommandPtr& reply)
{
    Serve(request, reply, YDeferredReply::Ptr());
}

// True for the two commands that report on groups handed out earlier; neither starts nor collects
// a batch.
bool YBackupStreamBase::IsDatabaseCommand(const Zyn::YString& method)
{
    return method == "stream_set_database_ids" || method == "stream_database_commit";
}

void YBackupStreamBase::ServiceCommand(const YDeferredReply::Ptr& deferred)
{
    CommandPtr reply;
    try
    {
        Serve(deferred->GetRequest(), reply, deferred);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Serve has already ended the command by now, so the caller may send the next one as soon
        // as it sees the error.
        deferred->CompleteWithError(error);
        return;
    }
    // A "stream_pieces_get" completes its reply from its batch's end.
    if (reply)
        deferred->Complete(reply);
}

void YBackupStreamBase::Serve(const CommandPtr& request, CommandPtr& reply,
                              const YDeferredReply::Ptr& deferred)
{
    // Tests and sets the flag in one step, so of two commands arriving together one is refused.
    // The throw stands outside the try block on purpose: the handler there would clear the flag
    // that belongs to the command still being served.
    if (m_servicingCommand.exchange(true))
        throw MakeStreamError(kStreamErrorInvalidCommand, __LINE__, "ServiceCommand",
                              "YBackupStream was already servicing command.");
    bool served = true;
    try
    {
        const Zyn::YString method = request->GetMethod();
        if (method == "stream_pieces_get")
        {
            GetPieces(request, reply, deferred);
            // A deferred request stays served until its batch's end replies.
            served = static_cast<bool>(reply);
        }
        else if (method == "stream_set_database_ids")
        {
            SetDatabaseIds(request, reply);
        }
        else if (method == "stream_database_commit")
        {
            DatabaseCommit(request, reply);
        }
        else
        {
            throw MakeStreamError(kStreamErrorInvalidCommand, __LINE__, "ServiceCommand",
                                  "Invalid command for backup stream: " + method);
        }
    }
    catch (...)
    {
        // Without this a failed command would leave the stream refusing every later one.
        EndCommand();
        throw;
    }
    if (served)
        EndCommand();
}

void YBackupStreamBase::GetPieces(const CommandPtr& request, CommandPtr& reply,
                                  const YDeferredReply::Ptr& deferred)
{
    std::unique_ptr<PiecesRequest> pieces(new PiecesRequest);
    pieces->request = request;
    pieces->deferred = deferred;
    pieces->started = Now();
    try
    {
        std::vector<boost::shared_ptr<Zyn::JSON::YValue>> skipHashes;
        if (request->HasRequestParam("skip_hashes"))
            skipHashes = request->GetRequestParam<Zyn::JSON::YArray>("skip_hashes");
        // Done before the mutex is taken: the held pieces are touched on behalf of the request
        // being served, and there is just one of those.
        ProcessHashes(skipHashes, pieces->pieces);
    }
    catch (...)
    {
        // FinishPieces counts this time on its own, so the paths that fail before reaching it have
        // to add it here.
        Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
        m_stats.timeInPieces += Since(pieces->started);
        throw;
    }
    pieces->waitStarted = Now();

    std::unique_lock<std::mutex> lock(m_link->mutex);
    // A batch that is already running is used instead of starting a second one. The pause on
    // reading ahead is not asked here, so a request can start a batch after the pause.
    if (m_readyBatches.empty() && !m_worker.WasStarted())
    {
        try
        {
            StartBatch();
        }
        catch (...)
        {
            Zyn::Thread::YMutex::YLock statsLock = m_statsMutex.Lock();
            m_stats.timeInPieces += Since(pieces->started);
            throw;
        }
    }
    if (m_readyBatches.empty() && deferred)
    {
        // The collecting task replies once the batch has ended (submitted
        // now when it has ended already): this command's task never waits
        // for the batch.
        pieces->generation = m_link->generation;
        // Stored before the task is submitted, because SubmitAdvance answers the pending request
        // itself when submitting fails.
        m_link->pending = std::move(pieces);
        // With generation 4 and ended 3, batch 4 still runs and its end will submit the task. With
        // both at 4 that end is over, so nothing else is sure to come for this request. A second
        // task does no harm, as Advance checks the state afresh.
        if (m_link->endedGeneration == m_link->generation)
            SubmitAdvance(m_link, m_worker.GetTaskManager());
        return;
    }
    ReadyBatch batch;
    if (!m_readyBatches.empty())
    {
        // Oldest first, so that the pieces go out in the order in which the batches were run.
        batch = std::move(m_readyBatches.front());
        m_readyBatches.pop_front();
    }
    else
    {
        // A direct request waits for the running batch itself; the batch's
        // end then leaves it alone.
        m_link->directWaiter = true;
        lock.unlock();
        try
        {
            batch.result = m_worker.WaitForCompletionAndGetResult();
        }
        catch (const Zyn::Exception::YError& error)
        {
            // Kept in the batch rather than thrown at once, so that FinishPieces treats errors the
            // same way whether the batch was waited for or read ahead.
            batch.error = error;
        }
        // FinishPieces looks at the ready batches and may start the next one, so the mutex must be
        // held again.
        lock.lock();
        m_link->directWaiter = false;
    }
    FinishPieces(*pieces, std::move(batch), reply);
}

// The caller holds the link's mutex. A batch that ends at once therefore blocks in OnBatchEnd
// until its generation is stored below; otherwise endedGeneration could run ahead of generation.
// The callback captures the link and the manager but not this, since the stream may be gone when
// it runs.
void YBackupStreamBase::StartBatch()
{
    const boost::shared_ptr<Link> link = m_link;
    Zyn::Thread::YTaskManager* manager = m_worker.GetTaskManager();
    unsigned int maxCommittedGroup;
    {
        Zyn::Thread::YMutex::YLock lock = m_commandMutex.Lock();
        maxCommittedGroup = m_maxCommittedGroup;
    }
    const unsigned long long generation = link->generation + 1;
    m_worker.Start(maxCommittedGroup,
                   [link, generation, manager]() { OnBatchEnd(link, generation, manager); });
    // Stored after Start succeeded: if batch 5 cannot be started, generation stays 4 and matches
    // the last batch that ended.
    link->generation = generation;
}

// With a limit of 3, two ready batches allow one more and three allow none. The pause lasts until
// FinishPieces lifts it.
bool YBackupStreamBase::ReadAheadWanted() const
{
    return !m_readAheadPaused && m_readyBatches.size() < m_readAheadBatches;
}

// Moves the worker's finished batch to the ready ones; the caller holds the link's mutex. A batch
// still running is left alone, because its end needs that mutex and waiting for it here would
// never finish.
void YBackupStreamBase::CollectEndedBatch()
{
    if (!m_worker.WasStarted() || m_link->endedGeneration != m_link->generation)
        return;
    ReadyBatch batch;
    try
    {
        batch.result = m_worker.WaitForCompletionAndGetResult();
    }
    catch (const Zyn::Exception::YError& error)
    {
        batch.error = error;
    }
    // Reading ahead stops where the next batch could only repeat this one's
    // ending (the end of the files, a required commit, nothing to do yet) or
    // its error; the next request goes on.
    const bool empty = !batch.error.IsErrorSet() && batch.result.IsEmpty();
    if (batch.error.IsErrorSet() || empty || batch.result.m_noMoreFiles ||
        batch.result.m_commitRequired)
    {
        m_readAheadPaused = true;
        batch.pausedReadingAhead = true;
    }
    // With a request waiting, even an empty batch is kept, for the request must be answered.
    // Otherwise it is dropped and the next request starts a fresh batch, which may find something
    // by then.
    if (empty && !m_link->pending)
        return;
    m_readyBatches.push_back(std::move(batch));
}

// Runs Advance as a task of its own, because the callers hold the mutex that Advance locks, and
// one of them is the end of the very batch to be collected. The caller must hold the mutex and
// have checked that the stream is still there.
void YBackupStreamBase::SubmitAdvance(const boost::shared_ptr<Link>& link,
                                      Zyn::Thread::YTaskManager* manager)
{
    Zyn::Thread::YTask::Param param;
    param.taskManager = manager;
    try
    {
        Zyn::Thread::YTask::Submit(
            "Read ahead for " + link->stream->m_streamId, [link]() { Advance(link); }, param);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The streams' manager is going away: a waiting request ends with it.
        if (!link->pending)
            return;
        std::unique_ptr<PiecesRequest> pieces = std::move(link->pending);
        // Ended before the answer goes out: a client that sends its next command on receiving it
        // would otherwise be refused as already being served.
        link->stream->EndCommand();
        pieces->deferred->CompleteWithError(error);
    }
}

void YBackupStreamBase::OnBatchEnd(const boost::shared_ptr<Link>& link,
                                   unsigned long long generation,
                                   Zyn::Thread::YTaskManager* manager)
{
    std::lock_guard<std::mutex> lock(link->mutex);
    // Recorded even when no task follows, so that later checks see that this batch is over.
    link->endedGeneration = generation;
    if (link->stream == nullptr || link->directWaiter)
        return;
    SubmitAdvance(link, manager);
}

// One step of the chain that keeps batches coming: collect the ended batch, then answer the
// waiting request or start another batch, whose end submits this step again. The chain rests when
// reading ahead is paused or enough batches lie ready, and a later request sets it going again.
void YBackupStreamBase::Advance(const boost::shared_ptr<Link>& link)
{
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->stream == nullptr || link->directWaiter)
        return;
    YBackupStreamBase& stream = *link->stream;
    stream.CollectEndedBatch();
    if (link->pending && !stream.m_readyBatches.empty())
    {
        // Taken out of the link before anything is completed, so no other path can answer the same
        // request.
        std::unique_ptr<PiecesRequest> pieces = std::move(link->pending);
        ReadyBatch batch = std::move(stream.m_readyBatches.front());
        stream.m_readyBatches.pop_front();
        CommandPtr reply;
        try
        {
            stream.FinishPieces(*pieces, std::move(batch), reply);
        }
        catch (const Zyn::Exception::YError& error)
        {
            stream.EndCommand();
            pieces->deferred->CompleteWithError(error);
            return;
        }
        stream.EndCommand();
        pieces->deferred->Complete(reply);
        // Nothing more to start here: FinishPieces has already gone on reading ahead where that
        // was wanted.
        return;
    }
    // One batch runs at a time. A waiting request starts one even while reading ahead is paused.
    if (stream.m_worker.WasStarted() || !(link->pending || stream.ReadAheadWanted()))
        return;
    try
    {
        stream.StartBatch();
    }
    catch (const Zyn::Exception::YError& error)
    {
        if (!link->pending)
            return;
        std::unique_ptr<PiecesRequest> pieces = std::move(link->pending);
        stream.EndCommand();
        pieces->deferred->CompleteWithError(error);
    }
}

// Turns one batch into the reply to a request. The caller holds the link's mutex, since the ready
// batches are read and the next batch may be started here. A batch's error is thrown to the
// caller, who ends the command.
void YBackupStreamBase::FinishPieces(PiecesRequest& pieces, ReadyBatch batch, CommandPtr& reply)
{
    // Adds the request's time in its destructor, so it is counted on the error paths too.
    struct PiecesTime
    {
        YBackupStreamBase& stream;
        unsigned long long started;
        ~PiecesTime()
        {
            Zyn::Thread::YMutex::YLock lock = stream.m_statsMutex.Lock();
            stream.m_stats.timeInPieces += Since(started);
        }
    } piecesTime{*this, pieces.started};

    if (batch.error.IsErrorSet())
    {
        Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
        m_stats.timeWaitingForBackground += Since(pieces.waitStarted);
        throw batch.error;
    }
    YGetPiecesWorker::Result& result = batch.result;
    {
        Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
        m_stats.timeWaitingForBackground += Since(pieces.waitStarted);
        m_stats.interval = Since(m_createTime);
        m_stats.timeInBackground = result.m_timeInBackground;
        m_stats.timeInNextFile = result.m_timeInNextFile;
        m_stats.timeWaitingForFirstAction = result.m_timeWaitingForFirstAction;
        m_stats.currentFile = result.m_currentPath.AsUnixPath();
        m_stats.pieceReaderStats = result.m_pieceReaderStats;
    }
    {
        Zyn::Thread::YMutex::YLock lock = m_commandMutex.Lock();
        for (auto& entry : result.m_groupsAwaitingDatabaseId)
            m_groupsAwaitingDatabaseId.insert_or_assign(entry.first, entry.second);
        // Comes after the insertion, so that a group both listed as awaiting an id and failed ends
        // up not awaited.
        for (unsigned int groupId : result.m_fileErrorGroupIds)
            m_groupsAwaitingDatabaseId.erase(groupId);
    }
    bool noMoreFiles = false;
    bool commitRequired = false;
    // While pieces are held back, another request has to fetch or skip them, so neither the end of
    // the files nor a commit is announced yet.
    if (result.m_waitingPieces.empty())
    {
        noMoreFiles = result.m_noMoreFiles;
        // A batch read ahead may have asked for a commit that has arrived since. With last
        // completed group 7, a committed group of 5 still asks for one; once 7 is committed the
        // flag stays false.
        commitRequired =
            result.m_commitRequired && result.m_lastCompletedGroupId > m_maxCommittedGroup;
    }
    CommandPtr answer = Zyn::IO::YCommand::CreateReply(pieces.request, true);
    answer->SetReplyResult<bool>("no_more_files", noMoreFiles);
    answer->SetReplyResult<bool>("commit_required", commitRequired);
    Zyn::JSON::YArray warnings;
    for (YWarning& warning : m_fileBackup.GetAndClearBackupWarnings())
        warnings.push_back(Zyn::JSON::YValue::Create<YWarning>(std::move(warning)));
    answer->SetReplyResult<Zyn::JSON::YArray>("warnings", std::move(warnings));
    // Overwrites nothing: ProcessHashes emptied the list at the start of this request.
    m_heldPieces = std::move(result.m_waitingPieces);
    for (auto& piece : result.m_readyPieces)
        pieces.pieces.push_back(std::move(piece));
    // Taken before the pieces are moved into the answer, as the log line needs it afterwards.
    const unsigned long long count = pieces.pieces.size();
    answer->SetReplyResult<Zyn::JSON::YArray>("pieces", std::move(pieces.pieces));
    ZYN_LOG(kStreamLogZefPieces, Zyn::Log::GetLogPrefix(*this),
            "GetPieces reply with: no_more_files: "
                << (noMoreFiles ? 1u : 0u) << " commit_required: " << (commitRequired ? 1u : 0u)
                << " piece count: " << count);
    // The next batches run while the appliance works on this reply, unless
    // it tells the appliance that the files have ended (a batch then could
    // only hand out the end again) or a batch still to be sent paused them.
    const bool pausedAhead =
        std::any_of(m_readyBatches.begin(), m_readyBatches.end(),
                    [](const ReadyBatch& ready) { return ready.pausedReadingAhead; });
    if (!noMoreFiles && !pausedAhead)
    {
        // Lifts the pause that collecting this very batch may have set, since the client now
        // learns its outcome. If a batch is already running, nothing is started here and its end
        // carries on.
        m_readAheadPaused = false;
        if (!m_worker.WasStarted() && m_readyBatches.size() < m_readAheadBatches)
            StartBatch();
    }
    reply = answer;
}

// Settles the pieces held back by the previous reply: data pieces whose hash the request lists are
// dropped, the rest go out in their old order. With data pieces of 100 and 50 bytes and the first
// one listed, sizeData grows by 150, sizeSkipped by 100 and sizeSent by 50.
void YBackupStreamBase::ProcessHashes(
    const std::vector<boost::shared_ptr<Zyn::JSON::YValue>>& skipHashes,
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>>& pieces)
{
    std::set<Zyn::YString> skip;
    for (const auto& value : skipHashes)
        skip.insert(value->AsString());
    unsigned long long dataBytes = 0;
    unsigned long long sentBytes = 0;
    unsigned long long skippedBytes = 0;
    unsigned long long dataPieces = 0;
    unsigned long long skippedPieces = 0;
    std::list<HeldPiece> held;
    // Leaves the member empty, so a piece is considered for one request and not offered again.
    held.swap(m_heldPieces);
    pieces.reserve(pieces.size() + held.size());
    for (HeldPiece& piece : held)
    {
        // Pieces that are not data have no part in skipping: they are sent in any case and not
        // counted in the sizes.
        if (!piece.isData)
        {
            pieces.push_back(std::move(piece.json));
            continue;
        }
        ++dataPieces;
        dataBytes += piece.size;
        // Applies to each held piece with that hash, so duplicates within the list are all
        // dropped.
        if (skip.count(piece.hash) != 0)
        {
            skippedBytes += piece.size;
            ++skippedPieces;
            continue;
        }
        sentBytes += piece.size;
        pieces.push_back(std::move(piece.json));
    }
    ZYN_LOG(kStreamLogZefPieces, Zyn::Log::GetLogPrefix(*this),
            "Skipped " << skippedPieces << " of " << dataPieces << " parts (data pieces).");
    Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
    m_stats.sizeData += dataBytes;
    m_stats.sizeSkipped += skippedBytes;
    m_stats.sizeSent += sentBytes;
}

// Looks up the path of each group under the command mutex, then passes all pairs to the backup
// object in one call after the mutex is released. An entry for a group that is not awaited raises
// an error before that call.
void YBackupStreamBase::SetDatabaseIds(const CommandPtr& request, CommandPtr& reply)
{
    Zyn::JSON::YArray entries;
    if (request->HasRequestParam("database_ids"))
        entries = request->GetRequestParam<Zyn::JSON::YArray>("database_ids");
    ZYN_LOG(kStreamLogZefStream, Zyn::Log::GetLogPrefix(*this),
            "SetDatabaseIds for streamId: " << m_streamId);
    std::vector<std::pair<Zyn::File::YPath, unsigned long long>> ids;
    {
        Zyn::Thread::YMutex::YLock lock = m_commandMutex.Lock();
        for (const auto& value : entries)
        {
            const Zyn::JSON::YObject& entry = value->AsObject();
            const unsigned int groupId = entry.Get<unsigned int>("group_id", kStreamLogZynExc);
            const unsigned long long databaseId =
                entry.Get<unsigned long long>("database_id", kStreamLogZynExc);
            ZYN_LOG(kStreamLogZefStream, Zyn::Log::GetLogPrefix(*this),
                    "  \\_ groupId: " << groupId << " databaseId: " << databaseId);
            const auto found = m_groupsAwaitingDatabaseId.find(groupId);
            if (found == m_groupsAwaitingDatabaseId.end())
                throw MakeStreamError(
                    kStreamErrorInvalidParam, __LINE__, "SetDatabaseIds",
                    "The QOV is trying to set database ID for an unexpected groupId: " +
                        entry.AsString(false));
            ids.emplace_back(found->second, databaseId);
            // A group takes an id once: the same group_id a second time, even in one request, is
            // reported as unexpected.
            m_groupsAwaitingDatabaseId.erase(found);
        }
    }
    m_fileBackup.SetDatabaseIds(ids);
    reply = Zyn::IO::YCommand::CreateReply(request, true);
}

// Group ids may repeat but not go back: after group 7, both 7 and 8 are accepted and 6 raises an
// error.
void YBackupStreamBase::DatabaseCommit(const CommandPtr& request, CommandPtr& reply)
{
    const unsigned int groupId = request->GetRequestParam<unsigned int>("group_id");
    const Zyn::Type::YUuid commitId(request->GetRequestParam<Zyn::YString>("commit_id"));
    ZYN_LOG(kStreamLogZefStream, Zyn::Log::GetLogPrefix(*this),
            "DatabaseCommit "
                << " groupId: " << groupId << " commitId: " << commitId
                << " m_maxCommittedGroup: " << m_maxCommittedGroup);
    if (groupId < m_maxCommittedGroup)
        throw MakeStreamError(kStreamErrorInvalidParam, __LINE__, "DatabaseCommit",
                              "Received a group_id in commit that was less than the previous max "
                              "committed group.  Commits must always have ascending group_ids");
    // Comes first, so that a commit that throws leaves the stream's committed group where it was.
    m_fileBackup.DatabaseCommit(m_streamId, groupId, commitId);
    {
        Zyn::Thread::YMutex::YLock lock = m_commandMutex.Lock();
        m_maxCommittedGroup = groupId;
    }
    // A running batch was given the committed group as it stood at its start, so the worker is
    // told of the new one separately.
    m_worker.NoteCommittedGroup(groupId);
    reply = Zyn::IO::YCommand::CreateReply(request, true);
}

// Ends the stream's work in a fixed order: detach the link, cancel and collect the running batch,
// then answer the request left waiting. A batch's error goes both to that request and to the
// caller. Batches read ahead but not sent are discarded.
void YBackupStreamBase::Deinitialize()
{
    std::unique_ptr<PiecesRequest> pending;
    {
        // Waits for a replying task that runs; none acts after this.
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->stream = nullptr;
        // Moved out under the mutex, so the collecting task can no longer answer it, and completed
        // below without holding the mutex.
        pending = std::move(m_link->pending);
        m_readyBatches.clear();
    }
    // The batch's end takes the mutex: the batch is collected outside it.
    Zyn::Exception::YError failure;
    if (m_worker.WasStarted())
    {
        m_worker.Cancel();
        try
        {
            m_worker.WaitForCompletionAndGetResult();
        }
        catch (const Zyn::Exception::YError& error)
        {
            failure = error;
        }
    }
    if (pending)
    {
        // As elsewhere, the command is ended before its answer goes out.
        EndCommand();
        if (failure.IsErrorSet())
            pending->deferred->CompleteWithError(failure);
        // Otherwise dropping it answers 68.
    }
    if (failure.IsErrorSet())
        throw failure;
}

Zyn::YString YBackupStreamBase::LogDumpString() const
{
    // Keeps the committed group and the map of awaiting groups from changing while they are
    // written out.
    Zyn::Thread::YMutex::YLock lock = m_commandMutex.Lock();
    Zyn::YStream text;
    text << "Stream id: " << m_streamId << "\n"
         << "Max committed group: " << m_maxCommittedGroup << "\n"
         << "Max files to be processed: " << m_maxFiles << "\n"
         << "Files added this (previous) request: " << m_filesAdded << "\n"
         << "Groups awaiting database id: \n";
    for (const auto& entry : m_groupsAwaitingDatabaseId)
        text << "\t Group id: " << entry.first << " Path: " << entry.second << "\n";
    return Zyn::YString(text);
}
} // namespace File
} // namespace Corvane

// Lets log lines name the stream they come from; the leading space sets the name off from the text
// before it.
template <>
Zyn::YString Zyn::Log::GetLogPostfix<Corvane::File::YBackupStreamBase>(
    const Corvane::File::YBackupStreamBase& stream)
{
    return " " + stream.GetLogPrefix();
}
