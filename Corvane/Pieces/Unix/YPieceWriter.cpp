#include "Corvane/Pieces/Unix/YPieceWriter.h"

#include <cstring>

#include "Corvane/Pieces/HashTasks.h"
#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/PiecesLog.h"
#include "Zyn/Crypto/YMd5Hasher.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/Crypto/YSha1Hasher.h"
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

// From this size on a piece's two digests are made at once: MD5 on the
// hashing pool, SHA-1 here. Below it a task costs more than it saves.
constexpr unsigned long long kParallelHashBytes = 128 * 1024;

// The piece hash of the piece's bytes: MD5 then SHA-1.
Zyn::Crypto::Hash<36u> PieceHash(const YDataPiece& piece,
                                 boost::shared_ptr<Zyn::Thread::YTaskManager>& hashTasks)
{
    const unsigned long size = static_cast<unsigned long>(piece.m_data.Size());
    const unsigned char* bytes = size != 0 ? piece.m_data.Cast<unsigned char>() : nullptr;
    if (size < kParallelHashBytes)
    {
        Zyn::Crypto::YQovHasher hasher;
        if (size != 0)
            hasher.Update(bytes, size);
        return hasher.Finalize();
    }
    if (!hashTasks)
        hashTasks = AcquireHashTaskManager();
    Zyn::Crypto::YMd5Hasher md5;
    Zyn::Thread::YTask::Param param;
    param.taskManager = hashTasks.get();
    const boost::shared_ptr<Zyn::Thread::YTask> task = Zyn::Thread::YTask::Submit(
        "Piece Check Hash Task", [&md5, bytes, size] { md5.Update(bytes, size); }, param);
    Zyn::Crypto::YSha1Hasher sha1;
    try
    {
        sha1.Update(bytes, size);
    }
    catch (...)
    {
        // The task reads md5 and the bytes: it ends before they go.
        try
        {
            task->Join(Zyn::Time::YDuration());
        }
        catch (...)
        {
        }
        throw;
    }
    try
    {
        task->Join(Zyn::Time::YDuration());
    }
    catch (const Zyn::Exception::YError&)
    {
        // Read again below through the run error.
    }
    const Zyn::Exception::YError error = task->GetRunError();
    if (error.IsErrorSet())
        throw error;
    const Zyn::Crypto::Hash<16u> first = md5.Finalize();
    const Zyn::Crypto::Hash<20u> second = sha1.Finalize();
    Zyn::Memory::YHeap<unsigned char> digest(36);
    std::memcpy(digest.Cast<unsigned char>(), first.Cast<unsigned char>(), 16);
    std::memcpy(digest.Cast<unsigned char>() + 16, second.Cast<unsigned char>(), 20);
    return Zyn::Crypto::Hash<36u>(std::move(digest));
}

// Raises when the piece's bytes are not the ones its hash names.
void CheckDataHash(const YDataPiece& piece, boost::shared_ptr<Zyn::Thread::YTaskManager>& hashTasks)
{
    if (HashText(PieceHash(piece, hashTasks)) != piece.m_hash)
    {
        Zyn::YStream text;
        text << "Data piece does not match its hash: sequence " << piece.m_sequenceId << " group "
             << piece.m_groupId << " (" << piece.m_data.Size() << " bytes)";
        throw MakePieceError(kErrorFileCorrupt, kSource, __LINE__, "DataPiece", Zyn::YString(text));
    }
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
    if (!m_fileIo)
    {
        // Nothing is written, but bytes that are not what they claim still
        // fail the group.
        CheckDataHash(piece, m_hashTasks);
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
    CheckDataHash(piece, m_hashTasks);
    const unsigned int size = static_cast<unsigned int>(piece.m_data.Size());
    const unsigned char none = 0;
    m_fileIo->Write(size != 0 ? piece.m_data.Cast<unsigned char>() : &none, size);
    m_bytesWritten += size;
}

void YPieceWriter::StreamEndPiece(YStreamEndPiece& piece)
{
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
