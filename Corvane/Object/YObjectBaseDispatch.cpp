// The object and stream commands of an object.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/make_shared.hpp>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YAuthConnectionSession.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Object/ObjectLog.h"
#include "Corvane/Object/YObject.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/Printable.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Util/Numbers.h"

using namespace Corvane::Jobs;
using namespace Corvane::Object;

namespace
{
// Used only for log text, so a YError while asking for the address gives an empty string instead
// of failing a command that has already done its work. A session without an io object gives the
// same empty string.
Zyn::YString RemoteAddressOf(Zyn::IO::YSession& session)
{
    try
    {
        const boost::shared_ptr<Zyn::IO::YIo> io = session.GetIo();
        return io ? io->GetRemoteAddress() : Zyn::YString();
    }
    catch (const Zyn::Exception::YError&)
    {
        return Zyn::YString();
    }
}

// Yields 0 when the session is not a YAuthConnectionSession, so a pid of 0 in the log means that
// none was known.
unsigned int ClientPidOf(Zyn::IO::YSession& session)
{
    YAuthConnectionSession* auth = dynamic_cast<YAuthConnectionSession*>(&session);
    return auth != nullptr ? auth->GetClientPid() : 0;
}

// A reply completed later, waited for by a caller that needs it now.
struct ReplyWaiter
{
    std::mutex mutex;
    std::condition_variable completed;
    // Guarded by mutex and used as the wait predicate. It covers both a spurious wakeup and a
    // completion that arrives before the caller has begun to wait.
    bool done = false;
    Zyn::IO::YCommand::Ptr reply;

    void Complete(const Zyn::IO::YCommand::Ptr&, const Zyn::IO::YCommand::Ptr& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The first completion wins. A later one must not replace a reply the waiting thread may
        // already be reading.
        if (done)
            return;
        reply = value;
        done = true;
        completed.notify_all();
    }
};

// Drops the object's reference where dropping the last one is safe: never
// on one of the object's own close workers (its destruction would wait for
// them), so the last reference goes to the global pool.
void ReleaseObject(boost::shared_ptr<YObject>& object)
{
    // The caller's pointer is empty afterwards on every path. With other holders present, or
    // without a global pool, the plain reset at the end does the work.
    if (object && object.use_count() == 1)
    {
        Zyn::Thread::YTaskManager* global = Zyn::Thread::GetGlobalTaskManager();
        if (global != nullptr)
        {
            boost::shared_ptr<YObject> last;
            last.swap(object);
            Zyn::Thread::YTask::Param param;
            param.taskManager = global;
            try
            {
                global->Submit(
                    "Release object", [last]() mutable { last.reset(); }, param);
                return;
            }
            catch (const Zyn::Exception::YError&)
            {
            }
        }
    }
    object.reset();
}
} // namespace

// Meant for error texts, so a missing value is spelled out rather than raised: no params, params
// that are not an object, and an absent key each give "<missing>". A value that is present comes
// back as its JSON text.
Zyn::YString YObjectBase::QuoteRequestParam(const Zyn::IO::YCommand& request, const char* key)
{
    const boost::shared_ptr<Zyn::JSON::YValue>& params = request.FindOpt("params");
    if (!params || !params->IsObject())
        return "<missing>";
    const boost::shared_ptr<Zyn::JSON::YValue>& value = params->AsObject().FindOpt(key);
    return value ? value->Stringify(false) : Zyn::YString("<missing>");
}

// Blocking form for callers that cannot take a later answer. It runs the deferred form and, if
// that leaves reply null, sleeps until the deferred reply is completed. It must not be called on a
// thread that the completion itself needs, or the wait would not end.
void YObjectBase::ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                                 const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                 boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    // Held by shared pointer because the callback keeps its own reference and may run after this
    // call has left by an exception.
    const boost::shared_ptr<ReplyWaiter> waiter = boost::make_shared<ReplyWaiter>();
    YDeferredReply::Ptr deferred = YDeferredReply::Create(
        request, [waiter](const Zyn::IO::YCommand::Ptr& req, const Zyn::IO::YCommand::Ptr& rep) {
            waiter->Complete(req, rep);
        });
    ServiceCommand(firstToken, session, deferred, reply);
    // A reply that is still set was answered in place, so nobody is going to wake the waiter.
    if (reply)
        return;
    // Gives up this caller's reference before blocking, so that only those still working on the
    // command hold the deferred reply during the wait.
    deferred.reset();
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->completed.wait(lock, [&waiter] { return waiter->done; });
    reply = waiter->reply;
    // An error that arrives in a later reply is thrown here, so the caller sees it the same way as
    // one raised directly by the command.
    if (reply && reply->GetError().IsErrorSet())
    {
        Zyn::Exception::YError error;
        error.Copy(reply->GetError());
        throw error;
    }
}

