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
        stats.pieceHashStream += m_streamTime;
        m_streamTime = Zyn::Time::YDuration();
        const Zyn::Exception::YError error = task->GetRunError();
        if (error.IsErrorSet() && !m_streamError.IsErrorSet())
            m_streamError = error;
    }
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

    // The caller may reuse or free its buffer once this returns: the stream
    // hash reads a copy of its own.
    m_streamCopy.ResizeForOverwrite(size);
    if (size != 0)
        m_streamCopy.Copy(0, static_cast<const unsigned char*>(bytes), size);
    const auto hashCopy = [this]() {
        Backup::Util::YPerformanceTimer timer(&m_streamTime);
        const unsigned long long copied = m_streamCopy.Size();
        m_streamHasher.Update(copied == 0 ? nullptr : m_streamCopy.Cast<unsigned char>(), copied);
    };
    Zyn::Thread::YTask::Param param;
    param.taskManager = m_hashTasks.get();
    try
    {
        m_streamTask = Zyn::Thread::YTask::Submit("Stream Hash Task", hashCopy, param);
    }
    catch (const Zyn::Exception::YError&)
    {
        // No pool to hash on (it is going away): the stream hash is made
        // here, so that it misses no piece.
        hashCopy();
        stats.pieceHashStream += m_streamTime;
        m_streamTime = Zyn::Time::YDuration();
    }
    {
        Backup::Util::YPerformanceTimer piece(&stats.pieceHashPiece);
        m_pieceHasher.Reset();
        m_pieceHasher.Update(bytes, size);
    }
    s_hashedBytes += 2 * size;
}

unsigned long long IPieceReader::GetHashedByteCount()
{
    return s_hashedBytes.load();
}
} // namespace Pieces
} // namespace Corvane
