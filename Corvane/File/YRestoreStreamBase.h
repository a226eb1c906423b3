#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/function.hpp>

#include "Corvane/Core/YDeferredReply.h"
#include "Corvane/File/IFileRestore.h"
#include "Corvane/File/StreamStats.h"
#include "Corvane/File/StreamTasks.h"
#include "Corvane/Pieces/IPieceWriter.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Signal/YSignal.h"
#include "zovIzizod/Core/YJobPath.h"

namespace Corvane
{
namespace Pieces
{
class YPieceBase;
} // namespace Pieces

namespace File
{
// The receiving end of one object's backup data stream: pieces come in
// groups (a group_metadata piece, then each stream's begin, data and end
// pieces, the last piece with the group-end flag) numbered by sequence,
// group and subgroup. Each group's entry is opened through the object's
// IFileRestore and its pieces go to the writer that returns. A failure the
// object calls recoverable becomes a group error and the rest of that group
// is ignored; any other ends the batch.
class YRestoreStreamBase
{
public:
    // Emitted for each group checked for skipping: the entry's file-system
    // path and the decision.
    typedef Zyn::Signal::YSignal<void(const Zyn::File::YPath&, bool)> SkipCheckSignal;
    // Emitted for each data piece of a group that is not skipped, with its
    // number of data bytes, before the piece is written.
    typedef Zyn::Signal::YSignal<void(unsigned long)> DataSizeSignal;

    YRestoreStreamBase(Zyn::YString streamId, IFileRestore& fileRestore,
                       boost::function<bool()> isCancelled);
    virtual ~YRestoreStreamBase();
    YRestoreStreamBase(const YRestoreStreamBase&) = delete;
    YRestoreStreamBase& operator=(const YRestoreStreamBase&) = delete;

    virtual bool ShouldSkipGroup(const Zyn::File::YPath& path) = 0;

    // Serves "stream_pieces_send" with a later reply. The reply holds the
    // group errors of the batch queued by the previous request
    // ("group_errors"), whether this request's pieces were queued as a new
    // batch ("queued_work", false for an empty "pieces") and the object's
    // restore warnings ("warnings"). While the previous batch runs the call
    // returns at once and the reply is completed when that batch ends, on
    // its worker; a failed previous batch fails this request with its error.
    // Batches run on the streams' task manager, never on the command's
    // pool. A command arriving while another is served, or another method,
    // fails with 1.
    void ServiceCommand(const YDeferredReply::Ptr& reply);
    // The same, waited for on the calling thread: fills reply, raises what
    // fails the command.
    void ServiceCommand(const Zyn::IO::YCommand::Ptr& request, Zyn::IO::YCommand::Ptr& reply);
    // Waits until no batch runs; a request still waiting is answered with
    // 68 and queues nothing more. Called before destruction.
    void Deinitialize();

    // Runs one batch: writes its piece objects in order (taking the data
    // pieces' bytes out of them, uncopied) and returns its group errors
    // ({"group_id", "path", "error"}); its run time goes to the statistics'
    // time in background. Raises what ends the batch: a numbering error, a
    // piece that cannot be read, a cancelled job (514), an unrecoverable
    // group failure. A batch that ends with an error clears its open group,
    // so no writer (nor hard-link wait) stays held. The queued batches of
    // ServiceCommand run here on their task.
    Zyn::JSON::YArray SendPiecesBackground(const Zyn::JSON::YArray& pieces);
    // Checks the piece's ids against the expected ones and advances them.
    void CheckIdExpectations(const Pieces::YPieceBase& piece);
    // Drops the group's writer (without finishing it) and its path.
    void ClearGroupData();

