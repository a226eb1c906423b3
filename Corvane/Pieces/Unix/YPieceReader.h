#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "Corvane/Pieces/IPieceReader.h"
#include "zovIzizod/File/IFileIo.h"
#include "zovIzizod/File/YMetadataBase.h"

namespace Corvane
{
namespace Pieces
{
// The piece reader of a file read through the backup-support library's file
// I/O. It stays one piece ahead of its caller. Each data piece is one read of
// the piece size into the buffer the piece then keeps; where the recorded size
// says less is left, the buffer is that size plus one byte, grown to the piece
// size and filled on only when that extra byte arrives (the file grew), so the
// memory follows the file while piece boundaries and read calls stay those of
// whole-piece reads. A read that returns less than the piece size after the
// first ends the data; the end piece then needs no further read.
class YPieceReader : public IPieceReader
{
public:
    enum State : unsigned int
    {
        SENDING_BEGIN = 0,
        SENDING_DATA = 1,
        DONE = 2
    };

    // Takes over fileIo and shares metadata (whose JSON text metadataHash
    // hashes). A piece size of 0 raises 58.
    YPieceReader(std::unique_ptr<Backup::File::IFileIo> fileIo,
                 boost::shared_ptr<Backup::File::YMetadataBase> metadata, Zyn::YString metadataHash,
                 unsigned int pieceSize);
    ~YPieceReader() override;

    // Reads ahead (timed nowhere); the metadata piece closes the group when
    // the file gave no bytes.
    boost::shared_ptr<YPieceBase> GetMetadataPiece(Zyn::YString sourceTag) override;
    boost::shared_ptr<YPieceBase> GetNextPiece(GetNextPieceStats& stats) override;
    unsigned int GetPieceSize() const override { return m_pieceSize; }

private:
    // The next data piece, or the end piece once the data is over.
    boost::shared_ptr<YPieceBase> ReadNextPiece(GetNextPieceStats& stats);
    // One read of size bytes into buffer at offset, timed as a file read.
    unsigned int ReadInto(Zyn::Memory::YHeap<unsigned char>& buffer, unsigned long long offset,
                          unsigned int size, GetNextPieceStats& stats);

    boost::shared_ptr<YPieceBase> m_nextPieceToReturn;
    std::unique_ptr<Backup::File::IFileIo> m_fileIo;
    boost::shared_ptr<Backup::File::YMetadataBase> m_metadata;
    Zyn::YString m_metadataHash;
    unsigned int m_pieceSize;
    unsigned int m_state;
    unsigned long long m_bytesRead;
    bool m_endOfData;
    // The size the metadata records for the file's data (0 for entries
    // without data).
    unsigned long long m_recordedSize;
};
} // namespace Pieces
} // namespace Corvane
