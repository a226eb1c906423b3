#pragma once

#include <list>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/File/YFileAction.h"
#include "Corvane/Pieces/GetNextPieceStats.h"
#include "Corvane/Pieces/YPieceBase.h"
#include "Zyn/JSON/YValue.h"

namespace Corvane
{
namespace Pieces
{
// Turns the file actions of one backup stream into numbered pieces. Ready
// pieces (metadata, begin, hash, exclude and error pieces) are converted to
// JSON as they are queued and go into the current reply; waiting pieces
// (data, end, remove, and the metadata of an entry without data) are held as
// objects for the next reply, so that data the appliance already holds is
// dropped unconverted. Sequence ids count every piece of the stream from 1;
// subgroup ids restart at 1 with each action. The byte budget counts data
// bytes across files and batches and is reset only when reached. No lock: the
// stream's batch calls it, one call at a time.
class YPieceManager
{
public:
    // An empty isCancelled never reports a cancellation.
    YPieceManager(unsigned int bufferSize, Zyn::YString streamId,
                  boost::function<bool()> isCancelled);
    ~YPieceManager();
    YPieceManager(const YPieceManager&) = delete;
    YPieceManager& operator=(const YPieceManager&) = delete;

    // Makes action current (destroying the previous one and its reader) and
    // makes its first pieces. A type other than INCLUDE, EXCLUDE, REMOVE,
    // FILE_ERROR or ENUM_ERROR raises 212; the action stays current.
    void SetAction(Corvane::File::YFileAction action);
    // Works on the current action: 0 nothing more to do (the action is now
    // empty), 1 its group is complete (an INCLUDE is then empty, a REMOVE
    // stays), 2 the byte budget was reached within an INCLUDE (it stays and
    // the next call goes on with it). A cancelled job raises a fatal 514
    // before the next piece is read.
    int ProcessAction(GetNextPieceStats& stats);
    // Ends the current action's group with a file_error piece and clears the
    // action; what is already queued stays.
    void AbortActionWithFileError(Backup::YJobPath jobPath, Zyn::Exception::YError error,
                                  Zyn::YString sourceTag);

    bool HasReadyPieces() const { return !m_readyPieces.empty(); }
    // Move the queues out, leaving them empty.
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>> GetReadyPieces();
    std::list<boost::shared_ptr<YPieceBase>> GetWaitingPieces();

    Zyn::File::YPath GetFilePathForCurrentAction() const { return m_currentAction.m_path; }
    Backup::YJobPath GetJobPathForCurrentAction() const { return m_currentAction.m_jobPath; }
    unsigned int GetGroupIdForCurrentAction() const { return m_currentAction.m_groupId; }
    Zyn::YString GetStreamId() const { return m_streamId; }

    // The remove piece of the current action's own job path, as a REMOVE
    // action makes it.
    void CreateRemove();

private:
    void CreateGroupBegin();
    void CreateExclude();
    void CreateFileError();
    void CreateEnumError();
    void CreateRemoveInternal(Backup::YJobPath jobPath);
    void CreateRemoveForceClassId(unsigned int classId);
    int ReadPieces(GetNextPieceStats& stats);
    void AddReadyPiece(const YPieceBase& piece);
    void ClearAction();

    Corvane::File::YFileAction m_currentAction;
    unsigned int m_subgroupId;
    unsigned long long m_sequenceId;
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>> m_readyPieces;
    std::list<boost::shared_ptr<YPieceBase>> m_waitingPieces;
    unsigned long long m_batchBytes;
    unsigned int m_bufferSize;
    Zyn::YString m_streamId;
    boost::function<bool()> m_isCancelled;
};
} // namespace Pieces
} // namespace Corvane

namespace Zyn
{
namespace Log
{
// " " and the stream id.
template <>
YString
GetLogPostfix<Corvane::Pieces::YPieceManager>(const Corvane::Pieces::YPieceManager& manager);
} // namespace Log
} // namespace Zyn
