/*
 * Turns one open file into a run of pieces: group metadata, begin, data pieces, end, then null.
 * GetMetadataPiece has to come first, because it makes the first read and holds the result in
 * m_nextPieceToReturn; GetNextPiece then hands out the held piece while ReadNextPiece fetches its
 * successor. The state decides what a call returns, and m_bytesRead becomes the end piece's size.
 * Piece and stream digests come from the base class's hashers, fed as the data is read.
 */
#include "Corvane/Pieces/Unix/YPieceReader.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/PiecesLog.h"
#include "zovIzizod/File/YUnixFileMetadata.h"
#include "zovIzizod/Util/YPerformanceTimer.h"

namespace Corvane
{
namespace Pieces
{
namespace
{
const char kSourceFile[] = "Corvane/Pieces/Unix/YPieceReader";

// The result sizes the reads but does not limit the data. With 0, as for anything but a regular
// file, ReadNextPiece starts from a one-byte read and fills up to a piece if that byte arrives.
unsigned long long RecordedDataSize(const Backup::File::YMetadataBase& metadata)
{
    if (metadata.GetMetadataType() != Backup::File::YMetadataBase::METADATA_TYPE_UNIX)
        return 0;
    const Backup::File::FileStatus& status = metadata.AsUnixFileMetadata().GetStatus();
    return status.kind == Backup::File::FILE_KIND_REGULAR ? status.size : 0;
}

// Runs inside the initializer list, so a zero size throws before a reader exists. Reads of zero
// bytes would look like the end of the data.
unsigned int CheckedPieceSize(unsigned int pieceSize)
{
    if (pieceSize == 0)
        throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "YPieceReader",
                             "Invalid piece size: 0");
    return pieceSize;
}
} // namespace

// metadata must not be null: m_recordedSize is worked out through the member, as the parameter has
// been moved from by then.
YPieceReader::YPieceReader(std::unique_ptr<Backup::File::IFileIo> fileIo,
                           boost::shared_ptr<Backup::File::YMetadataBase> metadata,
                           Zyn::YString metadataHash, unsigned int pieceSize)
    : m_fileIo(std::move(fileIo))
    , m_metadata(std::move(metadata))
    , m_metadataHash(std::move(metadataHash))
    , m_pieceSize(CheckedPieceSize(pieceSize))
    , m_state(SENDING_BEGIN)
    , m_bytesRead(0)
    , m_endOfData(false)
    , m_recordedSize(RecordedDataSize(*m_metadata))
{
}

YPieceReader::~YPieceReader() = default;

unsigned int YPieceReader::ReadInto(Zyn::Memory::YHeap<unsigned char>& buffer,
                                    unsigned long long offset, unsigned int size,
                                    GetNextPieceStats& stats)
{
    Backup::Util::YPerformanceTimer timer(&stats.pieceFileRead);
    return m_fileIo->Read(buffer.RawOffset<unsigned char>(offset, size), size);
}

boost::shared_ptr<YPieceBase> YPieceReader::ReadNextPiece(GetNextPieceStats& stats)
{
    unsigned int count = 0;
    Zyn::Memory::YHeap<unsigned char> buffer;
    if (!m_endOfData)
    {
        // What the recorded size leaves, and one byte to see whether the file
        // grew; never more than a piece.
        const unsigned long long left =
            m_recordedSize > m_bytesRead ? m_recordedSize - m_bytesRead : 0;
        // With pieces of 4096 and 10 bytes left this asks for 11; with 4096 or more left it asks
        // for 4096. The sum fits, since left is below the piece size here.
        const unsigned int first =
            left < m_pieceSize ? static_cast<unsigned int>(left + 1) : m_pieceSize;
        // The read fills what it returns and the rest is cut below, so the
        // buffer grows without zeroing.
        buffer.ResizeForOverwrite(first);
        count = ReadInto(buffer, 0, first, stats);
        if (count == first && first < m_pieceSize)
        {
            // In that example a full read of 11 means the file outgrew its record, and the other
            // 4085 bytes are asked for behind them.
            buffer.ResizeForOverwrite(m_pieceSize);
            count += ReadInto(buffer, first, m_pieceSize - first, stats);
        }
        // Only the byte asked for to see growth missing: cut it in place
        // rather than copy the piece into storage one byte smaller.
        if (count + 1 == buffer.Size())
            buffer.Truncate(count);
        else if (count != buffer.Size())
            buffer.Resize(count);
    }
    if (count == 0 || m_endOfData)
    {
        // The stream digest is complete only after the join, so the join has to precede Finalize.
        JoinStreamHash(stats);
        return boost::make_shared<YStreamEndPiece>(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA,
                                                   kStreamTypeFileData, m_streamHasher.Finalize(),
                                                   m_bytesRead, true);
    }
    // The first piece is read while the state is still SENDING_BEGIN, so a short one does not end
    // the data: a 10-byte file takes a second read, which returns 0.
    if (count < m_pieceSize && m_state == SENDING_DATA)
        m_endOfData = true;
    m_bytesRead += count;
    UpdateHashes(buffer, stats);
    return boost::make_shared<YDataPiece>(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA, kStreamTypeFileData,
                                          m_pieceHasher.Finalize(), std::move(buffer));
}

boost::shared_ptr<YPieceBase> YPieceReader::GetMetadataPiece(Zyn::YString sourceTag)
{
    GetNextPieceStats dropped;
    m_nextPieceToReturn = ReadNextPiece(dropped);
    bool groupEnd = false;
    // No bytes at all: the end piece is dropped and GetNextPiece returns null from its first call,
    // without a begin piece.
    if (m_nextPieceToReturn->PieceType() == "end")
    {
        groupEnd = true;
        m_nextPieceToReturn.reset();
        m_state = DONE;
    }
    return boost::make_shared<YGroupMetadataPiece>(0, 0, 0, 0, m_metadata->GetJSON(),
                                                   m_metadataHash, groupEnd, std::move(sourceTag));
}

boost::shared_ptr<YPieceBase> YPieceReader::GetNextPiece(GetNextPieceStats& stats)
{
    Backup::Util::YPerformanceTimer timer(&stats.pieceTotal);
    switch (m_state)
    {
    case SENDING_BEGIN:
        m_state = SENDING_DATA;
        return boost::make_shared<YStreamBeginPiece>(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA,
                                                     kStreamTypeFileData, "", 0);
    case SENDING_DATA:
    {
        if (!m_nextPieceToReturn)
            throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "GetNextPiece",
                                 "m_nextPieceToReturn is not set in SENDING_DATA state");
        // The held piece stays held when the read ahead fails.
        boost::shared_ptr<YPieceBase> result = m_nextPieceToReturn;
        // Nothing follows the end piece, so there is no read ahead, and the slot is emptied as
        // DONE requires.
        if (result->PieceType() == "end")
        {
            m_nextPieceToReturn.reset();
            m_state = DONE;
        }
        else
        {
            m_nextPieceToReturn = ReadNextPiece(stats);
        }
        return result;
    }
    case DONE:
        if (m_nextPieceToReturn)
            throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "GetNextPiece",
                                 "m_nextPieceToReturn is not empty set in SENDING_DATA state");
        return boost::shared_ptr<YPieceBase>();
    default:
        throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "GetNextPiece",
                             "Invalid YPieceReader state");
    }
}
} // namespace Pieces
} // namespace Corvane
