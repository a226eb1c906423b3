/*
 * Numbers the pieces of a backup stream and sorts them into two queues. SetAction replaces the
 * current action and makes its first piece or pieces; ProcessAction then drains the reader of an
 * INCLUDE action, or merely closes or keeps the action for the other kinds. The batch takes the
 * results with GetReadyPieces and GetWaitingPieces. The sequence counter and the byte count live
 * on from action to action, while the subgroup counter starts again in SetAction, so SetAction
 * must come before ProcessAction for each new item.
 */
#include "Corvane/Pieces/YPieceManager.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "Corvane/Pieces/IPieceReader.h"
#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/PiecesLog.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Log/Log.h"
#include "zovIzizod/Core/YFatalError.h"

namespace Corvane
{
namespace Pieces
{
namespace
{
const char kSourceFile[] = "Corvane/Pieces/YPieceManager";

using Corvane::File::YFileAction;

// Takes the place of an empty isCancelled, because calling an empty boost::function throws
// bad_function_call.
bool NeverCancelled()
{
    return false;
}
} // namespace

YPieceManager::YPieceManager(unsigned int bufferSize, Zyn::YString streamId,
                             boost::function<bool()> isCancelled)
    : m_subgroupId(1)
    , m_sequenceId(0)
    , m_batchBytes(0)
    , m_bufferSize(bufferSize)
    , m_streamId(std::move(streamId))
    , m_isCancelled(isCancelled ? std::move(isCancelled) : boost::function<bool()>(&NeverCancelled))
{
}

YPieceManager::~YPieceManager() = default;

// The swap hands the old action to the local, which destroys it together with its reader on return
// and leaves a default action in the member.
void YPieceManager::ClearAction()
{
    YFileAction empty;
    m_currentAction.Swap(empty);
}

// After the swap the parameter holds the previous action. It is moved into an inner scope because
// the parameter itself would live until the call ends, keeping the old reader alive while the new
// pieces are made.
void YPieceManager::SetAction(YFileAction action)
{
    m_currentAction.Swap(action);
    {
        // The previous action and its reader go now, closing its file.
        YFileAction previous(std::move(action));
    }
    // Must precede the switch, since the functions called there number their pieces with it.
    m_subgroupId = 1;
    switch (m_currentAction.m_type)
    {
    case YFileAction::INCLUDE:
        CreateGroupBegin();
        break;
    case YFileAction::EXCLUDE:
        CreateExclude();
        break;
    case YFileAction::REMOVE:
        CreateRemoveInternal(m_currentAction.m_jobPath);
        break;
    case YFileAction::FILE_ERROR:
        CreateFileError();
        break;
    case YFileAction::ENUM_ERROR:
        CreateEnumError();
        break;
    default:
    {
        Zyn::YStream text;
        text << "SetAction called for unrecognized file action: "
             << static_cast<unsigned int>(m_currentAction.m_type);
        throw MakePieceError(kErrorBadParam, kSourceFile, __LINE__, "SetAction",
                             Zyn::YString(text));
    }
    }
}

// Queues the metadata piece that opens an INCLUDE group, preceded by a remove piece if the item
// changed between file and directory. Both carry the same subgroup id, for the counter moves on
// only at the end.
void YPieceManager::CreateGroupBegin()
{
    unsigned long long databaseId = m_currentAction.m_databaseId;
    if (m_currentAction.m_fileStatus == Corvane::File::FILE_STATUS_FILE_TO_DIR)
    {
        // The old form was a file, so the remove names the file class. It must be made before the
        // metadata to get the lower sequence id, and it still carries the action's database id;
        // only the metadata gets 0.
        CreateRemoveForceClassId(Backup::YJobPath::CLASS_ENTRY);
        databaseId = 0;
    }
    else if (m_currentAction.m_fileStatus == Corvane::File::FILE_STATUS_DIR_TO_FILE)
    {
        CreateRemoveForceClassId(Backup::YJobPath::CLASS_DIRECTORY);
        databaseId = 0;
    }
    if (!m_currentAction.m_pieceReader)
        throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "CreateGroupBegin",
                             "INCLUDE action without a piece reader");
    boost::shared_ptr<YPieceBase> piece =
        m_currentAction.m_pieceReader->GetMetadataPiece(m_currentAction.GetSourceTag());
    // The cast gives null both for a null piece and for a piece of another class, so one check
    // covers the two.
    auto metadata = boost::dynamic_pointer_cast<YGroupMetadataPiece>(piece);
    if (!metadata)
        throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "CreateGroupBegin",
                             Zyn::YString());
    metadata->m_sequenceId = ++m_sequenceId;
    metadata->m_groupId = m_currentAction.m_groupId;
    metadata->m_subgroupId = m_subgroupId;
    metadata->m_databaseId = databaseId;
    // Throws on a status that metadata may not carry, before the piece reaches a queue.
    metadata->CheckFileStatusIsAllowed(m_currentAction.m_fileStatus);
    metadata->m_fileStatus = m_currentAction.m_fileStatus;
    // An entry without data is complete with this one piece, so it waits as an object as an end
    // piece would.
    if (metadata->m_groupEnd)
        m_waitingPieces.push_back(metadata);
    else
        AddReadyPiece(*metadata);
    // The reader's pieces come next: after metadata in subgroup 1, the begin, data, hash and end
    // pieces get 2.
    ++m_subgroupId;
}

