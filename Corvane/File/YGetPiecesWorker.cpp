/*
 * Runs one backup stream's batches in the background. Start submits a task, RunBatch alternates
 * between letting the piece manager process its current action and asking the object for the next
 * one, and WaitForCompletionAndGetResult collects the Result or rethrows the task's error. A batch
 * ends on a limit, on an action that calls for a reply, or on an error that cannot be charged to
 * one file. The piece manager, the group counters and the timings belong to the worker and carry
 * over from batch to batch, so an action taken late in one batch is processed at the start of the
 * next.
 */
#include <utility>

#include "Corvane/File/StreamLog.h"
#include "Corvane/File/YBackupStreamBase.h"
#include "Corvane/Pieces/HashTasks.h"
#include "Corvane/Pieces/Pieces.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Memory/YSlabArena.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/Thread/Thread.h"
#include "zovIzizod/Core/YFatalError.h"
#include "zovIzizod/Util/YPerformanceTimer.h"

namespace Corvane
{
namespace File
{
namespace
{
typedef YBackupStreamBase::YGetPiecesWorker Worker;

// Takes the place of an empty cancellation query, so that RunBatch can call m_isCancelled without
// testing it first.
bool NeverCancelled()
{
    return false;
}

// Groups whose metadata needs the appliance's database id.
bool NeedsDatabaseId(FILE_STATUS status)
{
    return status == FILE_STATUS_NEW || status == FILE_STATUS_DIR_TO_FILE ||
           status == FILE_STATUS_FILE_TO_DIR || status == FILE_STATUS_LEGACY_ODS;
}

// The longest a FLUSH_REPLY with nothing ready waits, and the slice after
// which a wait looks at its task's cancellation.
const Zyn::Time::YDuration kFlushWait(Zyn::Time::PRECISION_SECOND, 1);
// WaitForProgress adds one slice per turn: 20 slices of 50 ms make up the full second, and a
// cancelled task is noticed about one slice later at most.
const Zyn::Time::YDuration kFlushSlice(Zyn::Time::PRECISION_MILLISECOND, 50);
} // namespace

// Only the worker's own copy of an empty isCancelled is replaced; the piece manager receives the
// query as the caller passed it. Both group counters start at 0, so the first action that carries
// a group must have an id of at least 1 to pass the ascending check in RunBatch.
Worker::YGetPiecesWorker(Zyn::YString streamId, unsigned int bufferSize, unsigned int maxFiles,
                         IFileBackup& fileBackup, boost::function<bool()> isCancelled)
    : m_isCancelled(isCancelled ? isCancelled : boost::function<bool()>(&NeverCancelled))
    , m_streamId(streamId)
    , m_maxFiles(maxFiles)
    , m_fileBackup(fileBackup)
    , m_pieceManager(bufferSize, streamId, isCancelled)
    , m_lastActionType(YFileAction::EMPTY)
    , m_lastCommittedGroupId(0)
    , m_lastCompletedGroupId(0)
    , m_firstActionSeen(false)
    , m_currentPath(Zyn::YString())
    , m_hashTasks(Pieces::AcquireHashTaskManager())
{
}

Worker::~YGetPiecesWorker() = default;

Zyn::YString Worker::GetLogPrefix() const
{
    return m_fileBackup.GetLogPrefix() + ": " + m_streamId;
}

// Compares two high-water marks, which is enough because group ids ascend: with group 7 completed
// and group 5 committed the answer is true, and it turns false once 7 is noted as committed.
bool Worker::UncommittedGroupsExist() const
{
    return m_lastCommittedGroupId.load() < m_lastCompletedGroupId.load();
}

// Raises the mark and never lowers it. A failed exchange reloads current, so the loop ends as soon
// as another thread has stored an equal or higher id: with 5 stored, noting 3 changes nothing.
void Worker::NoteCommittedGroup(unsigned int groupId)
{
    unsigned int current = m_lastCommittedGroupId.load();
    while (current < groupId && !m_lastCommittedGroupId.compare_exchange_weak(current, groupId))
    {
    }
}

// True when the batch gives the reply nothing to carry. Timings, reader statistics, the current
// path and the last completed group do not count, so a batch that only waited is still empty.
bool Worker::Result::IsEmpty() const
{
    return m_waitingPieces.empty() && m_readyPieces.empty() && !m_noMoreFiles &&
           !m_commitRequired && m_groupsAwaitingDatabaseId.empty() && m_fileErrorGroupIds.empty();
}

// A finished batch still occupies m_task until WaitForCompletionAndGetResult takes it, so each
// Start needs its result collected before the next one. The task captures this, so the worker has
// to outlive it.
void Worker::Start(unsigned int maxCommittedGroup, boost::function<void()> onEnd)
{
    if (m_task)
        throw MakeStreamError(kStreamErrorInvalidCommand, __LINE__, "Start",
                              "Cannot start a background get pieces task when one is already "
                              "running");
    NoteCommittedGroup(maxCommittedGroup);
    // Stored before Submit, because the task may begin at once and takes the hook as its first
    // step. If Submit throws, no task will run it and it is cleared again.
    m_onEnd = std::move(onEnd);
    Zyn::Thread::YTask::Param param;
    param.taskManager = m_taskSlot.GetManager();
    try
    {
        m_task = Zyn::Thread::YTask::Submit(
            "GetPiecesBackground for " + m_streamId, [this]() { GetPiecesBackground(); }, param);
    }
    catch (...)
    {
        m_onEnd.clear();
        throw;
    }
}

// Moves the task out of m_task before joining it, so a new Start is possible even when this call
// ends by throwing the batch's error. A second call without a Start in between raises the invalid
// command error.
Worker::Result Worker::WaitForCompletionAndGetResult()
{
    if (!m_task)
        throw MakeStreamError(kStreamErrorInvalidCommand, __LINE__, "WaitForCompletionAndGetResult",
                              "Cannot wait for a background get pieces task when none exists");
    boost::shared_ptr<Zyn::Thread::YTask> task;
    task.swap(m_task);
    try
    {
        task->Join(Zyn::Time::YDuration());
    }
    catch (const Zyn::Exception::YError&)
    {
        // The run error is read below, a cancellation included.
    }
    const Zyn::Exception::YError error = task->GetRunError();
    if (error.IsErrorSet())
        throw error;
    return task->GetResult<Result>();
}

// Only asks the running task to stop and leaves m_task in place; the batch's outcome must still be
// collected. Without a task it does nothing.
void Worker::Cancel()
{
    if (m_task)
        m_task->Cancel();
}

// Returns early when the object reports progress, otherwise after kFlushWait. Either way the
// caller goes round its loop and asks for the next action again; the outcome itself is not needed.
void Worker::WaitForProgress()
{
    Zyn::Time::YDuration waited;
    while (waited < kFlushWait)
    {
        Zyn::Thread::TerminateCheck();
        if (m_fileBackup.WaitForProgress(kFlushSlice))
            return;
        waited += kFlushSlice;
    }
}

// For an error that came as an action of its own. On true the action has been moved into the piece
// manager and must not be read again; on false it is untouched and the caller aborts.
bool Worker::HandleFileError(Result&, const Zyn::File::YPath& path, YFileAction& action,
                             const Zyn::Exception::YError& error, const Zyn::YString&)
{
    if (!m_fileBackup.IsRecoverableBackupFileError(path, error))
        return false;
    m_pieceManager.SetAction(std::move(action));
    return true;
}

// For an error raised while the piece manager worked on its current action. The group id is read
// before the abort, while that action is still the current one, and is recorded so that the reply
// can tell which groups ended with a file error.
bool Worker::HandleFileError(Result& result, const Zyn::File::YPath& path,
                             const Backup::YJobPath& jobPath, const Zyn::Exception::YError& error,
                             const Zyn::YString& sourceTag)
{
    if (!m_fileBackup.IsRecoverableBackupFileError(path, error))
        return false;
    result.m_fileErrorGroupIds.push_back(m_pieceManager.GetGroupIdForCurrentAction());
    m_pieceManager.AbortActionWithFileError(jobPath, error, sourceTag);
    return true;
}

void Worker::GetPiecesBackground()
{
    // The hook is the batch's last work: after it nothing here touches the
    // worker, which its owner may then collect and destroy.
    boost::function<void()> onEnd;
    // Swapping leaves m_onEnd empty, so a hook belongs to one Start only. The local copy also lets
    // it run without reading the worker after RunBatch has returned or thrown.
    onEnd.swap(m_onEnd);
    try
    {
        RunBatch();
    }
    catch (...)
    {
        if (onEnd)
            onEnd();
        throw;
    }
    if (onEnd)
        onEnd();
}

// With m_maxFiles at 2, the first round processes what an earlier batch left and takes action A,
// the second processes A and takes B, and the batch ends. B stays in the piece manager until the
// next batch processes it. With m_maxFiles at 0 the loop is skipped and only the pieces already
// held are handed over.
void Worker::RunBatch()
{
    // The batch's pieces and the metadata they carry are dropped on the
    // thread that sends the reply: cut from the slab arena, their nodes go
    // back with an atomic count per slab instead of filling that thread's
    // block cache and the heap's central lists, and no node has to be
    // fetched back from another processor's cache.
    const Zyn::Memory::YSlabArena::YScope slabs;
    // The values a batch makes are counted once at its end.
    const Zyn::JSON::YValue::LiveCountBatch counted;
    const unsigned long long start = Backup::Util::YPerformanceTimer::Now();
    Backup::Util::YPerformanceTimer background(&m_timeInBackground);
    // Serves twice: as the limit of the whole batch, tested once a round, and as the limit handed
    // to each NextFileWithin. That call gets the full value and not the remainder, so with the
    // default of 20 minutes a call begun in minute 19 can carry the batch well past 20.
    const Zyn::Time::YDuration limit = Zyn::Profile::OpenSystem()->Get<Zyn::Time::YDuration>(
        "configuration", "nextFileTimeout", Zyn::Time::YDuration(Zyn::Time::PRECISION_MINUTE, 20));

    Result result;
    unsigned int steps = 0;

    // Runs work of the piece manager on its current action; an error of it
    // other than a fatal one is that file's: it ends the file's group with a
    // file_error piece when the object calls it recoverable, else it fails
    // the batch. False when the error was charged to the file.
    auto charged = [&](const boost::function<void()>& work) {
        try
        {
            work();
            // Reached only when the work threw nothing. Fatal errors have a handler of their own
            // ahead of the general one, so they end the batch and are never charged to a file.
            return true;
        }
        catch (const Backup::YFatalError&)
        {
            throw;
        }
        catch (const Zyn::Exception::YError& error)
        {
            const Zyn::File::YPath path = m_pieceManager.GetFilePathForCurrentAction();
            const Backup::YJobPath jobPath = m_pieceManager.GetJobPathForCurrentAction();
            ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Error caught while backing up " << path << " Error was: " << error);
            // Without a path there is no file to charge, so the error ends the batch even if the
            // object might have called it recoverable.
            if (path.IsEmpty() || !HandleFileError(result, path, jobPath, error, "backupstream"))
            {
                ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Aborting due to file error");
                throw;
            }
            ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Continuing after file error");
            return false;
        }
    };

    while (m_maxFiles != 0)
    {
        Zyn::Thread::TerminateCheck();
        if (m_isCancelled())
        {
            Backup::YFatalError error(kStreamLogCritical, kStreamErrorJobCancelled,
                                      Zyn::Exception::EXCEPTION_TYPE_CCODE,
                                      "Aborting GetPiecesBackground due to job cancellation.",
                                      __LINE__, kBackupStreamSource, "GetPiecesBackground");
            ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this), error.GetSummary());
            throw error;
        }
        if (Zyn::Time::YDuration(Backup::Util::YPerformanceTimer::Now() - start) >= limit)
        {
            ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "YGetPiecesWorker::GetPiecesBackground(): nextFileTimeout passed");
            break;
        }