    Zyn::YString GetStreamId() const { return m_streamId; }
    // The statistics as of the last command: interval, size_data,
    // time_in_pieces, time_waiting_for_background, time_in_background,
    // current_file and stream_id; the others stay zero.
    StreamStats GetStreamStats() const;
    SkipCheckSignal& GetSkipCheckSignal() { return m_skipCheckSignal; }
    DataSizeSignal& GetDataSizeSignal() { return m_dataSizeSignal; }
    unsigned long long GetDataBytes() const { return m_dataBytes.load(); }
    Backup::YJobPath GetCurrentGroupJobPath() const;
    // The numbering and group state, one "name: value" line each.
    Zyn::YString LogDumpString() const;

private:
    struct Batch;
    // How a batch ended.
    struct Outcome
    {
        Zyn::JSON::YArray groupErrors;
        bool failed = false;
        Zyn::Exception::YError error;
    };
    // The end of one command: its reply, or (reply empty) the error that
    // fails it.
    typedef boost::function<void(const Zyn::IO::YCommand::Ptr& reply,
                                 const Zyn::Exception::YError& error)>
        Answered;

    // The one way a command is served (both ServiceCommand forms): takes the
    // stream (1 while another command holds it), checks the method, and
    // answers at once or, while the previous batch runs, from its end.
    void Serve(const Zyn::IO::YCommand::Ptr& request, const Answered& answered);
    // The reply step: the previous batch's result, the next batch, the
    // warnings; then EndCommand.
    void Answer(const Zyn::IO::YCommand::Ptr& request, const Answered& answered,
                const boost::shared_ptr<Batch>& previous, unsigned long long started,
                unsigned long long waitStarted);
    // Collects the previous batch, queues the next one and builds the reply.
    Zyn::IO::YCommand::Ptr Reply(const Zyn::IO::YCommand::Ptr& request,
                                 const boost::shared_ptr<Batch>& previous);
    // Adds the command's times (none when started is 0), frees the stream
    // for the next command and hands the answer on.
    void EndCommand(const Answered& answered, const Zyn::IO::YCommand::Ptr& reply,
                    const Zyn::Exception::YError& error, unsigned long long started,
                    unsigned long long waitStarted);
    // Settles the batch's end once (later calls change nothing) and answers
    // the request that waits for it.
    void EndBatch(const boost::shared_ptr<Batch>& batch, Outcome outcome);
    // The end of a batch that will never run (68).
    static Outcome StoppedBatch();
    void HandlePiece(Pieces::YPieceBase& piece);
    void OpenGroup(Pieces::YPieceBase& piece);

    SkipCheckSignal m_skipCheckSignal;
    DataSizeSignal m_dataSizeSignal;
    Zyn::YString m_streamId;
    IFileRestore& m_fileRestore;
    boost::function<bool()> m_isCancelled;
    std::unique_ptr<Pieces::IPieceWriter> m_pieceWriter;
    unsigned long long m_expectedSequenceId;
    unsigned int m_expectedGroupId;
    unsigned int m_expectedSubgroupId;
    Backup::YJobPath m_currentGroupJobPath;
    unsigned int m_skipGroupId;
    // Guards the numbering, the group path and the statistics against the
    // dump and the commands that read them while a batch runs.
    mutable std::mutex m_mutex;
    StreamStats m_streamStats;
    unsigned long long m_creationTime;
    Zyn::Time::YDuration m_backgroundTime; // guarded by m_mutex
    std::atomic<unsigned long long> m_dataBytes;
    std::atomic<bool> m_busy;
    // The last queued batch, until a request collects it; guarded by
    // m_batchMutex (a batch's end answers the request that waits for it).
    std::mutex m_batchMutex;
    boost::shared_ptr<Batch> m_batch;
    bool m_closing;
    YStreamTaskSlot m_taskSlot;
};

// The stream an object makes for "stream_create" on a restore job: no group
// is skipped.
class YRestoreStream : public YRestoreStreamBase
{
public:
    using YRestoreStreamBase::YRestoreStreamBase;
    ~YRestoreStream() override { Deinitialize(); }
    bool ShouldSkipGroup(const Zyn::File::YPath&) override { return false; }
};
} // namespace File
} // namespace Corvane

namespace Zyn
{
namespace Log
{
// " " and the stream id.
template <>
YString
GetLogPostfix<Corvane::File::YRestoreStreamBase>(const Corvane::File::YRestoreStreamBase& stream);
} // namespace Log
} // namespace Zyn
