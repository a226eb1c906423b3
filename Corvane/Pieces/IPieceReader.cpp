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

// Joins a submitted task when it leaves scope, so that what the task reads
// stays alive until it has ended, whatever is thrown meanwhile.
class YJoinGuard
{
public:
    explicit YJoinGuard(const boost::shared_ptr<Zyn::Thread::YTask>& task)
        : m_task(task)
    {
    }
    YJoinGuard(const YJoinGuard&) = delete;
    YJoinGuard& operator=(const YJoinGuard&) = delete;
    ~YJoinGuard()
    {
        if (!m_task)
            return;
        try
        {
            m_task->Join(Zyn::Time::YDuration());
        }
        catch (...)
        {
            // The task has ended; its error is the caller's to report.
        }
    }
    // Joins now; the run error, if any, is left to GetRunError.
    const boost::shared_ptr<Zyn::Thread::YTask>& Join()
    {
        try
        {
            m_task->Join(Zyn::Time::YDuration());
        }
        catch (const Zyn::Exception::YError&)
        {
            // Read again below through the run error.
        }
        return m_task;
    }

private:
    boost::shared_ptr<Zyn::Thread::YTask> m_task;
};
} // namespace

IPieceReader::IPieceReader()
    : m_streamStarted(false)
    , m_hashTasks(AcquireHashTaskManager())
{
}

IPieceReader::~IPieceReader() = default;

void IPieceReader::UpdateHashes(const Zyn::Memory::YHeap<unsigned char>& data,
                                GetNextPieceStats& stats)
{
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

    Zyn::Thread::YTask::Param param;
    param.taskManager = m_hashTasks.get();
    Zyn::Crypto::YQovHasher& streamHasher = m_streamHasher;
    Zyn::Time::YDuration& streamTime = stats.pieceHashStream;
    YJoinGuard guard(Zyn::Thread::YTask::Submit(
        "Stream Hash Task",
        [&streamHasher, &streamTime, bytes, size]() {
            Backup::Util::YPerformanceTimer timer(&streamTime);
            streamHasher.Update(bytes, size);
        },
        param));
    {
        Backup::Util::YPerformanceTimer piece(&stats.pieceHashPiece);
        m_pieceHasher.Reset();
        m_pieceHasher.Update(bytes, size);
    }
    const Zyn::Exception::YError error = guard.Join()->GetRunError();
    s_hashedBytes += 2 * size;
    if (error.IsErrorSet())
        throw error;
}

unsigned long long IPieceReader::GetHashedByteCount()
{
    return s_hashedBytes.load();
}
} // namespace Pieces
} // namespace Corvane
