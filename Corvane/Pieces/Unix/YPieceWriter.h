#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "Corvane/Pieces/IPieceWriter.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Util/YScope.h"
#include "zovIzizod/File/IFileIo.h"

namespace Corvane
{
namespace Pieces
{
// The piece writer of a Unix file: one content stream (data type 5, stream
// type 0) of one begin piece, data pieces and one end piece that closes the
// group. Every data piece's bytes are checked against its hash before they
// are written, and the end piece's size and whole-stream hash against the
// bytes written, so a damaged, lost or reordered piece fails its group (32)
// before the file takes its name instead of leaving a wrong file. Without a
// file I/O (a link, or a name restored as a hard link) the data pieces are
// checked and dropped. The scope's exit action runs once: at the valid end
// piece, or when the writer is destroyed. A failed check changes nothing.
class YPieceWriter : public IPieceWriter
{
public:
    enum State : unsigned int
    {
        NO_BEGIN = 0,
        IN_STREAM = 1,
        ENDED = 2
    };

    // Takes over fileIo (may be empty) and the scope's exit action.
    YPieceWriter(std::unique_ptr<Backup::File::IFileIo> fileIo, Zyn::Util::YScope scope);
    // Drops the file I/O without finishing it, then runs the scope's action
    // if it has not run.
    ~YPieceWriter() override;

    void StreamBeginPiece(YStreamBeginPiece& piece) override;
    void DataPiece(YDataPiece& piece) override;
    void StreamEndPiece(YStreamEndPiece& piece) override;
    // Finishes the file I/O of an entry whose group brought no stream.
    void EndWithoutStream() override;

    unsigned int GetState() const { return m_state; }
    bool HasFileIo() const { return static_cast<bool>(m_fileIo); }
    unsigned long long GetBytesWritten() const { return m_bytesWritten; }

private:
    // Raises 32 when the piece's bytes are not what its hash names; else the
    // stream's digests take them.
    void CheckPiece(const YDataPiece& piece);

    Zyn::Util::YScope m_scope;
    std::unique_ptr<Backup::File::IFileIo> m_fileIo;
    unsigned int m_state;
    unsigned long long m_bytesWritten;
    // The hashing pool, taken at the first piece large enough to make its
    // SHA-1 digests there.
    boost::shared_ptr<Zyn::Thread::YTaskManager> m_hashTasks;
    // The digest (MD5, SHA-1) of every data byte of the stream in the order
    // it came, and how many bytes went into it.
    Zyn::Crypto::YQovHasher m_stream;
    unsigned long long m_bytesChecked = 0;
};
} // namespace Pieces
} // namespace Corvane
