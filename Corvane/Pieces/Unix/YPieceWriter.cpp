#include "Corvane/Pieces/Unix/YPieceWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/function.hpp>

#include "Corvane/Pieces/HashTasks.h"
#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/PiecesLog.h"
#include "Zyn/Crypto/YMd5Hasher.h"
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

// From this size on a piece's digests are made at once: on the hashing
// pool and here. Below it a task costs more than it saves.
constexpr unsigned long long kParallelHashBytes = 128 * 1024;

// Small enough that a chunk one digest has just read is still in the
// first-level cache when the next reads it.
constexpr unsigned long kCacheChunk = 16 * 1024;

Zyn::Crypto::Hash<36u> Joined(const Zyn::Crypto::YMd5Hasher& md5,
                              const Zyn::Crypto::YSha1Hasher& sha1)
{
    // Copies are finished, so that the digests go on from where they are.
    Zyn::Crypto::YMd5Hasher md5Copy(md5);
    Zyn::Crypto::YSha1Hasher sha1Copy(sha1);
    const Zyn::Crypto::Hash<16u> first = md5Copy.Finalize();
    const Zyn::Crypto::Hash<20u> second = sha1Copy.Finalize();
    Zyn::Memory::YHeap<unsigned char> digest(36);
    std::memcpy(digest.Cast<unsigned char>(), first.Cast<unsigned char>(), 16);
    std::memcpy(digest.Cast<unsigned char>() + 16, second.Cast<unsigned char>(), 20);
    return Zyn::Crypto::Hash<36u>(std::move(digest));
}

// Runs every job but the last on the hashing pool and the last here, and
// waits for all of them whatever happens: they read the caller's hashers
// and bytes. The first error raised is raised again.
void RunAtOnce(boost::shared_ptr<Zyn::Thread::YTaskManager>& hashTasks,
               const std::vector<boost::function<void()>>& jobs)
{
    if (!hashTasks)
        hashTasks = AcquireHashTaskManager();
    Zyn::Thread::YTask::Param param;
    param.taskManager = hashTasks.get();
    std::vector<boost::shared_ptr<Zyn::Thread::YTask>> tasks;
    struct Joiner
    {
        std::vector<boost::shared_ptr<Zyn::Thread::YTask>>& tasks;
        ~Joiner()
        {
            for (const auto& task : tasks)
            {
                try
                {
                    task->Join(Zyn::Time::YDuration());
                }
                catch (...)
                {
                }
            }
        }
    };
    {
        Joiner joiner{tasks};
        for (std::size_t i = 0; i + 1 < jobs.size(); ++i)
            tasks.push_back(Zyn::Thread::YTask::Submit("Piece Check Hash Task", jobs[i], param));
        jobs.back()();
    }
    for (const auto& task : tasks)
    {
        const Zyn::Exception::YError error = task->GetRunError();
        if (error.IsErrorSet())
            throw error;
    }
}

// The piece hash of the piece's bytes (MD5 then SHA-1), which are also added
// to the whole stream's digests. The first bytes of a stream are hashed
// once: the stream's digests so far are then the piece's.
Zyn::Crypto::Hash<36u> PieceHash(const YDataPiece& piece,
                                 boost::shared_ptr<Zyn::Thread::YTaskManager>& hashTasks,
                                 Zyn::Crypto::YMd5Hasher& streamMd5,
                                 Zyn::Crypto::YSha1Hasher& streamSha1, bool streamEmpty)
{
    const unsigned long size = static_cast<unsigned long>(piece.m_data.Size());
    const unsigned char* bytes = size != 0 ? piece.m_data.Cast<unsigned char>() : nullptr;
    Zyn::Crypto::YMd5Hasher md5;
    Zyn::Crypto::YSha1Hasher sha1;
    if (size < kParallelHashBytes)
    {
        for (unsigned long at = 0; at < size; at += kCacheChunk)
        {
            const unsigned long chunk = std::min(kCacheChunk, size - at);
            streamMd5.Update(bytes + at, chunk);
            streamSha1.Update(bytes + at, chunk);
            if (!streamEmpty)
            {
                md5.Update(bytes + at, chunk);
                sha1.Update(bytes + at, chunk);
            }
        }
    }
    else if (streamEmpty)
        RunAtOnce(hashTasks, {[&streamMd5, bytes, size] { streamMd5.Update(bytes, size); },
                              [&streamSha1, bytes, size] { streamSha1.Update(bytes, size); }});
    else
        RunAtOnce(hashTasks, {[&md5, bytes, size] { md5.Update(bytes, size); },
                              [&streamMd5, bytes, size] { streamMd5.Update(bytes, size); },
                              [&streamSha1, bytes, size] { streamSha1.Update(bytes, size); },
                              [&sha1, bytes, size] { sha1.Update(bytes, size); }});
    return streamEmpty ? Joined(streamMd5, streamSha1) : Joined(md5, sha1);
}