// The caller passes in a reply object to be filled. On return, a non-null reply is the answer,
// while null means the answer comes through deferred. An object error refuses every command here,
// the closes included. Any first token other than "stream" is treated as an object command.
void YObjectBase::ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                                 const YDeferredReply::Ptr& deferred,
                                 boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    ThrowIfObjectErrorIsSet();
    const boost::shared_ptr<Zyn::IO::YCommand>& request = deferred->GetRequest();
    if (firstToken == "stream")
        ServiceStreamCommand(session, request, reply, deferred);
    else
        ServiceObjectCommand(request, reply, deferred);
}

// Stores the failure on the object, not on the single stream, so later commands for its other
// streams are refused too. This can itself throw a YError, and both callers then let that error
// take the place of the one they were reporting.
void YObjectBase::RecordStreamFailure(const Zyn::YString& streamId,
                                      const Zyn::Exception::YError& error)
{
    // Stored unchanged so that its own code survives. All other errors are wrapped under
    // kErrorStreamErrored, with the stream id and the original error kept only in the text.
    if (error.GetCcode() == kErrorSnapshotReleased)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Setting stream error to snapshot released");
        SetStreamError(error);
        return;
    }
    Zyn::YStream text;
    text << "Stream " << streamId << " encountered a fatal error: " << error;
    SetStreamError(Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                              kErrorStreamErrored, __LINE__, kSourceFile,
                                              "ServiceCommand", Zyn::YString(text)));
}

