#include "Corvane/Pieces/IPieceReader.h"

#include <atomic>

#include "Corvane/Pieces/HashTasks.h"
#include "Zyn/Thread/YTask.h"
#include "zovIzizod/Util/YPerformanceTimer.h"

namespace Corvane
{
namespace Pieces
{
namespace
{
std::atomic<unsigned long long> s_hashedBytes(0);
} // namespace

IPieceReader::IPieceReader()
    : m_streamStarted(false)
    , m_hashTasks(AcquireHashTaskManager())
{
}

IPieceReader::~IPieceReader()
{
    // The task reads members of this object: it ends before they do.
    if (!m_streamTask)
        return;
    try
    {
        m_streamTask->Join(Zyn::Time::YDuration());
    }
    catch (...)
    {
        // The task has ended; nobody is left to take its error.
    }
}

void IPieceReader::JoinStreamHash(GetNextPieceStats& stats)
{
    if (m_streamTask)
    {
        const boost::shared_ptr<Zyn::Thread::YTask> task = std::move(m_streamTask);
        {
            // Only the wait counts as the caller's hashing time.
            Backup::Util::YPerformanceTimer wait(&stats.pieceHashTotal);
            try
            {
                task->Join(Zyn::Time::YDuration());
            }
            catch (const Zyn::Exception::YError&)
            {
                // Read again below through the run error.
            }
        }
        const Zyn::Exception::YError error = task->GetRunError();
        if (error.IsErrorSet() && !m_streamError.IsErrorSet())
            m_streamError = error;
    }
    // The stream's time, from the pool or made here when there was none.
    stats.pieceHashStream += m_streamTime;
    m_streamTime = Zyn::Time::YDuration();
    if (m_streamError.IsErrorSet())
        throw m_streamError;
}

void IPieceReader::UpdateHashes(const Zyn::Memory::YHeap<unsigned char>& data,
                                GetNextPieceStats& stats)
{
    JoinStreamHash(stats);
    Backup::Util::YPerformanceTimer total(&stats.pieceHashTotal);
    const unsigned long long size = data.Size();
    const void* bytes = size == 0 ? nullptr : data.Cast<unsigned char>();
    if (!m_streamStarted)
    {
        // The first piece: one pass over the bytes serves both hashes.
        {
            Backup::Util::YPerformanceTimer piece(&stats.pieceHashPiece);
            m_pieceHasher.Reset();
            m_pieceHasher.Update(bytes, size);
        }
        m_streamHasher = m_pieceHasher;
        m_streamStarted = true;
        s_hashedBytes += size;
        return;
    }

    // The two SHA-1 digests run in one pass on the pool while this thread
    // makes the two MD5 digests in one pass; the task reads the caller's
    // bytes and is joined before this returns, whatever happens here. Each
    // side writes only its own halves of the two hashers.
    m_pieceHasher.Reset();
    const auto hashSha1 = [this, bytes, size]() {
        Backup::Util::YPerformanceTimer timer(&m_streamTime);
        Zyn::Crypto::YQovHasher::UpdateSha1Both(m_pieceHasher, m_streamHasher, bytes, size);
    };
    Zyn::Thread::YTask::Param param;
    param.taskManager = m_hashTasks.get();
    try
    {
        m_streamTask = Zyn::Thread::YTask::Submit("Stream Hash Task", hashSha1, param);
    }
    catch (const Zyn::Exception::YError&)
    {
        // No pool to hash on (it is going away): the SHA-1 digests are made
        // here, so that they miss no piece.
        hashSha1();
    }
    {
        Backup::Util::YPerformanceTimer piece(&stats.pieceHashPiece);
        // Nothing here raises: the MD5 digests are made in this program.
        Zyn::Crypto::YQovHasher::UpdateMd5Both(m_pieceHasher, m_streamHasher, bytes, size);
    }
    total.Stop();
    JoinStreamHash(stats);
    s_hashedBytes += 2 * size;
}

unsigned long long IPieceReader::GetHashedByteCount()
{
    return s_hashedBytes.load();
}
} // namespace Pieces
} // namespace Corvane
