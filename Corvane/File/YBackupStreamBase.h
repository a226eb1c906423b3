#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/Core/YDeferredReply.h"
#include "Corvane/File/IFileBackup.h"
#include "Corvane/File/StreamStats.h"
#include "Corvane/File/StreamTasks.h"
#include "Corvane/Pieces/YPieceManager.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTask.h"

namespace Corvane
{
namespace File
{
// One channel through which the appliance pulls the backup data of one
// object: "stream_pieces_get" (the next batch of pieces), "stream_set_database_ids"
// and "stream_database_commit". File finding and reading run ahead of the
// requests in a background task, batch after batch, up to a bounded number
// of finished batches, so that a request finds its reply ready; each reply
// is one batch. Data pieces reach the appliance one request after their hash
// pieces, unless the appliance then names their hash as held.
class YBackupStreamBase : private ILogPrefix
{
public:
    // A piece held back until the next request, already in the form it is
    // sent in (made on the batch's worker, not while the appliance waits): a
    // data piece goes only when that request does not name its hash.
    struct HeldPiece
    {
        boost::shared_ptr<Zyn::JSON::YValue> json;
        bool isData = false;
        Zyn::YString hash;
        unsigned long long size = 0;
    };

    // The background half: one batch at a time on the streams' own task
    // manager, turning the object's file actions into pieces until the byte
    // budget, the file count or the time limit is used up or the object says
    // the reply should go now.
    class YGetPiecesWorker
    {
    public:
        // The outcome of one batch.
        struct Result
        {
            std::list<HeldPiece> m_waitingPieces;
            std::vector<boost::shared_ptr<Zyn::JSON::YValue>> m_readyPieces;
            bool m_noMoreFiles = false;
            bool m_commitRequired = false;
            // The groups the appliance must give a database id, with their paths.
            std::map<unsigned int, Zyn::File::YPath> m_groupsAwaitingDatabaseId;
            // Groups ended by a read error: they get no database id.
            std::vector<unsigned int> m_fileErrorGroupIds;
            unsigned int m_lastCompletedGroupId = 0;
            // The worker's figures when the batch ended.
            Zyn::Time::YDuration m_timeInBackground;
            Zyn::Time::YDuration m_timeInNextFile;
            Zyn::Time::YDuration m_timeWaitingForFirstAction;
            Zyn::File::YPath m_currentPath{Zyn::YString()};
            Pieces::GetNextPieceStats m_pieceReaderStats;

            // Whether the batch carries nothing for the appliance.
            bool IsEmpty() const;
        };

        // An empty isCancelled never reports a cancellation.
        YGetPiecesWorker(Zyn::YString streamId, unsigned int bufferSize, unsigned int maxFiles,
                         IFileBackup& fileBackup, boost::function<bool()> isCancelled);
        // Releases the members; neither cancels nor waits (the owner collects
        // a running batch first).
        ~YGetPiecesWorker();
        YGetPiecesWorker(const YGetPiecesWorker&) = delete;
        YGetPiecesWorker& operator=(const YGetPiecesWorker&) = delete;

        // Starts one batch and returns at once; onEnd, when given, is the
        // batch's last work, on its worker, after its result or error is
        // settled (never for a batch that does not run). Raises 1 while a
        // batch exists.
        void Start(unsigned int maxCommittedGroup,
                   boost::function<void()> onEnd = boost::function<void()>());
        // Waits for the batch, forgets it (on every path) and returns its
        // result or raises its error. Raises 1 without a batch.
        Result WaitForCompletionAndGetResult();
        // Asks a running batch to stop at its next step.
        void Cancel();
        bool WasStarted() const { return static_cast<bool>(m_task); }
        Zyn::Thread::YTaskManager* GetTaskManager() const { return m_taskSlot.GetManager(); }
        // Whether the last committed group given to Start is below the last
        // completed group. Safe from any thread.
        bool UncommittedGroupsExist() const;
        // Raises the last committed group to groupId (never lowers it). Safe
        // from any thread, a batch running or not.
        void NoteCommittedGroup(unsigned int groupId);

