/*
 * Carries a session from an unbound object, through its one binding to an open handle, to its end
 * by failure or release. Both ends take the same path: under the lock the state is marked, waiting
 * requests get their error and sleepers are woken; then the handle is closed without the lock,
 * because closing emits signals that lead back in here. A release goes on to wait for the request
 * tasks and drop the request handler, and the destructor runs that same release without announcing
 * it. Limits are atomics, while the queue, the maps and their byte sums need the lock.
 */
#include "Zyn/IO/YSession.h"

#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/SessionSupport.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/Util/Uuid.h"

namespace Zyn
{
namespace IO
{

// The values stand in the class; these definitions give the constants storage, which C++ before 17
// needs as soon as one is bound to a reference.
const unsigned long long YSession::MAX_PAYLOAD_SIZE;
const unsigned long YSession::HEADER_SIZE;
const unsigned long long YSession::DEFAULT_ATTACHMENT_LIMIT;
const unsigned long long YSession::DEFAULT_SEND_QUEUE_LIMIT;
const unsigned long long YSession::DEFAULT_WRITE_TIMEOUT_SECONDS;
const unsigned int YSession::MAX_REQUESTS_IN_FLIGHT;
const unsigned long long YSession::DEFAULT_WORK_BYTE_LIMIT;
const unsigned long long YSession::DEFAULT_FRAME_TIMEOUT_SECONDS;

// The containers share m_mutex with the session, so it must stay declared before them in the
// class: members are built in declaration order, whatever the order here. The frame time-out is
// kept in milliseconds, 3600 s becoming 3600000, and the write time-out in nanoseconds.
YSession::YSession(RequestHandler requestHandler, Thread::YTaskManager* taskManager)
    : m_pendingRequests(m_mutex)
    , m_requestTasks(m_mutex)
    , m_sendingCommands(m_mutex)
    , m_writeQueue(m_mutex)
    , m_requestHandler(std::move(requestHandler))
    , m_nextCommandId(0)
    , m_taskManager(taskManager)
    , m_jsonLimit(MAX_PAYLOAD_SIZE)
    , m_jsonRefusalLimit(MAX_PAYLOAD_SIZE)
    , m_attachmentLimit(DEFAULT_ATTACHMENT_LIMIT)
    , m_payloadLimit(MAX_PAYLOAD_SIZE)
    , m_sendQueueLimit(DEFAULT_SEND_QUEUE_LIMIT)
    , m_writeTimeoutNs(
          Time::YDuration(Time::PRECISION_SECOND, DEFAULT_WRITE_TIMEOUT_SECONDS).AsNanoseconds())
    , m_queuedBytes(0)
    , m_workByteLimit(DEFAULT_WORK_BYTE_LIMIT)
    , m_frameTimeoutMs(DEFAULT_FRAME_TIMEOUT_SECONDS * 1000ULL)
    , m_unfinishedBytes(0)
    , m_readStart(0)
    , m_readEnd(0)
    , m_frameDeadlineMs(0)
    , m_discardBytes(0)
    , m_readPaused(false)
    , m_failed(false)
    , m_closedEmitted(false)
    , m_inlineRequests(false)
    , m_released(false)
{
    requestHandler.clear();
    m_writeQueue.Initialize();
    SetSessionId(Util::GenerateSecureUuid().GetString());
    // Counted after the id is made: if that raises, no destructor runs to take the count back.
    ++Stats::Get(Stats::session_current);
    ZYN_LOG(SessionDetail::s_logType, Log::GetLogPrefix(*this), "Session allocated");
}

YSession::~YSession()
{
    ZYN_LOG(SessionDetail::s_logType, Log::GetLogPrefix(*this), "Session deconstructing");
    try
    {
        // A session that was never bound leaves this call with GetIo's error, which ends here, as
        // a destructor must not raise it.
        ReleaseSession(false);
    }
    catch (const Exception::YError&)
    {
    }
    --Stats::Get(Stats::session_current);
}

void YSession::Allocate(boost::shared_ptr<YIo> io)
{
    if (!io || !IsOpen(io))
        throw SessionDetail::Make(510, ZYNERR_INVALID_PARAM, __LINE__, "Allocate",
                                  "Io must be opened to bind to session");
    {
        // BindToIo takes the lock a second time, which works because it is recursive. Binding and
        // hooking under one hold keeps a release on another thread from coming between them and
        // missing the hook.
        Thread::YMutex::YLock lock = m_mutex.Lock();
        BindToIo(io);
        // The hook holds the plain pointer: Release and the destructor drop
        // the connection before the session goes.
        m_ioClosedConnection = io->m_closedSignal.Connect([this]() { EmitClosed(); });
    }
    // Reading starts once the hook is in place, so that a handle closed by its very first read is
    // still announced to the owner.
    StartReading();
    ZYN_LOG(SessionDetail::s_logType, Log::GetLogPrefix(*this), "Allocated session");
}

void YSession::BindToIo(boost::shared_ptr<YIo> io)
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    // Release keeps m_io, so a session that was bound is refused by the first test; m_released
    // refuses one that was released without ever having a handle.
    if (m_io || m_released)
        throw SessionDetail::Make(510, ZYNERR_INVALID_PARAM, __LINE__, "BindToIo",
                                  "The session is already allocated");
    m_io = std::move(io);
}

boost::shared_ptr<YIo> YSession::GetIo() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!m_io)
        throw SessionDetail::Make(15, ZYNERR_IO_CLOSE, __LINE__, "GetIo",
                                  "Io is not bound to the session anymore");
    return m_io;
}