void YPieceManager::CreateExclude()
{
    // A local is enough here, because AddReadyPiece converts the piece to JSON before returning.
    YExcludePiece piece(++m_sequenceId, m_currentAction.m_groupId, m_subgroupId,
                        m_currentAction.m_jobPath, m_currentAction.GetSourceTag());
    AddReadyPiece(piece);
}

void YPieceManager::CreateFileError()
{
    YFileErrorPiece piece(++m_sequenceId, m_currentAction.m_groupId, m_subgroupId,
                          m_currentAction.m_jobPath, m_currentAction.m_error,
                          m_currentAction.GetSourceTag());
    AddReadyPiece(piece);
}

void YPieceManager::CreateEnumError()
{
    YEnumErrorPiece piece(++m_sequenceId, m_currentAction.m_groupId, m_subgroupId,
                          m_currentAction.m_jobPath, m_currentAction.m_error,
                          m_currentAction.GetSourceTag());
    AddReadyPiece(piece);
}

void YPieceManager::CreateRemove()
{
    CreateRemoveInternal(m_currentAction.m_jobPath);
}

// Takes the path by value so that a caller can pass an altered copy. A nonzero m_groupIdForRemove
// wins over the action's own group: with 11 and 12 the remove goes to group 11 and the metadata to
// 12.
void YPieceManager::CreateRemoveInternal(Backup::YJobPath jobPath)
{
    const unsigned int groupId = m_currentAction.m_groupIdForRemove != 0
                                     ? m_currentAction.m_groupIdForRemove
                                     : m_currentAction.m_groupId;
    m_waitingPieces.push_back(boost::make_shared<YRemovePiece>(
        ++m_sequenceId, groupId, m_subgroupId, std::move(jobPath), m_currentAction.m_databaseId,
        m_currentAction.GetSourceTag()));
}

// Rebuilds the job path with another class id on its last component; the name and the parent
// components stay, and so does the path of the current action.
void YPieceManager::CreateRemoveForceClassId(unsigned int classId)
{
    Backup::YJobPath jobPath(m_currentAction.m_jobPath);
    Backup::YJobPath::Component leaf = jobPath.GetLeaf();
    leaf.m_classId = classId;
    jobPath.RemoveLeaf();
    jobPath.AppendComponent(leaf);
    CreateRemoveInternal(std::move(jobPath));
}

int YPieceManager::ProcessAction(GetNextPieceStats& stats)
{
    switch (m_currentAction.m_type)
    {
    case YFileAction::EMPTY:
    case YFileAction::EXCLUDE:
    case YFileAction::FILE_ERROR:
    case YFileAction::ENUM_ERROR:
        // The single piece was already queued by SetAction, so nothing is left but to drop the
        // action.
        ClearAction();
        return 0;
    case YFileAction::INCLUDE:
        return ReadPieces(stats);
    case YFileAction::REMOVE:
        return 1;
    default:
    {
        Zyn::YStream text;
        text << "Trying to process unrecognized file action: "
             << static_cast<unsigned int>(m_currentAction.m_type);
        throw MakePieceError(kErrorBadParam, kSourceFile, __LINE__, "ProcessAction",
                             Zyn::YString(text));
    }
    }
}

