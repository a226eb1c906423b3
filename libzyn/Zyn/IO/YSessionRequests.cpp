// Outgoing requests and replies, and the wait that the blocking ones share.

#include "Zyn/IO/YSession.h"

#include <algorithm>
#include <chrono>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/SessionSupport.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace IO
{
namespace
{
using SessionDetail::s_logType;

// One condition wait lasts at most this long, so Wait looks again at its predicate, the connection
// and a thread termination twice a second even when nothing broadcasts m_replyCondition.
const unsigned long long s_sliceMs = 500;
const unsigned long long s_callbackPollMs = 50;

// The steady clock keeps elapsed times right when the system time is changed during a wait.
unsigned long long NowNs()
{
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
}
} // namespace

// Returns once the frame is queued, without waiting for the write or the reply.
void YSession::ProcessRequestAsync(YCommand::Ptr request, ReplyCallback callback)
{
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Processing async request for command "
                << SessionDetail::Printable(request->GetMethod()));
    // The id is taken under the lock that queues the frame: requests sent
    // from several threads leave in the order of their ids, which a peer
    // running a session's commands in id order relies on.
    Thread::YMutex::YLock lock = m_mutex.Lock();
    const YString id = GenerateCommandId();
    request->SetCommandId(id);
    request->SetSessionId(GetSessionId());
    // Registered before the send, so that even the quickest reply finds its request.
    m_pendingRequests.Insert(id, std::make_pair(request, std::move(callback)));
    try
    {
        // This can throw before the command is queued, for a failed session or an oversized
        // payload, or after, when starting the first write fails. Membership in m_sendingCommands
        // tells the two apart below.
        SendCommand(request);
    }
    catch (const Exception::YError&)
    {
        // No reply can come for a request that was never queued.
        if (!m_sendingCommands.Exists(request))
            m_pendingRequests.Remove(id);
        throw;
    }
}

// Blocks until the id has left m_pendingRequests, then hands back the same request object. An
// error set on the request is thrown instead.
YCommand::Ptr YSession::ProcessRequest(YCommand::Ptr request, const Time::YDuration& timeout,
                                       ReplyCallback callback)
{
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Processing blocking request for command "
                << SessionDetail::Printable(request->GetMethod()));
    Thread::YMutex::YLock lock = m_mutex.Lock();
    const YString id = GenerateCommandId();
    request->SetCommandId(id);
    request->SetSessionId(GetSessionId());
    m_pendingRequests.Insert(id, std::make_pair(request, std::move(callback)));
    // Runs on each way out, exceptions included, so a timed-out request leaves no entry behind.
    // The entry goes only if it still holds this very request.
    Util::YScope cleanup([this, &id, &request]() {
        auto found = m_pendingRequests.Find(id);
        const bool own = found != m_pendingRequests.End() && found->second.first == request;
        found.Release();
        if (own)
            m_pendingRequests.Remove(id);
    });
    SendCommand(request);
    WaitCommandCompleted([this, &id]() { return !m_pendingRequests.Exists(id); }, request, timeout);
    return request;
}

void YSession::ProcessReplyAsync(YCommand::Ptr reply)
{
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Processing reply for command " << SessionDetail::Printable(reply->GetMethod()));
    Thread::TerminateCheck();
    reply->SetSessionId(GetSessionId());
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        // A reply flagged as not final leaves its command id unfinished, since more replies for it
        // are to follow.
        if ((reply->GetFlags() & YCommand::FLAG_NOT_FINAL) == 0)
            FinishUnfinished(reply->GetOpt<YString>("command_id", YString()));
    }
    try
    {
        SendCommand(reply);
    }
    catch (const Exception::YError& error)
    {
        // A reply too large for the peer never leaves the request without an
        // answer: the peer gets the failure instead.
        if (error.GetCcode() != ZYNERR_SESSION_INVALID_PACKET)
            throw;
        ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
                "Reply for command " << SessionDetail::Printable(reply->GetMethod())
                                     << " not sendable, answering its failure " << error);
        // The substitute carries only the error, and a failure to send it goes to the caller.
        const YCommand::Ptr failure = YCommand::CreateReply(reply, true);
        failure->SetError(error);
        failure->SetSessionId(GetSessionId());
        SendCommand(failure);
    }
}