        Zyn::Time::YDuration GetTimeInBackground() const { return m_timeInBackground; }
        Zyn::Time::YDuration GetTimeInNextFile() const { return m_timeInNextFile; }
        Zyn::Time::YDuration GetTimeWaitingForFirstAction() const
        {
            return m_timeWaitingForFirstAction;
        }
        Zyn::File::YPath GetCurrentPath() const { return m_currentPath; }
        Pieces::GetNextPieceStats GetPieceReaderStats() const { return m_pieceReaderStats; }
        // The object's log prefix, ": " and the stream id.
        Zyn::YString GetLogPrefix() const;

    private:
        void GetPiecesBackground();
        void RunBatch();
        // Waits through a FLUSH_REPLY with nothing ready: at most a second, or
        // until the object makes progress or the batch is cancelled.
        void WaitForProgress();
        bool HandleFileError(Result& result, const Zyn::File::YPath& path, YFileAction& action,
                             const Zyn::Exception::YError& error, const Zyn::YString& sourceTag);
        bool HandleFileError(Result& result, const Zyn::File::YPath& path,
                             const Backup::YJobPath& jobPath, const Zyn::Exception::YError& error,
                             const Zyn::YString& sourceTag);

        boost::shared_ptr<Zyn::Thread::YTask> m_task;
        boost::function<void()> m_onEnd;
        boost::function<bool()> m_isCancelled;
        Zyn::YString m_streamId;
        unsigned int m_maxFiles;
        IFileBackup& m_fileBackup;
        Pieces::YPieceManager m_pieceManager;
        YFileAction::ActionType m_lastActionType;
        std::atomic<unsigned int> m_lastCommittedGroupId;
        std::atomic<unsigned int> m_lastCompletedGroupId;
        bool m_firstActionSeen;
        Zyn::Time::YDuration m_timeInBackground;
        Zyn::Time::YDuration m_timeInNextFile;
        Pieces::GetNextPieceStats m_pieceReaderStats;
        Zyn::File::YPath m_currentPath;
        Zyn::Time::YDuration m_timeWaitingForFirstAction;
        // Where the batches run, and the hashing pool kept between files.
        YStreamTaskSlot m_taskSlot;
        boost::shared_ptr<Zyn::Thread::YTaskManager> m_hashTasks;
    };

    // The byte budget and file count of one batch at most, whatever
    // "stream_create" asks: a batch's reply stays far below the frame limit,
    // and a few streams cannot hold the agent's memory.
    static const unsigned int MAX_BUFFER_SIZE = 64U << 20;
    static const unsigned int MAX_FILES = 10000;
    // Finished batches a stream keeps ready at most, fewer where the batches
    // are large: what a stream holds read ahead stays within one batch of
    // the largest size and count above.
    static const unsigned int MAX_READ_AHEAD_BATCHES = 4;
    static unsigned int ReadAheadBatches(unsigned int bufferSize, unsigned int maxFiles);

    // bufferSize, maxHashes and maxFiles are those of "stream_create";
    // maxHashes is not used. Nothing starts before the first request.
    YBackupStreamBase(Zyn::YString streamId, unsigned int bufferSize, unsigned int maxHashes,
                      unsigned int maxFiles, IFileBackup& object,
                      boost::function<bool()> isCancelled);
    ~YBackupStreamBase() override;
    YBackupStreamBase(const YBackupStreamBase&) = delete;
    YBackupStreamBase& operator=(const YBackupStreamBase&) = delete;

