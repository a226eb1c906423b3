#pragma once

#include <boost/shared_ptr.hpp>

#include "Corvane/Pieces/GetNextPieceStats.h"
#include "Corvane/Pieces/YPieceBase.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"

namespace Corvane
{
namespace Pieces
{
// Turns one file into the pieces of its group: the group metadata piece,
// then, when the file has data, a begin piece, data pieces of at most the
// piece size and an end piece. Pieces leave the reader unnumbered (0, 0, 0).
// Keeps two hashes: one per data piece and one over the whole stream. Used by
// one thread at a time (the stream's batch).
class IPieceReader
{
public:
    IPieceReader();
    virtual ~IPieceReader();
    IPieceReader(const IPieceReader&) = delete;
    IPieceReader& operator=(const IPieceReader&) = delete;

    // Called once, first: the group metadata piece, carrying sourceTag.
    virtual boost::shared_ptr<YPieceBase> GetMetadataPiece(Zyn::YString sourceTag) = 0;
    // The next piece; empty once every piece was handed out.
    virtual boost::shared_ptr<YPieceBase> GetNextPiece(GetNextPieceStats& stats) = 0;
    virtual unsigned int GetPieceSize() const = 0;

    // Hashes the bytes of one data piece into the piece hasher (reset first)
    // and the stream hasher. The first data piece of a stream is hashed once:
    // the stream hasher takes a copy of the piece hasher's state. For each
    // later piece both SHA-1 digests run on the hashing pool while this
    // thread makes both MD5 digests in one pass (two MD5 digests of the same
    // bytes cost about what one does). The call returns once both are done:
    // the piece's bytes are the caller's again (they may be overwritten or
    // freed). The caller finishes the piece hasher.
    void UpdateHashes(const Zyn::Memory::YHeap<unsigned char>& data, GetNextPieceStats& stats);

    // Bytes fed to any hasher by UpdateHashes in this process (a diagnostic
    // counter: a one-piece file adds its size once).
    static unsigned long long GetHashedByteCount();

protected:
    // Waits for the stream hash in flight, if any, adds its time to stats and
    // raises its error (again on every later call: the stream hash is then
    // lost). Called before m_streamHasher is read.
    void JoinStreamHash(GetNextPieceStats& stats);

    Zyn::Crypto::YQovHasher m_streamHasher;
    Zyn::Crypto::YQovHasher m_pieceHasher;

private:
    bool m_streamStarted;
    boost::shared_ptr<Zyn::Thread::YTaskManager> m_hashTasks;
    // The stream hash task in flight, if any, and the time it spent.
    boost::shared_ptr<Zyn::Thread::YTask> m_streamTask;
    Zyn::Time::YDuration m_streamTime;
    // A failed stream hash: raised by every join after it.
    Zyn::Exception::YError m_streamError;
};
} // namespace Pieces
} // namespace Corvane