bool YSession::IsOpen(const boost::shared_ptr<YIo>& io) const
{
    return io && io->IsOpen();
}

bool YSession::IsConnected() const
{
    // The copy keeps the handle alive while it is asked for its state without the session lock.
    boost::shared_ptr<YIo> io;
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        io = m_io;
    }
    return IsOpen(io);
}

void YSession::EmitClosed()
{
    // The handle's closing and a release may arrive on two threads at once; exchange hands false
    // to just one of them, and that one emits.
    if (!m_closedEmitted.exchange(true))
        m_closedSignal(this);
}

// All session state is settled under the lock before the handle is closed, since the close can
// call the owner, who may look at the session or release it. The local copy of the handle keeps it
// alive while the lock is given up.
void YSession::FatalError(const Exception::YError& error)
{
    ZYN_LOG(SessionDetail::s_logType, Log::GetLogPrefix(*this), "Fatal session error " << error);
    Thread::YMutex::YLock lock = m_mutex.Lock();
    const boost::shared_ptr<YIo> io = m_io;
    m_failed = true;
    FailSends(error);
    // What was queued for the peer goes now; the write outstanding holds its
    // own piece until the close ends it.
    m_writeQueue.Clear();
    // Must return to zero together with the queue, whose pieces it sums; a remainder would count
    // against the send queue limit and could keep reading paused.
    m_queuedBytes = 0;
    m_unfinished.clear();
    m_unfinishedBytes = 0;
    // Requests of a failed peer are not answered: queued tasks never run,
    // running ones are asked to stop.
    for (const TaskMap::value_type& entry :
         m_requestTasks.GetAll<std::vector<TaskMap::value_type>>())
        entry.second->Cancel();
    // The loop walks a copy of the entries. Each request must have its error, set or noted as
    // late, before the broadcast below, or a woken waiter would find nothing wrong and sleep
    // again.
    for (const PendingMap::value_type& entry :
         m_pendingRequests.GetAll<std::vector<PendingMap::value_type>>())
    {
        const YCommand::Ptr& request = entry.second.first;
        // A request whose callback runs now is changed by that thread; it
        // takes the error when the callback is over.
        if (request->IsCallbackExecuting())
            m_lateErrors.emplace_back(request, error);
        else
            request->SetError(error);
    }
    m_pendingRequests.Clear();
    m_replyCondition.Broadcast();
    if (!io)
        return;
    // The close emits the closed signals: never with the session lock held.
    lock.Rewind();
    try
    {
        io->Close(false);
    }
    catch (const Exception::YError&)
    {
    }
    // Takes back the lock levels given up for the close, so that a caller who came in holding the
    // lock still holds it on return. Session state may have changed in between.
    lock.FastForward();
}

// Only a reply still among the commands being sent is failed; one already written keeps its empty
// error and so counts as sent. The first failure stays: a wait failed by a time-out is not
// overwritten when the session is released later. The set is emptied last because the loop looks
// into it.
void YSession::FailSends(const Exception::YError& error)
{
    for (std::map<YCommand::Ptr, Exception::YError>::value_type& wait : m_replyWaits)
        if (!wait.second.IsErrorSet() && m_sendingCommands.Exists(wait.first))
            wait.second = error;
    m_sendingCommands.Clear();
}

