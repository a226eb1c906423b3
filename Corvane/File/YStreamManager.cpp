/*
 * Helpers that the stream manager template calls from a .cpp: the error for an unknown id, two log
 * lines, the pool for deferred closes and the reading of statistics. The template gets its pool
 * from MakeCloseTasks on first need and hands each deferred close to SubmitClose, which queues it
 * or, when queuing raises a YError, runs it in the calling thread.
 */
#include "Corvane/File/YStreamManager.h"

#include "Corvane/File/YBackupStreamBase.h"
#include "Corvane/File/YRestoreStreamBase.h"
#include "Zyn/Log/Log.h"

namespace Corvane
{
namespace File
{
namespace StreamManagerDetail
{
namespace
{
const unsigned int kLogCritical = 510;
const unsigned int kErrorInvalidParam = 58;
} // namespace

Zyn::Exception::YError InvalidStreamId(const char* function, const Zyn::YString& id)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                      kErrorInvalidParam, __LINE__, "Corvane/File/YStreamManager",
                                      function, "Invalid streamId: " + id);
}

void LogWaiting(const Zyn::YString& prefix, const Zyn::YString& id)
{
    ZYN_LOG(kLogCritical, prefix, "Waiting on stream_close for stream: " << id);
}

void LogClosed(const Zyn::YString& prefix, const Zyn::YString& id)
{
    ZYN_LOG(kLogCritical, prefix, "Stream close succesful for stream: " << id);
}

std::unique_ptr<Zyn::Thread::YTaskManager> MakeCloseTasks()
{
    Zyn::Thread::YTaskManager::Param param;
    param.threadTimeout = Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 10);
    // With a single thread a body given to Post runs after the closes queued before it; a second
    // thread would break that order.
    param.maxThreadCount = 1;
    return std::unique_ptr<Zyn::Thread::YTaskManager>(
        new Zyn::Thread::YTaskManager("Stream close tasks", param));
}

void SubmitClose(Zyn::Thread::YTaskManager& tasks, boost::function<void()> body)
{
    try
    {
        Zyn::Thread::YTask::Param param;
        param.taskManager = &tasks;
        tasks.Submit("Stream close", body, param);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The pool no longer takes work (the owner is going away): the close
        // is finished here rather than lost.
        ZYN_LOG(kLogCritical, Zyn::YString(), "Closing a stream in place: " << error);
        // Release gets here with the entry's mutex already unlocked, which body needs because
        // DestroyStream locks it again.
        body();
    }
}
StreamStats StatsOf(const YBackupStreamBase& stream)
{
    return stream.GetStreamStats();
}

StreamStats StatsOf(const YRestoreStreamBase& stream)
{
    return stream.GetStreamStats();
}
} // namespace StreamManagerDetail
} // namespace File
} // namespace Corvane