// Pulls pieces from the reader until it returns null or the byte budget is reached. The reader
// keeps its position inside the action, which is how a later call resumes after a result of 2.
int YPieceManager::ReadPieces(GetNextPieceStats& stats)
{
    if (!m_currentAction.m_pieceReader)
        throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "ReadPieces",
                             "INCLUDE action without a piece reader");
    try
    {
        for (;;)
        {
            // Asked before the reader is called, so a cancelled job costs no further read and
            // takes no sequence id.
            if (m_isCancelled())
            {
                Backup::YFatalError error(kLogCritical, kErrorJobCancelled,
                                          Zyn::Exception::EXCEPTION_TYPE_CCODE,
                                          "Aborting stream_pieces_get (in read pieces) due to job "
                                          "cancellation.",
                                          __LINE__, kSourceFile, "ReadPieces");
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), error.GetSummary());
                throw error;
            }
            boost::shared_ptr<YPieceBase> piece =
                m_currentAction.m_pieceReader->GetNextPiece(stats);
            if (!piece)
            {
                ClearAction();
                return 1;
            }
            // The ids must be set before the hash piece is built, because YHashPiece copies group,
            // subgroup and sequence from the data piece.
            piece->m_groupId = m_currentAction.m_groupId;
            piece->m_subgroupId = m_subgroupId;
            piece->m_sequenceId = ++m_sequenceId;
            const Zyn::YString type = piece->PieceType();
            if (type == "data")
            {
                auto data = boost::static_pointer_cast<YDataPiece>(piece);
                // With data numbered 3 its hash becomes 4, although the hash leaves in the current
                // reply and the data waits for the next.
                AddReadyPiece(YHashPiece(data, ++m_sequenceId));
                m_waitingPieces.push_back(piece);
                // The piece that reaches the budget still belongs to the batch. With 8192 and
                // pieces of 4096, the first gives 4096 and goes on, the second gives 8192 and
                // stops.
                const unsigned long long total = m_batchBytes + data->GetDataSize();
                if (total < m_bufferSize)
                {
                    m_batchBytes = total;
                    continue;
                }
                m_batchBytes = 0;
                return 2;
            }
            if (type == "begin")
            {
                AddReadyPiece(*piece);
            }
            else if (type == "end")
            {
                // The end piece already has its subgroup id, so it shares that of its data; the
                // increase counts for whatever follows.
                ++m_subgroupId;
                m_waitingPieces.push_back(piece);
            }
            else
            {
                throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "ReadPieces",
                                     Zyn::YString());
            }
        }
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The action is still set here, so its path can be logged: ClearAction runs only on the
        // way to a normal return.
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Failure while backing up file " << m_currentAction.m_path << " with error "
                                                 << error);
        // A bare throw keeps the dynamic type, so a YFatalError reaches the caller as one.
        throw;
    }
}

void YPieceManager::AddReadyPiece(const YPieceBase& piece)
{
    ZYN_LOG(kLogZefPieces, Zyn::Log::GetLogPrefix(*this), "Piece: " << piece);
    m_readyPieces.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(piece.ToJSON()));
}

void YPieceManager::AbortActionWithFileError(Backup::YJobPath jobPath, Zyn::Exception::YError error,
                                             Zyn::YString sourceTag)
{
    // Must be built before ClearAction, which would lose the group id. The piece continues the
    // group's numbering, for example subgroup 2 after a metadata piece in 1.
    YFileErrorPiece piece(++m_sequenceId, m_currentAction.m_groupId, m_subgroupId,
                          std::move(jobPath), error, std::move(sourceTag));
    AddReadyPiece(piece);
    ClearAction();
}

std::vector<boost::shared_ptr<Zyn::JSON::YValue>> YPieceManager::GetReadyPieces()
{
    // Swapping with an empty local empties the member and passes the contents out without copying
    // elements.
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>> pieces;
    pieces.swap(m_readyPieces);
    return pieces;
}

std::list<boost::shared_ptr<YPieceBase>> YPieceManager::GetWaitingPieces()
{
    std::list<boost::shared_ptr<YPieceBase>> pieces;
    pieces.swap(m_waitingPieces);
    return pieces;
}
} // namespace Pieces
} // namespace Corvane

template <>
Zyn::YString Zyn::Log::GetLogPostfix<Corvane::Pieces::YPieceManager>(
    const Corvane::Pieces::YPieceManager& manager)
{
    return " " + manager.GetStreamId();
}