    // Serves one command and returns its reply; "stream_pieces_get" waits
    // here for its batch. Failures are raised. A command arriving while
    // another is served raises 1.
    void ServiceCommand(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                        boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // The same with a later reply: returns at once after the steps that need
    // no batch; "stream_pieces_get" completes reply from the end of its batch
    // (on the batch's worker), every other command before returning. The
    // command counts as served until its reply is completed.
    void ServiceCommand(const YDeferredReply::Ptr& reply);

    // "stream_set_database_ids" and "stream_database_commit" wait on the disk
    // and on the object's lock: a dispatcher runs them on the streams'
    // database tasks (this manager), never on a command worker.
    static bool IsDatabaseCommand(const Zyn::YString& method);
    Zyn::Thread::YTaskManager* GetDatabaseTaskManager() const
    {
        return m_databaseTaskSlot.GetManager();
    }

    bool UncommittedGroupsExist() const { return m_worker.UncommittedGroupsExist(); }
    // Cancels and collects a batch that was started and not collected; its
    // result is dropped, its error raised. A deferred reply still pending is
    // completed with the error or, without one, with 68.
    void Deinitialize();
    Zyn::YString LogDumpString() const;
    Zyn::YString GetStreamId() const { return m_streamId; }
    // The object's log prefix, ": " and the stream id.
    Zyn::YString GetLogPrefix() const override;
    StreamStats GetStreamStats() const;

private:
    struct Link;
    struct PiecesRequest;
    // A finished batch not yet sent: its result, or the error it ended with.
    struct ReadyBatch
    {
        YGetPiecesWorker::Result result;
        Zyn::Exception::YError error;
        // Reading ahead paused after this batch: until it has been sent, no
        // reply of an earlier batch starts another.
        bool pausedReadingAhead = false;
    };

    void Serve(const boost::shared_ptr<Zyn::IO::YCommand>& request,
               boost::shared_ptr<Zyn::IO::YCommand>& reply, const YDeferredReply::Ptr& deferred);
    void GetPieces(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                   boost::shared_ptr<Zyn::IO::YCommand>& reply,
                   const YDeferredReply::Ptr& deferred);
    // The steps after the batch (under the link's mutex): the reply from its
    // result (or its error raised), then the next batch.
    void FinishPieces(PiecesRequest& pieces, ReadyBatch batch,
                      boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // Starts the next batch (under the link's mutex).
    void StartBatch();
    // Under the link's mutex: whether a batch may start with no request
    // waiting for it.
    bool ReadAheadWanted() const;
    // Under the link's mutex: collects a batch that has ended into the ready
    // batches (an empty one is dropped when no request waits).
    void CollectEndedBatch();
    // A batch's last work: marks it ended and submits the task that collects
    // it (unless a direct request waits for it itself).
    static void OnBatchEnd(const boost::shared_ptr<Link>& link, unsigned long long generation,
                           Zyn::Thread::YTaskManager* manager);
    // That task: collects the ended batch, answers a waiting deferred request
    // from the first ready batch, and starts the next batch when a request
    // waits or the read-ahead has room.
    static void Advance(const boost::shared_ptr<Link>& link);
    static void SubmitAdvance(const boost::shared_ptr<Link>& link,
                              Zyn::Thread::YTaskManager* manager);
    void SetDatabaseIds(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                        boost::shared_ptr<Zyn::IO::YCommand>& reply);
    void DatabaseCommit(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                        boost::shared_ptr<Zyn::IO::YCommand>& reply);
    void ProcessHashes(const std::vector<boost::shared_ptr<Zyn::JSON::YValue>>& skipHashes,
                       std::vector<boost::shared_ptr<Zyn::JSON::YValue>>& pieces);
    void EndCommand();

    std::atomic<bool> m_servicingCommand;
    IFileBackup& m_fileBackup;
    Zyn::YString m_streamId;
    unsigned int m_maxCommittedGroup;
    unsigned int m_maxFiles;
    unsigned long long m_filesAdded;
    std::list<HeldPiece> m_heldPieces;
    std::map<unsigned int, Zyn::File::YPath> m_groupsAwaitingDatabaseId;
    YGetPiecesWorker m_worker;
    // Guarded by the link's mutex: the finished batches in the order they
    // ran, at most m_readAheadBatches of them, and whether reading ahead
    // waits for the next request (after the end of the files, a required
    // commit, an empty batch or an error).
    std::deque<ReadyBatch> m_readyBatches;
    unsigned int m_readAheadBatches;
    bool m_readAheadPaused = false;
    unsigned long long m_createTime;
    mutable Zyn::Thread::YMutex m_statsMutex;
    StreamStats m_stats;
    // Guards what the commands change against the dump.
    mutable Zyn::Thread::YMutex m_commandMutex;
    // Shared with a batch's end: a deferred request waiting for it.
    boost::shared_ptr<Link> m_link;
    YStreamTaskSlot m_databaseTaskSlot{YStreamTaskSlot::Kind::DatabaseCommands};
};
} // namespace File
} // namespace Corvane

namespace Zyn
{
namespace Log
{
// " " and the worker's log prefix.
template <>
YString GetLogPostfix<Corvane::File::YBackupStreamBase::YGetPiecesWorker>(
    const Corvane::File::YBackupStreamBase::YGetPiecesWorker& worker);
// " " and the stream's log prefix.
template <>
YString
GetLogPostfix<Corvane::File::YBackupStreamBase>(const Corvane::File::YBackupStreamBase& stream);
} // namespace Log
} // namespace Zyn
