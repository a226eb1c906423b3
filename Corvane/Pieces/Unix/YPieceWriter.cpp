#include "Corvane/Pieces/Unix/YPieceWriter.h"

#include "Corvane/Pieces/HashTasks.h"
#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/PiecesLog.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/YTask.h"

namespace Corvane
{
namespace Pieces
{
namespace
{
const char* const kSource = "Corvane/Pieces/Unix/YPieceWriter";
constexpr unsigned int kErrorFileCorrupt = 32; // ZYNERR_FILE_CORRUPT

bool IsUnixContentStream(const YStreamPieceBase& piece)
{
    return piece.m_dataType == ZEF_DATA_TYPE_FILE_DATA && piece.m_streamType == kStreamTypeFileData;
}

Zyn::YString TypesText(const char* opening, const YStreamPieceBase& piece)
{
    Zyn::YStream text;
    text << opening << "DataType: " << static_cast<int>(piece.m_dataType)
         << " StreamType: " << piece.m_streamType;
    return Zyn::YString(text);
}

// From this size on the SHA-1 digests are made on the hashing pool while
// the MD5 digests are made here. Below it a task costs more than it saves.
constexpr unsigned long long kParallelHashBytes = 128 * 1024;

[[noreturn]] void RaiseHashMismatch(const YDataPiece& piece)
{
    Zyn::YStream text;
    text << "Data piece does not match its hash: sequence " << piece.m_sequenceId << " group "
         << piece.m_groupId << " (" << piece.m_data.Size() << " bytes)";
    throw MakePieceError(kErrorFileCorrupt, kSource, __LINE__, "DataPiece", Zyn::YString(text));
}
} // namespace

YPieceWriter::YPieceWriter(std::unique_ptr<Backup::File::IFileIo> fileIo, Zyn::Util::YScope scope)
    : m_scope(std::move(scope))
    , m_fileIo(std::move(fileIo))
    , m_state(NO_BEGIN)
    , m_bytesWritten(0)
{
}

YPieceWriter::~YPieceWriter()
{
    m_fileIo.reset();
}

void YPieceWriter::CheckPiece(const YDataPiece& piece)
{
    const unsigned long size = static_cast<unsigned long>(piece.m_data.Size());
    const unsigned char* bytes = size != 0 ? piece.m_data.Cast<unsigned char>() : nullptr;
    // The stream's digests take the piece's bytes only once the piece checks
    // out: a refused piece leaves them as they were. The first piece's
    // digests are the stream's so far; a later piece's are made beside the
    // stream's in one pass (two digests that way cost about what one does).
    const bool first = m_bytesChecked == 0;
    Zyn::Crypto::YQovHasher next(m_stream);
    Zyn::Crypto::YQovHasher own;
    Zyn::Crypto::YQovHasher& pieceHasher = first ? next : own;
    const auto sha1 = [&]() {
        if (first)
            next.UpdateSha1(bytes, size);
        else
            Zyn::Crypto::YQovHasher::UpdateSha1Both(own, next, bytes, size);
    };
    const auto md5 = [&]() {
        if (first)
            next.UpdateMd5(bytes, size);
        else
            Zyn::Crypto::YQovHasher::UpdateMd5Both(own, next, bytes, size);
    };
    if (size < kParallelHashBytes)
    {
        md5();
        sha1();
    }
    else
    {
        if (!m_hashTasks)
            m_hashTasks = AcquireHashTaskManager();
        Zyn::Thread::YTask::Param param;
        param.taskManager = m_hashTasks.get();
        // The task reads the piece's bytes and this frame's hashers: it is
        // joined before they go (the MD5 side raises nothing).
        boost::shared_ptr<Zyn::Thread::YTask> task;
        try
        {
            task = Zyn::Thread::YTask::Submit("Piece Check Hash Task", sha1, param);
        }
        catch (const Zyn::Exception::YError&)
        {
            // No pool to hash on (it is going away): SHA-1 is made here.
            sha1();
        }
        md5();
        if (task)
        {
            // Join raises the task's failure once it has ended; a task the
            // pool dropped unrun (it is going away) fails the piece too.
            task->Join(Zyn::Time::YDuration());
            const Zyn::Exception::YError error = task->GetRunError();
            if (error.IsErrorSet())
                throw error;
        }
    }
    if (HashText(pieceHasher.Finalize()) != piece.m_hash)
        RaiseHashMismatch(piece);
    m_stream = next;
}

void YPieceWriter::StreamBeginPiece(YStreamBeginPiece& piece)
{
    if (!m_fileIo)
        return;
    if (m_state != NO_BEGIN)
        throw MakePieceError(kErrorInvalidParam, kSource, __LINE__, "StreamBeginPiece",
                             "Unexpected stream begin piece");
    if (!IsUnixContentStream(piece))
        throw MakePieceError(
            kErrorInvalidParam, kSource, __LINE__, "StreamBeginPiece",
            TypesText("Begin piece has invalid DataType and Stream type for unix restore: ",
                      piece));
    m_state = IN_STREAM;
}

void YPieceWriter::DataPiece(YDataPiece& piece)
{
    // After a finished end, what still arrives for the stream changes nothing.
    if (m_state == ENDED && !m_fileIo)
        return;
    if (!m_fileIo)
    {
        // Nothing is written, but bytes that are not what they claim still
        // fail the group.
        CheckPiece(piece);
        m_bytesChecked += piece.m_data.Size();
        return;
    }
    if (m_state != IN_STREAM)
        throw MakePieceError(kErrorInvalidParam, kSource, __LINE__, "DataPiece",
                             "Unexpected data piece");
    if (!IsUnixContentStream(piece))
        throw MakePieceError(
            kErrorInvalidParam, kSource, __LINE__, "DataPiece",
            TypesText("Data piece has invalid DataType and Stream type for unix restore: ", piece));
    if (piece.m_data.Size() > 0xFFFFFFFFull)
        throw MakePieceError(kErrorInvalidParam, kSource, __LINE__, "DataPiece",
                             "Data piece too large to write");
    CheckPiece(piece);
    const unsigned int size = static_cast<unsigned int>(piece.m_data.Size());
    const unsigned char none = 0;
    m_fileIo->Write(size != 0 ? piece.m_data.Cast<unsigned char>() : &none, size);
    m_bytesWritten += size;
    m_bytesChecked += size;
}

void YPieceWriter::StreamEndPiece(YStreamEndPiece& piece)
{
    if (m_state == ENDED && !m_fileIo)
        return;
    if (m_fileIo && m_state != IN_STREAM)
        throw MakePieceError(kErrorInvalidParam, kSource, __LINE__, "StreamEndPiece",
                             "Unexpected stream end piece");
    if (!piece.m_groupEnd)
        throw MakePieceError(kErrorInvalidParam, kSource, __LINE__, "StreamEndPiece",
                             "Group end must be set for unix file stream since there is only one  "
                             "stream in unix files.");
    if (!IsUnixContentStream(piece))
        throw MakePieceError(
            kErrorInvalidParam, kSource, __LINE__, "StreamEndPiece",
            TypesText("End piece has invalid DataType and Stream type for unix restore: ", piece));
    if (m_fileIo && piece.m_size != m_bytesWritten)
    {
        Zyn::YStream text;
        text << "Stream end piece gives " << piece.m_size << " bytes where " << m_bytesWritten
             << " were written";
        throw MakePieceError(kErrorFileCorrupt, kSource, __LINE__, "StreamEndPiece",
                             Zyn::YString(text));
    }
    // The pieces each match their own hashes; the whole stream, in the order
    // it came, must match the end piece's, or pieces were lost, added or
    // reordered.
    if ((m_fileIo || m_bytesChecked != 0) && HashText(m_stream.Finalize()) != piece.m_hash)
        throw MakePieceError(kErrorFileCorrupt, kSource, __LINE__, "StreamEndPiece",
                             "The restored stream does not match the hash of the whole stream");
    m_state = ENDED;
    if (m_fileIo)
    {
        m_fileIo->Finish();
        m_fileIo.reset();
    }
    m_scope.Release();
}
void YPieceWriter::EndWithoutStream()
{
    if (m_state != NO_BEGIN)
        throw MakePieceError(kErrorInvalidParam, kSource, __LINE__, "EndWithoutStream",
                             "The group ended inside its stream");
    m_state = ENDED;
    if (m_fileIo)
    {
        m_fileIo->Finish();
        m_fileIo.reset();
    }
    m_scope.Release();
}
} // namespace Pieces
} // namespace Corvane