        // The group id is read before ProcessAction, as the current action may be a different one
        // afterwards. A return of 1 marks that group as completed, 2 ends the batch before another
        // action is taken, and other values go on to the next action.
        int processed = 0;
        const bool stepGoesOn = charged([&] {
            const unsigned int groupId = m_pieceManager.GetGroupIdForCurrentAction();
            processed = m_pieceManager.ProcessAction(m_pieceReaderStats);
            if (processed == 1)
                m_lastCompletedGroupId = groupId;
        });
        // The failed group has been closed with its file error, so the round starts over without
        // asking for an action and without counting a step.
        if (!stepGoesOn)
        {
            if (steps >= m_maxFiles)
                break;
            continue;
        }
        if (processed == 2)
            break;

        // Counts requests for an action, not files: a FLUSH_REPLY or an error action uses up a
        // step as well.
        ++steps;
        YFileAction action;
        {
            // The inner block ends the timer right after the call, so m_timeInNextFile covers the
            // object's work and none of the handling below.
            Backup::Util::YPerformanceTimer timer(&m_timeInNextFile);
            YFileAction next = m_fileBackup.NextFileWithin(m_streamId, limit);
            action.Swap(next);
        }
        bool endsBatch = false;
        // A timeout carries no file, so m_currentPath and m_lastActionType keep the values of the
        // last real action.
        if (action.m_type == YFileAction::TIMEOUT)
        {
            endsBatch = true;
        }
        else
        {
            m_currentPath = action.m_path;
            if (action.m_type == YFileAction::FLUSH_REPLY)
            {
                if (m_lastActionType != YFileAction::FLUSH_REPLY)
                {
                    ZYN_LOG(kStreamLogZefStream, Zyn::Log::GetLogPrefix(*this), action);
                    ZYN_LOG(kStreamLogZefStream, Zyn::Log::GetLogPrefix(*this),
                            "(To reduce log noise fileActions will not be logged for this stream "
                            "until the action changes away from FLUSH_REPLY)");
                }
            }
            else
            {
                ZYN_LOG(kStreamLogZefStream, Zyn::Log::GetLogPrefix(*this), action);
                // Happens once in the worker's life. FLUSH_REPLY does not count as a first action,
                // and the time added runs from the start of the batch in which the action arrived.
                if (!m_firstActionSeen)
                {
                    m_firstActionSeen = true;
                    m_timeWaitingForFirstAction +=
                        Zyn::Time::YDuration(Backup::Util::YPerformanceTimer::Now() - start);
                }
            }
            m_lastActionType = action.m_type;

            switch (action.m_type)
            {
            case YFileAction::INCLUDE:
            case YFileAction::EXCLUDE:
            case YFileAction::REMOVE:
                // Noted before SetAction moves the action's content away. A repeated group id
                // keeps the latest path.
                if (NeedsDatabaseId(action.m_fileStatus))
                    result.m_groupsAwaitingDatabaseId.insert_or_assign(action.m_groupId,
                                                                       action.m_path);
                // The completed mark rests on ascending ids: with group 7 completed, another
                // action for 7 or lower would already look finished. The check stands outside
                // charged, so it fails the batch instead of one file.
                if (action.m_groupId <= m_lastCompletedGroupId.load())
                    throw MakeStreamError(kStreamErrorInvalidParam, __LINE__, "GetPiecesBackground",
                                          "Programming error: FileManager returned a FileAction "
                                          "with a non-ascending group id.");
                charged([&] { m_pieceManager.SetAction(std::move(action)); });
                break;
            case YFileAction::NO_MORE_FILES:
                result.m_noMoreFiles = true;
                endsBatch = true;
                break;
            case YFileAction::COMMIT_REQUIRED:
                result.m_commitRequired = true;
                endsBatch = true;
                break;
            case YFileAction::FLUSH_REPLY:
                // Pieces that are ready end the batch so that they can be sent now. With none
                // ready the worker waits a little, which keeps it from asking the object in a
                // tight loop.
                if (m_pieceManager.HasReadyPieces())
                    endsBatch = true;
                else
                    WaitForProgress();
                break;
            case YFileAction::FILE_ERROR:
            {
                // Path, error and source tag are copied because HandleFileError moves the action
                // away, and the log and the throws still need them.
                const Zyn::File::YPath path = action.m_path;
                const Zyn::Exception::YError error = action.m_error;
                const Zyn::YString sourceTag = action.GetSourceTag();
                ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Error (from NextFile) while backing up "
                            << path << " source: " << sourceTag << " Error was: " << error);
                if (!path.IsEmpty() && HandleFileError(result, path, action, error, sourceTag))
                {
                    ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                            "Continuing after file error");
                    break;
                }
                ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Aborting due to file error");
                // An error with code 0 would not read as a failure to whoever receives it, so an
                // invalid parameter error is raised in its place.
                if (error.GetCcode() != 0)
                    throw Backup::YFatalError(error);
                throw MakeStreamError(kStreamErrorInvalidParam, __LINE__, "GetPiecesBackground",
                                      "Got FILE_ERROR action with an empty (ccode == 0) error");
            }
            case YFileAction::ENUM_ERROR:
            {
                const Zyn::File::YPath path = action.m_path;
                const Zyn::Exception::YError error = action.m_error;
                ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Error while enumerating " << path << " Error was: " << error);
                // Enumeration errors have their own recoverability query. A recoverable one is
                // passed on as the piece manager's next action and adds nothing to
                // m_fileErrorGroupIds, unless SetAction itself fails and is charged.
                if (!m_fileBackup.IsRecoverableBackupEnumError(path, error))
                {
                    ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                            "Aborting due to enumeration error");
                    throw Backup::YFatalError(error);
                }
                charged([&] { m_pieceManager.SetAction(std::move(action)); });
                ZYN_LOG(kStreamLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Continuing after enumeration error");
                break;
            }
            default:
            {
                // An EMPTY action from the object lands here too, since the switch has no case for
                // it.
                Zyn::YStream text;
                text << "Unknown file action type " << static_cast<unsigned int>(action.m_type);
                throw MakeStreamError(kStreamErrorBadParam, __LINE__, "GetPiecesBackground",
                                      Zyn::YString(text));
            }
            }
        }
        if (endsBatch || steps >= m_maxFiles)
            break;
    }

    // The held pieces are made ready to send here, on the batch's worker:
    // the request that sends them only drops the data pieces it names.
    for (const boost::shared_ptr<Pieces::YPieceBase>& piece : m_pieceManager.GetWaitingPieces())
    {
        ZYN_LOG(kStreamLogZefPieces, Zyn::Log::GetLogPrefix(*this), "Piece: " << *piece);
        HeldPiece held;
        if (piece->PieceType() == "data")
        {
            // The cast relies on the type name "data" being used by YDataPiece alone. Hash and
            // size are read before ReleaseToJSON, while the piece still holds its content.
            auto& data = static_cast<Pieces::YDataPiece&>(*piece);
            held.isData = true;
            held.hash = data.m_hash;
            held.size = data.GetDataSize();
            held.json = Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(data.ReleaseToJSON());
        }
        else
        {
            held.json = Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(piece->ToJSON());
        }
        result.m_waitingPieces.push_back(std::move(held));
    }
    result.m_readyPieces = m_pieceManager.GetReadyPieces();
    result.m_lastCompletedGroupId = m_lastCompletedGroupId.load();
    // Stopped before the totals are copied, so that m_timeInBackground includes this batch. The
    // times copied here are running totals of the worker, not of the batch.
    background.Stop();
    result.m_timeInBackground = m_timeInBackground;
    result.m_timeInNextFile = m_timeInNextFile;
    result.m_timeWaitingForFirstAction = m_timeWaitingForFirstAction;
    result.m_currentPath = m_currentPath;
    result.m_pieceReaderStats = m_pieceReaderStats;
    // Leaves the result on the task, where WaitForCompletionAndGetResult reads it. A batch that
    // throws never gets here and is known by its run error alone.
    Zyn::Thread::GetTask()->SetResult(std::move(result));
}
} // namespace File
} // namespace Corvane

// The leading space sets the object's prefix and the stream id off from the text they follow.
template <>
Zyn::YString Zyn::Log::GetLogPostfix<Corvane::File::YBackupStreamBase::YGetPiecesWorker>(
    const Corvane::File::YBackupStreamBase::YGetPiecesWorker& worker)
{
    return " " + worker.GetLogPrefix();
}