void YSession::ApplyLateError(const YCommand::Ptr& request)
{
    // The search goes on after a match, so every entry of the request is used up; with several,
    // the last one noted is the error that stays.
    for (auto it = m_lateErrors.begin(); it != m_lateErrors.end();)
    {
        if (it->first == request)
        {
            request->SetError(it->second);
            it = m_lateErrors.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void YSession::Release()
{
    ReleaseSession(true);
}

// Works in four steps: mark the session and fail its waiters under the lock, close the handle,
// join the tasks without the lock, then empty what is left under it. The destructor runs this
// again after an explicit Release, so each step must bear repeating.
void YSession::ReleaseSession(bool announce)
{
    const Exception::YError released = SessionDetail::Make(
        SessionDetail::s_logType, ZYNERR_IO_CLOSED, __LINE__, "Release", "Session was released");
    boost::shared_ptr<YIo> io;
    boost::shared_ptr<Signal::YConnection> hook;
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        // Set before the tasks are joined: no new request task starts after it, so the wait below
        // has an end.
        m_released = true;
        hook.swap(m_ioClosedConnection);
        // A caller blocked in ProcessRequest learns that no reply will come;
        // a request whose callback runs now takes the error when it is over.
        for (const PendingMap::value_type& entry :
             m_pendingRequests.GetAll<std::vector<PendingMap::value_type>>())
        {
            if (entry.second.first->IsCallbackExecuting())
                m_lateErrors.emplace_back(entry.second.first, released);
            else
                entry.second.first->SetError(released);
        }
        for (const TaskMap::value_type& entry :
             m_requestTasks.GetAll<std::vector<TaskMap::value_type>>())
            entry.second->Cancel();
        m_pendingRequests.Clear();
        m_requestTasks.Clear();
        m_replyCondition.Broadcast();
        io = m_io;
    }
    // Cut from the handle's closed signal first: releasing is no news to the
    // owner, and the destructor must not announce a dying session.
    hook.reset();
    // GetIo is called for the error it raises. It cannot find a handle by now, since BindToIo
    // refuses once m_released is set.
    if (!io)
        GetIo();
    try
    {
        io->Close(true);
    }
    catch (const Exception::YError&)
    {
    }
    if (announce)
        EmitClosed();

    // Request tasks are cancelled and joined without the session lock, which
    // they take; a task that releases its own session does not wait for
    // itself.
    const Thread::YTask* self = SessionDetail::CurrentTask();
    // Each turn broadcasts again, so a task that fell asleep on the reply condition after the
    // previous broadcast is still woken to notice its cancel.
    while (m_taskScope.GetSize(self) != 0)
    {
        {
            Thread::YMutex::YLock lock = m_mutex.Lock();
            m_replyCondition.Broadcast();
        }
        m_taskScope.Cancel(self);
        m_taskScope.Join(false, self);
        Thread::TerminateCheckPoll();
    }
    m_taskScope.Cancel(self);
    m_taskScope.Join(false, self);
    m_taskScope.Clear();

    // Declared outside the locked block so that the handler, with whatever it captured, is
    // destroyed after the lock is given up.
    RequestHandler handler;
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        m_writeQueue.Clear();
        m_queuedBytes = 0;
        m_unfinished.clear();
        m_unfinishedBytes = 0;
        handler.swap(m_requestHandler);
        m_nextCommandId.exchange(0);
        // Replies still being sent get the release error here, ahead of the last broadcast, so
        // that a caller blocked in ProcessReply wakes to find it.
        FailSends(released);
        m_requestTasks.Clear();
        m_pendingRequests.Clear();
        // Late errors stay until the callbacks that run now are over.
        m_replyCondition.Broadcast();
    }
}

void YSession::SetSessionId(const YString& id)
{
    YString copy(id);
    // Only NULs at the end go: "ab\0\0" becomes "ab", while one in the middle stays. An id of
    // nothing but NULs becomes empty.
    while (!copy.empty() && copy.back() == '\0')
        copy.pop_back();
    Thread::YMutex::YLock lock = m_mutex.Lock();
    m_sessionId = std::move(copy);
}

YString YSession::GetSessionId() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_sessionId;
}

void YSession::SetNextCommandId(unsigned int next)
{
    m_nextCommandId.exchange(next);
}