// Blocks until the last piece of the reply has been written, which says nothing about the peer
// having processed it.
void YSession::ProcessReply(YCommand::Ptr reply, const Time::YDuration& timeout)
{
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Processing reply for command " << SessionDetail::Printable(reply->GetMethod()) << ":"
                                            << reply->GetOpt<YString>("command_id", YString()));
    Thread::TerminateCheck();
    reply->SetSessionId(GetSessionId());
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if ((reply->GetFlags() & YCommand::FLAG_NOT_FINAL) == 0)
        FinishUnfinished(reply->GetOpt<YString>("command_id", YString()));
    // An empty error is stored before the send, so that a failure recorded for this reply during
    // the wait can be told from success afterwards.
    m_replyWaits[reply] = Exception::YError();
    Util::YScope forget([this, &reply]() { m_replyWaits.erase(reply); });
    // SendCommand adds the reply to m_sendingCommands; WriteCompletionHandler removes it after its
    // final piece and broadcasts, which ends the wait below.
    SendCommand(reply);
    // The reply's own "error" is what it answers, not a failure to send it.
    Wait([this, &reply]() { return !m_sendingCommands.Exists(reply); }, reply, timeout, false);
    // Copied, because the scope guard erases the slot when the throw leaves this method.
    const Exception::YError failure = m_replyWaits[reply];
    if (failure.IsErrorSet())
        throw failure;
}

void YSession::WaitCommandCompleted(boost::function<bool()> predicate, const YCommand::Ptr& command,
                                    const Time::YDuration& timeout)
{
    Wait(predicate, command, timeout, true);
}

// Returns normally only if the predicate holds at the end. A zero timeout means no limit. With
// commandError set, an error on the command also ends the wait and is thrown.
void YSession::Wait(const boost::function<bool()>& predicate, const YCommand::Ptr& command,
                    const Time::YDuration& timeout, bool commandError)
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    const unsigned long long start = NowNs();
    const unsigned long long limit = timeout.AsNanoseconds();
    for (;;)
    {
        // While the command's callback runs, neither completion nor a lost connection ends the
        // loop; the time limit still can.
        if (!command->IsCallbackExecuting())
        {
            if (predicate() || (commandError && command->GetError().GetCcode() != 0))
                break;
            // The handle is asked without the session lock: a thread closing
            // it holds it while the closed signal's slots run.
            lock.Rewind();
            const bool connected = IsConnected();
            lock.FastForward();
            if (!connected)
                break;
        }
        Thread::TerminateCheck();
        unsigned long long slice = s_sliceMs * 1000000ULL;
        if (limit != 0)
        {
            const unsigned long long now = NowNs();
            const unsigned long long elapsed = now > start ? now - start : 0;
            if (elapsed > limit)
                break;
            // The extra millisecond makes the last wake fall past the limit. With 1200 ms the
            // waits are about 500, 500 and 201 ms, after which elapsed exceeds the limit. The
            // subtraction cannot wrap, as larger values have left the loop above.
            slice = std::min(slice, limit - elapsed + 1000000ULL);
        }
        m_replyCondition.Wait(lock, Time::YDuration(Time::PRECISION_NANOSECOND, slice));
    }
    // The caller must not go on while the callback is still using the command, so this wait
    // ignores the time limit and a call can outlast its timeout.
    while (command->IsCallbackExecuting())
    {
        m_replyCondition.Wait(lock, Time::YDuration(Time::PRECISION_MILLISECOND, s_callbackPollMs));
        Thread::TerminateCheck();
    }
    if (commandError)
        command->GetError().ThrowIfSet();
    // Asked once more, because the command may have completed while the lock was released or the
    // callback finished; that counts as success even after the limit.
    if (predicate())
        return;
    const YString method = command->GetOpt<YString>("method", YString());
    // Without a limit, only a lost connection leads here, hence the closed error in that case.
    Exception::YError error;
    if (limit != 0)
        error = SessionDetail::Make(
            s_logType, ZYNERR_SESSION_COMMAND_TIMEOUT, __LINE__, "WaitCommandCompleted",
            "Command " + method + " timed out max wait was " +
                Util::NumberToString<unsigned long long>(timeout.AsMilliseconds(false)) + "ms");
    else
        error = SessionDetail::Make(s_logType, ZYNERR_IO_CLOSED, __LINE__, "WaitCommandCompleted",
                                    "Command " + method + " was aborted early");
    // An unfinished wait is treated as a failure of the whole session, through the same call that
    // handles a failed write.
    FatalError(error);
    throw error;
}

} // namespace IO
} // namespace Zyn