void YObjectBase::ServiceStreamCommand(Zyn::IO::YSession* session,
                                       const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                       boost::shared_ptr<Zyn::IO::YCommand>& reply,
                                       const YDeferredReply::Ptr& deferred)
{
    const Zyn::YString method = request->GetMethod();
    // Both flags are false when there is no job, or when the job is of another type.
    const bool backup = m_job != nullptr && m_job->IsBackup();
    const bool restore = m_job != nullptr && m_job->IsRestore();
    if (method == "stream_create")
    {
        Zyn::YString streamId;
        if (backup)
        {
            const unsigned int bufferSize = request->GetRequestParam<unsigned int>("buffer_size");
            const unsigned int maxHashes = request->GetRequestParam<unsigned int>("max_hashes");
            const unsigned int maxFiles = request->GetRequestParam<unsigned int>("max_files");
            m_backupStreams.Create(streamId, bufferSize, maxHashes, maxFiles,
                                   static_cast<Corvane::File::IFileBackup&>(*this),
                                   MakeCancellationTest());
        }
        else if (restore)
        {
            m_restoreStreams.Create(streamId, static_cast<Corvane::File::IFileRestore&>(*this),
                                    MakeCancellationTest());
            // The new stream is fetched back by its id and shown to the signal's listeners before
            // the reply is filled, so they have seen it before the client learns the id.
            RestoreStreamManager::StreamPtr stream = m_restoreStreams.Get(streamId);
            m_restoreStreamCreatedSignal(*stream);
        }
        else
        {
            throw MakeJobError(kErrorInvalidCommandCode, kSourceFile, __LINE__, "ServiceCommand",
                               "stream_create command is only valid in a backup or restore job");
        }
        // The session serves only the log line, and callers may pass null.
        if (session != nullptr)
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Processed stream_create for streamId: "
                        << streamId << " (client ip: " << RemoteAddressOf(*session)
                        << " client pid: " << ClientPidOf(*session) << ")");
        reply->SetReplyResult<Zyn::YString>("stream_id", streamId);
        return;
    }
    // Handled ahead of the stream error check below, so that streams can still be closed after one
    // of them has failed.
    if (method == "stream_close")
    {
        const Zyn::YString streamId = request->GetRequestParam<Zyn::YString>("stream_id");
        // Completes the reply once the stream is gone.
        YDeferredReply::Ptr later = deferred;
        boost::function<void()> done = [later] {
            later->Complete(Zyn::IO::YCommand::CreateReply(later->GetRequest(), true));
        };
        if (backup)
            m_backupStreams.CloseLater(streamId, done);
        else
            m_restoreStreams.CloseLater(streamId, done);
        // Null tells the caller that the answer comes later, from the done callback.
        reply.reset();
        if (backup)
        {
            boost::shared_ptr<Corvane::File::IFileManager> manager;
            {
                // The lock covers only the pointer copy and the erase. The manager is called after
                // it is released, so a manager that needs m_mutex cannot deadlock, and the local
                // copy keeps it alive even if m_currentFileManager changes meanwhile.
                Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
                manager = m_currentFileManager;
                m_streamsAwaitingStateTransition.erase(streamId);
            }
            if (manager)
                manager->BackupStreamClosed(streamId);
        }
        SignalProgress();
        if (session != nullptr)
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Processed stream_close for streamId: "
                        << streamId << " (client ip: " << RemoteAddressOf(*session)
                        << " client pid: " << ClientPidOf(*session) << ")");
        return;
    }
    // Everything from here on is addressed to an existing stream, and one recorded failure stops
    // such commands for all streams of the object.
    ThrowIfStreamErrorIsSet();
    const Zyn::YString streamId = request->GetRequestParam<Zyn::YString>("stream_id");
    // Set when the command fails before the stream took the later reply: the
    // dropped reply then records nothing.
    const boost::shared_ptr<std::atomic<bool>> failedHere =
        boost::make_shared<std::atomic<bool>>(false);
    YDeferredReply::Ptr guarded;
    try
    {
        BackupStreamManager::StreamPtr backupStream;
        RestoreStreamManager::StreamPtr restoreStream;
        if (backup)
            backupStream = m_backupStreams.Get(streamId);
        else
            restoreStream = m_restoreStreams.Get(streamId);
        // A failure completed later records the stream error the same way.
        boost::weak_ptr<YObject> weak = GetThisPtr();
        YDeferredReply::Ptr original = deferred;
        // Wraps the original reply so that a late error is recorded on the object before the
        // client hears of it. The weak pointer keeps a pending command from holding the object
        // alive. If the object is already gone, the answer is still passed on, but nothing is
        // recorded.
        guarded = YDeferredReply::Create(
            request, [weak, original, streamId, failedHere](const Zyn::IO::YCommand::Ptr&,
                                                            const Zyn::IO::YCommand::Ptr& answer) {
                // The error has already left through the throw below, so neither the record nor
                // the original reply is touched a second time.
                if (failedHere->load())
                    return;
                boost::shared_ptr<YObject> object = weak.lock();
                bool replaced = false;
                Zyn::Exception::YError first;
                if (object && answer && answer->GetError().IsErrorSet())
                {
                    Zyn::Exception::YError error;
                    error.Copy(answer->GetError());
                    try
                    {
                        object->RecordStreamFailure(streamId, error);
                    }
                    catch (const Zyn::Exception::YError& stored)
                    {
                        // Recording threw an error of its own. For example, if error B arrives
                        // here and RecordStreamFailure throws A, the client is answered with A and
                        // not with B.
                        first = stored;
                        replaced = true;
                    }
                }
                // The reference goes before the reply: whoever waits for
                // the reply may drop the job next.
                ReleaseObject(object);
                if (replaced)
                    original->CompleteWithError(first);
                else
                    original->Complete(answer);
            });
        // Database commands run as a task on the stream's database task manager. Other commands go
        // straight to the stream, which may keep the guarded reply beyond this call.
        if (backupStream &&
            Corvane::File::YBackupStreamBase::IsDatabaseCommand(request->GetMethod()))
            SubmitDatabaseCommand(backupStream, guarded);
        else if (backupStream)
            backupStream->ServiceCommand(guarded);
        else
            restoreStream->ServiceCommand(guarded);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Must come before the reset below, because dropping the last reference may run the
        // callback, which reads this flag.
        failedHere->store(true);
        guarded.reset();
        // If this throws, its error leaves in place of the one being handled, and the rethrow
        // below is not reached.
        RecordStreamFailure(streamId, error);
        throw;
    }
    guarded.reset();
    reply.reset();
}

// Runs the stream's blocking ServiceCommand inside a task and passes its outcome to the deferred
// reply, so the calling thread does not wait for the database work.
void YObjectBase::SubmitDatabaseCommand(const BackupStreamManager::StreamPtr& stream,
                                        const YDeferredReply::Ptr& deferred)
{
    Zyn::Thread::YTask::Param param;
    param.taskManager = stream->GetDatabaseTaskManager();
    // The task owns copies of both pointers, so stream and reply stay valid until it runs, even if
    // the caller has let go of them.
    BackupStreamManager::StreamPtr holder = stream;
    YDeferredReply::Ptr later = deferred;
    Zyn::Thread::YTask::Submit(
        "Database command for " + stream->GetStreamId(),
        [holder, later]() mutable {
            boost::shared_ptr<Zyn::IO::YCommand> answer;
            Zyn::Exception::YError error;
            bool failed = false;
            try
            {
                holder->ServiceCommand(later->GetRequest(), answer);
            }
            catch (const Zyn::Exception::YError& raised)
            {
                // Kept in a local so that the stream can be released first and the reply completed
                // after the handler has ended.
                error = raised;
                failed = true;
            }
            // The stream is let go before the reply: whoever waits for the
            // reply may close it or drop the job next.
            holder.reset();
            if (failed)
                later->CompleteWithError(error);
            else if (answer)
                later->Complete(answer);
        },
        param);
}

