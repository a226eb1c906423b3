#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/function.hpp>

#include "Corvane/Core/YDeferredReply.h"
#include "Corvane/File/IFileRestore.h"
#include "Corvane/File/StreamTasks.h"
#include "Corvane/Pieces/IPieceWriter.h"
#include "Zyn/JSON/YValue.h"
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
    // Waits until no batch runs; a request still waiting is answered with
    // 68 and queues nothing more. Called before destruction.
    void Deinitialize();

    // Writes one batch of piece objects in order and returns its group
    // errors ({"group_id", "path", "error"}). Raises what ends the batch: a
    // numbering error, a piece that cannot be read, a cancelled job (514),
    // an unrecoverable group failure. A batch that ends with an error clears
    // its open group, so no writer (nor hard-link wait) stays held.
    Zyn::JSON::YArray SendPieces(const Zyn::JSON::YArray& pieces);
    // Checks the piece's ids against the expected ones and advances them.
    void CheckIdExpectations(const Pieces::YPieceBase& piece);
    // Drops the group's writer (without finishing it) and its path.
    void ClearGroupData();

    Zyn::YString GetStreamId() const { return m_streamId; }
    unsigned long long GetDataBytes() const { return m_dataBytes.load(); }
    Backup::YJobPath GetCurrentGroupJobPath() const;
    // The numbering and group state, one "name: value" line each.
    Zyn::YString LogDumpString() const;

private:
    struct Batch;

    // The reply step: the previous batch's result, the next batch, the
    // warnings. Completes deferred and ends the command.
    void Answer(const YDeferredReply::Ptr& deferred, const boost::shared_ptr<Batch>& previous);
    void RunBatch(const boost::shared_ptr<Batch>& batch, const Zyn::IO::YCommand::Ptr& request);
    void HandlePiece(Pieces::YPieceBase& piece);
    void OpenGroup(Pieces::YPieceBase& piece);

    Zyn::YString m_streamId;
    IFileRestore& m_fileRestore;
    boost::function<bool()> m_isCancelled;
    std::unique_ptr<Pieces::IPieceWriter> m_pieceWriter;
    unsigned long long m_expectedSequenceId;
    unsigned int m_expectedGroupId;
    unsigned int m_expectedSubgroupId;
    Backup::YJobPath m_currentGroupJobPath;
    unsigned int m_skipGroupId;
    // Guards the numbering and the group path against the dump and the
    // command that reads them while a batch runs.
    mutable std::mutex m_mutex;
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