YString YSession::GenerateCommandId()
{
    // fetch_add returns the value before the increment, so after SetNextCommandId(7) the ids are
    // "7", then "8", even with several threads asking. Past the largest unsigned int the count
    // wraps to 0.
    return Util::NumberToString<unsigned int>(m_nextCommandId.fetch_add(1));
}

void YSession::SetJsonLimit(unsigned long long limit)
{
    // No paused reader waits on this limit, so storing it is enough, unlike the send queue and
    // work limits below.
    m_jsonLimit.store(limit);
}

unsigned long long YSession::GetJsonLimit() const
{
    return m_jsonLimit.load();
}

void YSession::SetAttachmentLimit(unsigned long long limit)
{
    m_attachmentLimit.store(limit);
}

unsigned long long YSession::GetAttachmentLimit() const
{
    return m_attachmentLimit.load();
}

void YSession::SetPayloadLimit(unsigned long long limit)
{
    m_payloadLimit.store(limit);
}

unsigned long long YSession::GetPayloadLimit() const
{
    return m_payloadLimit.load();
}

// The new limit is stored first, then a paused reader is given the chance to go on. With 70 MiB
// queued against the default 64 MiB, raising the limit to 128 MiB lifts this block at once instead
// of after the queue drains.
void YSession::SetSendQueueLimit(unsigned long long limit)
{
    m_sendQueueLimit.store(limit);
    Thread::YMutex::YLock lock = m_mutex.Lock();
    ResumeReading();
}

void YSession::SetJsonRefusalLimit(unsigned long long limit)
{
    m_jsonRefusalLimit.store(limit);
}

unsigned long long YSession::GetJsonRefusalLimit() const
{
    return m_jsonRefusalLimit.load();
}

// Resumes reading for the same reason as SetSendQueueLimit: a raised limit may be all the paused
// reader was waiting for.
void YSession::SetWorkByteLimit(unsigned long long limit)
{
    m_workByteLimit.store(limit);
    Thread::YMutex::YLock lock = m_mutex.Lock();
    ResumeReading();
}

unsigned long long YSession::GetWorkByteLimit() const
{
    return m_workByteLimit.load();
}

unsigned int YSession::GetUnfinishedRequestCount() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    // Requests that share a command id are counted separately, as m_unfinished is a multimap.
    return static_cast<unsigned int>(m_unfinished.size());
}

unsigned long long YSession::GetUnfinishedBytes() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_unfinishedBytes;
}

void YSession::SetFrameTimeout(const Time::YDuration& timeout)
{
    // The value is kept in whole milliseconds, rounded down: 1999999 ns is stored as 1, and 999999
    // ns would become 0, so it is refused. GetFrameTimeout returns the rounded value.
    if (timeout.AsNanoseconds() < 1000000ULL)
        throw SessionDetail::Make(510, ZYNERR_INVALID_PARAM, __LINE__, "SetFrameTimeout",
                                  "The frame time-out must be a millisecond at least");
    m_frameTimeoutMs.store(timeout.AsNanoseconds() / 1000000ULL);
}

Time::YDuration YSession::GetFrameTimeout() const
{
    return Time::YDuration(Time::PRECISION_MILLISECOND, m_frameTimeoutMs.load());
}

unsigned long long YSession::GetSendQueueLimit() const
{
    return m_sendQueueLimit.load();
}

unsigned long long YSession::GetQueuedBytes() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_queuedBytes;
}

void YSession::SetInlineRequests(bool inlineRequests)
{
    m_inlineRequests.store(inlineRequests);
}

bool YSession::GetInlineRequests() const
{
    return m_inlineRequests.load();
}

void YSession::SetWriteTimeout(const Time::YDuration& timeout)
{
    // Kept in nanoseconds without a lower bound, because zero is a valid setting here and means no
    // time-out.
    m_writeTimeoutNs.store(timeout.AsNanoseconds());
}

Time::YDuration YSession::GetWriteTimeout() const
{
    return Time::YDuration(m_writeTimeoutNs.load());
}

} // namespace IO

namespace Log
{
template <>
YString GetLogPostfix<IO::YSession>(const IO::YSession& session)
{
    // Takes the session lock, so log lines written while the same thread holds it depend on that
    // lock being recursive.
    const YString id = session.GetSessionId();
    if (id.empty())
        return YString();
    return "-" + id;
}
} // namespace Log
} // namespace Zyn