// Most commands are answered by filling reply in place. Only object_close hands its answer to the
// deferred reply. The rebuild commands do not depend on the job type.
void YObjectBase::ServiceObjectCommand(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                       boost::shared_ptr<Zyn::IO::YCommand>& reply,
                                       const YDeferredReply::Ptr& deferred)
{
    const Zyn::YString method = request->GetMethod();
    const bool backup = m_job != nullptr && m_job->IsBackup();
    const bool restore = m_job != nullptr && m_job->IsRestore();
    if (method == "object_properties_get")
    {
        reply->SetReplyResult<Zyn::JSON::YObject>("properties", GetProperties());
        return;
    }
    if (method == "object_options_set")
    {
        SetOptions(request, reply);
        return;
    }
    if (method == "object_database_rebuild_begin")
    {
        DatabaseRebuildBegin(request, reply);
        return;
    }
    if (method == "object_database_rebuild_data")
    {
        DatabaseRebuildData(request, reply);
        return;
    }
    if (method == "object_database_rebuild_end")
    {
        DatabaseRebuildEnd(request, reply);
        return;
    }
    if (method == "object_open")
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Processing object_open on " << GetLogDisplayName());
        // Read once, so the state that is tested is also the one reported: a value of 2 gives
        // "rebuild state = 2" even if it changes in between.
        const int rebuildState = m_rebuildState.load();
        if (rebuildState != 0)
        {
            Zyn::YStream text;
            text << "Cannot open object when DB rebuild busy: rebuild state = " << rebuildState
                 << "\n"
                 << "QOV commit records: " << QuoteRequestParam(*request, "qov_commits");
            throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "ServiceCommand",
                               Zyn::YString(text));
        }
        if (backup)
            BackupOpen(request, reply);
        else if (restore)
            RestoreOpen(request, reply);
        else
            throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "ServiceCommand",
                               "Failed to open object, no job type specified");
        // Reached only when the open did not throw, so a failed open leaves no periodic task
        // started. The close stops it again.
        StartPeriodicTask();
        return;
    }
    if (method == "object_close")
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Processing object_close on " << GetLogDisplayName());
        // With no backup or restore job there is nothing to close, and the reply goes back at once
        // as it was passed in.
        if (!backup && !restore)
            return;
        // The close waits for the streams' other holders and their batches:
        // it runs on the object's close worker and answers from there.
        boost::weak_ptr<YObject> weak = GetThisPtr();
        YDeferredReply::Ptr later = deferred;
        // Restore jobs use the backup stream manager's worker for this too. The task holds the
        // object weakly, so a queued close does not keep it alive.
        m_backupStreams.Post([weak, later, backup] {
            boost::shared_ptr<YObject> object = weak.lock();
            if (!object)
                return;
            Zyn::IO::YCommand::Ptr answer =
                Zyn::IO::YCommand::CreateReply(later->GetRequest(), true);
            Zyn::Exception::YError failure;
            try
            {
                // Stopped before the close so that the periodic task does not run on an object
                // being closed. If stopping throws, the close is skipped and the error becomes the
                // answer.
                object->StopPeriodicTask();
                if (backup)
                    object->BackupClose(later->GetRequest(), answer);
                else
                    object->RestoreClose(later->GetRequest(), answer);
            }
            catch (const Zyn::Exception::YError& error)
            {
                failure = error;
            }
            // The reference goes before the reply: whoever waits for the
            // reply may drop the job next.
            ReleaseObject(object);
            // A default-constructed YError counts as not set, so this is true only when the
            // handler above stored something.
            if (failure.IsErrorSet())
                later->CompleteWithError(failure);
            else
                later->Complete(answer);
        });
        reply.reset();
        return;
    }
    if (method == "object_stats_get")
    {
        // The stats object itself becomes the value of "result", with no named key of its own,
        // unlike the properties above.
        reply->Set<Zyn::JSON::YObject>("result", GetStats(false));
        return;
    }
    // Unknown methods are refused, not ignored. The name comes from the request, so it goes
    // through Printable before it enters the message.
    throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "ServiceCommand",
                       "Invalid Command: " + Zyn::String::Printable(method));
}
