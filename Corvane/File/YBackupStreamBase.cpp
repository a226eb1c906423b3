#include "Corvane/File/YBackupStreamBase.h"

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
    return Zyn::Time::YDuration(now > since ? now - since : 0);
}
} // namespace

// One "stream_pieces_get" between its first steps and its reply.
struct YBackupStreamBase::PiecesRequest
{
    CommandPtr request;
    YDeferredReply::Ptr deferred;
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>> pieces;
    unsigned long long started = 0;
    unsigned long long waitStarted = 0;
    // The batch whose end answers it.
    unsigned long long generation = 0;
};

// What a batch's end shares with its stream: the stream (null once it is
// gone), the batches' generations and the deferred request waiting for one.
// The mutex orders a batch's end, the commands, the replying task and the
// stream's end; nothing waits for a batch while holding it, except the
// replying task for a batch that has already run its end.
struct YBackupStreamBase::Link
{
    std::mutex mutex;
    YBackupStreamBase* stream = nullptr;
    // The latest batch started, and the latest that has run its end.
    unsigned long long generation = 0;
    unsigned long long endedGeneration = 0;
    std::unique_ptr<PiecesRequest> pending;
};

YBackupStreamBase::YBackupStreamBase(Zyn::YString streamId, unsigned int bufferSize,
                                     unsigned int /*maxHashes*/, unsigned int maxFiles,
                                     IFileBackup& object, boost::function<bool()> isCancelled)
    : m_servicingCommand(false)
    , m_fileBackup(object)
    , m_streamId(streamId)
    , m_maxCommittedGroup(0)
    , m_maxFiles(maxFiles)
    , m_filesAdded(0)
    , m_worker(streamId, bufferSize, maxFiles, object, std::move(isCancelled))
    , m_createTime(Now())
    , m_link(boost::make_shared<Link>())
{
    m_stats.streamId = streamId;
    m_link->stream = this;
}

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

StreamStats YBackupStreamBase::GetStreamStats() const
{
    Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
    return m_stats;
}

void YBackupStreamBase::EndCommand()
{
    m_servicingCommand = false;
}

void YBackupStreamBase::ServiceCommand(const CommandPtr& request, CommandPtr& reply)
{
    Serve(request, reply, YDeferredReply::Ptr());
}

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
        ProcessHashes(skipHashes, pieces->pieces);
    }
    catch (...)
    {
        Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
        m_stats.timeInPieces += Since(pieces->started);
        throw;
    }
    pieces->waitStarted = Now();

    std::unique_lock<std::mutex> lock(m_link->mutex);
    if (!m_worker.WasStarted())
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
    if (deferred)
    {
        // The batch's end has the reply made, or, when it has ended already,
        // the replying task is submitted now: this command's task never
        // waits for the batch.
        pieces->generation = m_link->generation;
        m_link->pending = std::move(pieces);
        if (m_link->endedGeneration == m_link->generation)
        {
            Zyn::Thread::YTask::Param param;
            param.taskManager = m_worker.GetTaskManager();
            const boost::shared_ptr<Link> link = m_link;
            const unsigned long long generation = m_link->generation;
            Zyn::Thread::YTask::Submit(
                "Reply for " + m_streamId,
                [link, generation]() { ReplyAfterBatch(link, generation); }, param);
        }
        return;
    }
    lock.unlock();
    FinishPieces(*pieces, reply);
}

void YBackupStreamBase::StartBatch()
{
    const boost::shared_ptr<Link> link = m_link;
    const unsigned long long generation = ++link->generation;
    Zyn::Thread::YTaskManager* manager = m_worker.GetTaskManager();
    m_worker.Start(m_maxCommittedGroup,
                   [link, generation, manager]() { OnBatchEnd(link, generation, manager); });
}

void YBackupStreamBase::OnBatchEnd(const boost::shared_ptr<Link>& link,
                                   unsigned long long generation,
                                   Zyn::Thread::YTaskManager* manager)
{
    std::lock_guard<std::mutex> lock(link->mutex);
    link->endedGeneration = generation;
    if (link->stream == nullptr || !link->pending || link->pending->generation != generation)
        return;
    Zyn::Thread::YTask::Param param;
    param.taskManager = manager;
    try
    {
        Zyn::Thread::YTask::Submit(
            "Reply for " + link->stream->m_streamId,
            [link, generation]() { ReplyAfterBatch(link, generation); }, param);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The streams' manager is going away: the request ends with it.
        std::unique_ptr<PiecesRequest> pieces = std::move(link->pending);
        link->stream->EndCommand();
        pieces->deferred->CompleteWithError(error);
    }
}

void YBackupStreamBase::ReplyAfterBatch(const boost::shared_ptr<Link>& link,
                                        unsigned long long generation)
{
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->stream == nullptr || !link->pending || link->pending->generation != generation)
        return;
    std::unique_ptr<PiecesRequest> pieces = std::move(link->pending);
    YBackupStreamBase& stream = *link->stream;
    CommandPtr reply;
    try
    {
        stream.FinishPieces(*pieces, reply);
    }
    catch (const Zyn::Exception::YError& error)
    {
        stream.EndCommand();
        pieces->deferred->CompleteWithError(error);
        return;
    }
    stream.EndCommand();
    pieces->deferred->Complete(reply);
}