[[noreturn]] void RaiseHashMismatch(const YDataPiece& piece)
{
    Zyn::YStream text;
    text << "Data piece does not match its hash: sequence " << piece.m_sequenceId << " group "
         << piece.m_groupId << " (" << piece.m_data.Size() << " bytes)";
    throw MakePieceError(kErrorFileCorrupt, kSource, __LINE__, "DataPiece", Zyn::YString(text));
}

// Raises when the piece's bytes are not the ones its hash names.
void CheckDataHash(const YDataPiece& piece, boost::shared_ptr<Zyn::Thread::YTaskManager>& hashTasks,
                   Zyn::Crypto::YMd5Hasher& streamMd5, Zyn::Crypto::YSha1Hasher& streamSha1,
                   bool streamEmpty)
{
    // The whole stream's digests take the piece's bytes only once the piece
    // checks out: a refused piece leaves them as they were.
    Zyn::Crypto::YMd5Hasher nextMd5(streamMd5);
    Zyn::Crypto::YSha1Hasher nextSha1(streamSha1);
    if (HashText(PieceHash(piece, hashTasks, nextMd5, nextSha1, streamEmpty)) != piece.m_hash)
        RaiseHashMismatch(piece);
    streamMd5 = nextMd5;
    streamSha1 = nextSha1;
}

// The piece hash of a large piece's bytes alone: MD5 on the hashing pool,
// SHA-1 here.
Zyn::Crypto::Hash<36u> OwnHash(const YDataPiece& piece,
                               boost::shared_ptr<Zyn::Thread::YTaskManager>& hashTasks)
{
    const unsigned long size = static_cast<unsigned long>(piece.m_data.Size());
    const unsigned char* bytes = piece.m_data.Cast<unsigned char>();
    Zyn::Crypto::YMd5Hasher md5;
    Zyn::Crypto::YSha1Hasher sha1;
    RunAtOnce(hashTasks, {[&md5, bytes, size] { md5.Update(bytes, size); },
                          [&sha1, bytes, size] { sha1.Update(bytes, size); }});
    return Joined(md5, sha1);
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
    try
    {
        WaitForStreamDigests();
    }
    catch (...)
    {
    }
    m_fileIo.reset();
}

void YPieceWriter::WaitForStreamDigests()
{
    if (m_streamTasks.empty())
        return;
    std::vector<boost::shared_ptr<Zyn::Thread::YTask>> tasks;
    tasks.swap(m_streamTasks);
    for (const auto& task : tasks)
    {
        try
        {
            task->Join(Zyn::Time::YDuration());
        }
        catch (...)
        {
        }
    }
    m_streamBytes = Zyn::Memory::YHeap<unsigned char>();
    for (const auto& task : tasks)
    {
        const Zyn::Exception::YError error = task->GetRunError();
        if (error.IsErrorSet())
            throw error;
    }
}

void YPieceWriter::CheckPiece(YDataPiece& piece)
{
    const unsigned long long size = piece.m_data.Size();
    if (m_bytesChecked == 0 || size < kParallelHashBytes)
    {
        WaitForStreamDigests();
        CheckDataHash(piece, m_hashTasks, m_streamMd5, m_streamSha1, m_bytesChecked == 0);
        return;
    }
    // A large piece after the first: its own digests are checked now, the
    // stream's take its bytes afterwards on the hashing pool, while the
    // piece is written and the next one comes.
    if (HashText(OwnHash(piece, m_hashTasks)) != piece.m_hash)
        RaiseHashMismatch(piece);
}

void YPieceWriter::AddToStreamDigests(YDataPiece& piece)
{
    const unsigned long long size = piece.m_data.Size();
    if (m_bytesChecked == 0 || size < kParallelHashBytes)
        return; // taken by CheckDataHash
    WaitForStreamDigests();
    m_streamBytes = std::move(piece.m_data);
    const unsigned char* bytes = m_streamBytes.Cast<unsigned char>();
    const unsigned long length = static_cast<unsigned long>(size);
    Zyn::Thread::YTask::Param param;
    param.taskManager = m_hashTasks.get();
    Zyn::Crypto::YMd5Hasher& md5 = m_streamMd5;
    Zyn::Crypto::YSha1Hasher& sha1 = m_streamSha1;
    m_streamTasks.push_back(Zyn::Thread::YTask::Submit(
        "Stream Hash Task", [&md5, bytes, length] { md5.Update(bytes, length); }, param));
    try
    {
        m_streamTasks.push_back(Zyn::Thread::YTask::Submit(
            "Stream Hash Task", [&sha1, bytes, length] { sha1.Update(bytes, length); }, param));
    }
    catch (...)
    {
        WaitForStreamDigests();
        throw;
    }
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
        const unsigned long long checked = piece.m_data.Size();
        CheckPiece(piece);
        AddToStreamDigests(piece);
        m_bytesChecked += checked;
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
    AddToStreamDigests(piece);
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
    WaitForStreamDigests();
    if ((m_fileIo || m_bytesChecked != 0) &&
        HashText(Joined(m_streamMd5, m_streamSha1)) != piece.m_hash)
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