void YBackupStreamBase::FinishPieces(PiecesRequest& pieces, CommandPtr& reply)
{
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

    YGetPiecesWorker::Result result;
    try
    {
        result = m_worker.WaitForCompletionAndGetResult();
    }
    catch (...)
    {
        Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
        m_stats.timeWaitingForBackground += Since(pieces.waitStarted);
        throw;
    }
    {
        Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
        m_stats.timeWaitingForBackground += Since(pieces.waitStarted);
        m_stats.interval = Since(m_createTime);
        m_stats.timeInBackground = m_worker.GetTimeInBackground();
        m_stats.timeInNextFile = m_worker.GetTimeInNextFile();
        m_stats.timeWaitingForFirstAction = m_worker.GetTimeWaitingForFirstAction();
        m_stats.currentFile = m_worker.GetCurrentPath().AsUnixPath();
        m_stats.pieceReaderStats = m_worker.GetPieceReaderStats();
    }
    {
        Zyn::Thread::YMutex::YLock lock = m_commandMutex.Lock();
        for (auto& entry : result.m_groupsAwaitingDatabaseId)
            m_groupsAwaitingDatabaseId.insert_or_assign(entry.first, entry.second);
        for (unsigned int groupId : result.m_fileErrorGroupIds)
            m_groupsAwaitingDatabaseId.erase(groupId);
    }
    bool noMoreFiles = false;
    bool commitRequired = false;
    if (result.m_waitingPieces.empty())
    {
        noMoreFiles = result.m_noMoreFiles;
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
    m_heldPieces = std::move(result.m_waitingPieces);
    for (auto& piece : result.m_readyPieces)
        pieces.pieces.push_back(std::move(piece));
    const unsigned long long count = pieces.pieces.size();
    answer->SetReplyResult<Zyn::JSON::YArray>("pieces", std::move(pieces.pieces));
    ZYN_LOG(kStreamLogZefPieces, Zyn::Log::GetLogPrefix(*this),
            "GetPieces reply with: no_more_files: "
                << (noMoreFiles ? 1u : 0u) << " commit_required: " << (commitRequired ? 1u : 0u)
                << " piece count: " << count);
    // The next batch runs while the appliance works on this reply. The
    // replying task holds the link's mutex already; a direct command takes it.
    if (pieces.deferred)
    {
        StartBatch();
    }
    else
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        StartBatch();
    }
    reply = answer;
}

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
    std::list<boost::shared_ptr<Pieces::YPieceBase>> held;
    held.swap(m_heldPieces);
    for (const auto& piece : held)
    {
        if (piece->PieceType() != "data")
        {
            ZYN_LOG(kStreamLogZefPieces, Zyn::Log::GetLogPrefix(*this), "Piece: " << *piece);
            pieces.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(piece->ToJSON()));
            continue;
        }
        auto& data = static_cast<Pieces::YDataPiece&>(*piece);
        const unsigned long long size = data.GetDataSize();
        ++dataPieces;
        dataBytes += size;
        if (skip.count(data.m_hash) != 0)
        {
            skippedBytes += size;
            ++skippedPieces;
            continue;
        }
        ZYN_LOG(kStreamLogZefPieces, Zyn::Log::GetLogPrefix(*this), "Piece: " << data);
        sentBytes += size;
        pieces.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(data.ReleaseToJSON()));
    }
    ZYN_LOG(kStreamLogZefPieces, Zyn::Log::GetLogPrefix(*this),
            "Skipped " << skippedPieces << " of " << dataPieces << " parts (data pieces).");
    Zyn::Thread::YMutex::YLock lock = m_statsMutex.Lock();
    m_stats.sizeData += dataBytes;
    m_stats.sizeSkipped += skippedBytes;
    m_stats.sizeSent += sentBytes;
}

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
            m_groupsAwaitingDatabaseId.erase(found);
        }
    }
    m_fileBackup.SetDatabaseIds(ids);
    reply = Zyn::IO::YCommand::CreateReply(request, true);
}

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
    m_fileBackup.DatabaseCommit(m_streamId, groupId, commitId);
    {
        Zyn::Thread::YMutex::YLock lock = m_commandMutex.Lock();
        m_maxCommittedGroup = groupId;
    }
    reply = Zyn::IO::YCommand::CreateReply(request, true);
}

void YBackupStreamBase::Deinitialize()
{
    std::unique_ptr<PiecesRequest> pending;
    {
        // Waits for a replying task that runs; none acts after this.
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->stream = nullptr;
        pending = std::move(m_link->pending);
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

template <>
Zyn::YString Zyn::Log::GetLogPostfix<Corvane::File::YBackupStreamBase>(
    const Corvane::File::YBackupStreamBase& stream)
{
    return " " + stream.GetLogPrefix();
}
