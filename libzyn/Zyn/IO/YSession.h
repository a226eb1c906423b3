#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/Container/YAssociativeMap.h"
#include "Zyn/Container/YSequenceContainer.h"
#include "Zyn/Container/YSet.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Signal/YConnection.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Thread/YTaskScope.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/ZynFoundation/ISharedFromThis.h"

namespace Zyn
{
namespace IO
{

// One framed command conversation over one I/O handle. Each frame is a
// 13-byte header (version 1, length, JSON length, blob count; big-endian),
// the command's JSON text with its NUL, and the attachments, each after its
// 4-byte size. Incoming requests run as "Session reply handler" tasks that
// call the request handler and send its reply; replies are matched to the
// requests this side sent; a cancel stops the task of its request. Every
// outgoing frame goes through one write queue with one write outstanding;
// small pieces queued while a write is outstanding leave together in the
// next one.
//
// Threads: frames are read and replies applied on the I/O service threads;
// request handlers run on the task manager; sends and blocking requests run
// on the caller's thread. One recursive lock guards the whole session; no
// handle is closed and no signal emitted with it held. Always owned by a
// boost::shared_ptr; a failed read, write, frame or time-out fails the whole
// session (FatalError): its handle closes and its pending requests fail.
class YSession : public Foundation::ISharedFromThis<YSession>
{
public:
#pragma pack(push, 1)
    struct NETSEND_HEADER
    {
        unsigned char version;
        unsigned int length;
    };
    struct SESSION_HEADER
    {
        unsigned int jsonLength;
        unsigned int blobCount;
    };
    struct BINARY_HEADER
    {
        unsigned int size;
    };
#pragma pack(pop)

    typedef Memory::YHeap<unsigned char> Heap;
    typedef boost::shared_ptr<Heap> HeapPtr;
    // Answers one incoming request. Returns the reply to send; an empty
    // pointer means the handler has taken the reply over and sends it later
    // itself with ProcessReplyAsync (so that it never blocks a worker waiting
    // for another request). A YError (or any std::exception, as code 111)
    // becomes an error reply.
    typedef boost::function<YCommand::Ptr(YSession*, const YCommand::Ptr&)> RequestHandler;
    // Called once per reply to an outgoing request, on the I/O thread that
    // read it, with the request (updated from the reply) and its error.
    typedef boost::function<void(YSession*, YCommand::Ptr, const Exception::YError&)> ReplyCallback;
    typedef Signal::YSignal<void(YSession*)> ClosedSignal;

    // One piece of an outgoing frame.
    struct WriteEntry
    {
        WriteEntry(YCommand::Ptr command, HeapPtr data, bool final)
            : m_command(std::move(command))
            , m_final(final)
            , m_data(std::move(data))
        {
        }
        YCommand::Ptr m_command;
        // The piece whose completion ends the command's frame.
        bool m_final;
        HeapPtr m_data;
    };
    typedef boost::shared_ptr<WriteEntry> WriteEntryPtr;

    // The largest payload (frame minus its first 5 bytes, minus 8) accepted.
    static const unsigned long long MAX_PAYLOAD_SIZE = 0x40000000ULL;
    static const unsigned long HEADER_SIZE = 13;

    // An unbound session with a random id from the system's random source.
    // Request tasks run on taskManager, which must outlive the session.
    YSession(RequestHandler requestHandler, Thread::YTaskManager* taskManager);
    // Release(), errors swallowed.
    virtual ~YSession();

    YSession(const YSession&) = delete;
    YSession& operator=(const YSession&) = delete;

    // Binds an open handle and starts reading frames. Raises 58 "Io must be
    // opened to bind to session" and 58 "The session is already allocated".
    virtual void Allocate(boost::shared_ptr<YIo> io);
    // Fails every outgoing request that waits (105, also one whose reply
    // callback runs now: it takes the error when the callback is over),
    // closes the handle, emits m_closedSignal unless it was emitted already,
    // cancels the request tasks and waits for them (not for the caller's own
    // task), and empties the session; it can never be bound again. Raises 95
    // after that when the session was never bound.
    virtual void Release();
    // True while a handle is bound and open.
    virtual bool IsConnected() const;

    // Gives the request the next command id and the session id and sends
    // it; the callback gets each reply. The send's failure is raised.
    virtual void ProcessRequestAsync(YCommand::Ptr request, ReplyCallback callback);
    // As above, then waits for the final reply (zero timeout: no limit) and
    // returns the request with the reply's result, error, session id and
    // flags. Raises the reply's error, the session's failure, 144 on
    // time-out (failing the session), 105 when the session closes or is
    // released, 68 when the caller is cancelled.
    virtual YCommand::Ptr ProcessRequest(YCommand::Ptr request, const Time::YDuration& timeout,
                                         ReplyCallback callback);
    // Stamps the session id and queues the reply; 68 when the calling task
    // was cancelled (nothing is sent).
    virtual void ProcessReplyAsync(YCommand::Ptr reply);
    // As above, then waits until the reply's last piece was written. Raises
    // the session's failure (or 105) when it fails or is released first.
    virtual void ProcessReply(YCommand::Ptr reply, const Time::YDuration& timeout);

    // The session id (lock held); trailing NULs are dropped.
    virtual void SetSessionId(const YString& id);
    virtual YString GetSessionId() const;
    // The next generated command id; lock-free.
    virtual void SetNextCommandId(unsigned int next);
    virtual YString GenerateCommandId();

    // Frames whose JSON text (with its NUL) is longer fail the session with
    // 142 "Packet size too large " before the text is read. Default: the
    // frame limit.
    void SetJsonLimit(unsigned long long limit);
    unsigned long long GetJsonLimit() const;
    // Frames whose JSON text (with its NUL) is longer, within the limits
    // above, are read to their end without being kept, their text only
    // scanned for its top-level "command_type", "command_id" and "method",
    // and a request among them is answered with 58 (anything else fails the
    // session with 142). Default: no refusal.
    void SetJsonRefusalLimit(unsigned long long limit);
    unsigned long long GetJsonRefusalLimit() const;
    // Frames with more attachments fail the session with 142 "Too many
    // attachments " from their header, before any buffer exists. Default:
    // DEFAULT_ATTACHMENT_LIMIT.
    void SetAttachmentLimit(unsigned long long limit);
    unsigned long long GetAttachmentLimit() const;
    // Frames whose payload (text and attachments with their sizes) is larger
    // fail the session with 142 "Packet size too large " from their header.
    // Default: the frame limit.
    void SetPayloadLimit(unsigned long long limit);
    unsigned long long GetPayloadLimit() const;
    // Bytes queued for sending beyond which the session reads no further
    // frame from its peer until the queue has drained below it (default
    // DEFAULT_SEND_QUEUE_LIMIT). Reading also waits while
    // MAX_REQUESTS_IN_FLIGHT request tasks of the peer are unfinished.
    void SetSendQueueLimit(unsigned long long limit);
    unsigned long long GetSendQueueLimit() const;
    // Bytes queued for sending now.
    unsigned long long GetQueuedBytes() const;
    // A piece of a frame that is not written within this long (plus one
    // second per MiB of the piece) fails the session with the transport's
    // time-out (103). Default: DEFAULT_WRITE_TIMEOUT_SECONDS; zero: none.
    void SetWriteTimeout(const Time::YDuration& timeout);
    Time::YDuration GetWriteTimeout() const;

    // A request counts as unfinished from the frame that brought it until
    // its final reply is queued, the peer cancels it or the session ends,
    // whether it runs as a task, inline, or is queued or answered later by
    // the handler. Reading waits while MAX_REQUESTS_IN_FLIGHT requests are
    // unfinished or their frames' bytes (text and attachments) reach the
    // work limit (default DEFAULT_WORK_BYTE_LIMIT), and goes on once they
    // drain: what a peer makes the session hold stays bounded however its
    // requests are handled.
    void SetWorkByteLimit(unsigned long long limit);
    unsigned long long GetWorkByteLimit() const;
    unsigned int GetUnfinishedRequestCount() const;
    unsigned long long GetUnfinishedBytes() const;
    // The longest a frame may take from its first byte to its last; past it
    // the session fails with the transport's time-out (103). Default:
    // DEFAULT_FRAME_TIMEOUT_SECONDS. Applies to frames begun from then on.
    void SetFrameTimeout(const Time::YDuration& timeout);
    Time::YDuration GetFrameTimeout() const;

    // With inline requests the request handler runs on the I/O thread that
    // read the request, without the hand-off to the task manager: for short
    // handlers that never block. Such a request cannot be cancelled, and the
    // session reads its next frame when the handler has returned. Default:
    // off.
    void SetInlineRequests(bool inlineRequests);
    bool GetInlineRequests() const;

    static const unsigned long long DEFAULT_ATTACHMENT_LIMIT = 65536;
    static const unsigned long long DEFAULT_SEND_QUEUE_LIMIT = 64ULL << 20;
    static const unsigned long long DEFAULT_WRITE_TIMEOUT_SECONDS = 60;
    static const unsigned int MAX_REQUESTS_IN_FLIGHT = 32;
    static const unsigned long long DEFAULT_WORK_BYTE_LIMIT = 32ULL << 20;
    static const unsigned long long DEFAULT_FRAME_TIMEOUT_SECONDS = 60ULL * 60ULL;

    // Takes the handle; 58 when one is bound already.
    void BindToIo(boost::shared_ptr<YIo> io);
    // The bound handle (kept after Release); 95 when never bound.
    boost::shared_ptr<YIo> GetIo() const;

    // Fails the session: closes the handle, wakes waiters, fails the pending
    // requests with error (their callbacks are dropped), frees the send
    // queue and cancels the request tasks not yet finished. Sends after it
    // raise 105. Never raises.
    virtual void FatalError(const Exception::YError& error);

    // Frames the command and queues its pieces; starts writing when nothing
    // is outstanding. Raises 142 when the frame exceeds the receiver's limit;
    // a refused start of the write (closed, never bound) is raised too.
    virtual void SendCommand(YCommand::Ptr command);

    // Converts the 13 header bytes to host order in place and checks them:
    // 142 for a version other than 1, a payload above the limit, or a JSON
    // length above the payload; 58 for a buffer under 13 bytes.
    virtual std::pair<NETSEND_HEADER, SESSION_HEADER> ParseAndValidateHeader(Heap& header);
    // The command object of a payload with its blobs as attachments. 164 for
    // a missing NUL, a blob past the end or bad JSON; 58 for a JSON length of
    // 0, a missing blob size or JSON that is not an object.
    virtual JSON::YObject ParsePacket(Heap& payload, const SESSION_HEADER& sessionHeader);

    // Emitted with the session when its bound handle closes or the session
    // is released, once; never by the destructor.
    ClosedSignal m_closedSignal;

protected:
    // A write carries the first pieces entries of the queue (the small
    // pieces queued behind the first are written with it, in one buffer).
    static void WriteCompletionBootstrap(boost::weak_ptr<YSession> session, YCommand::Ptr command,
                                         Heap& buffer, unsigned long bytes, unsigned int pieces,
                                         const Exception::YError& error);
    virtual void WriteCompletionHandler(YCommand::Ptr command, Heap& buffer, unsigned long bytes,
                                        unsigned int pieces, const Exception::YError& error);
    // Waits (session lock given up while asleep) until predicate holds, the
    // command carries an error or the session is disconnected; then raises
    // as ProcessRequest describes.
    virtual void WaitCommandCompleted(boost::function<bool()> predicate,
                                      const YCommand::Ptr& command, const Time::YDuration& timeout);
    virtual void ProcessNextWriteEntry();
    // Called for every cancel the peer sends, after the request task it
    // names, if one still runs, was cancelled: a handler that took a request
    // over to answer it later drops it here (a cancel that no task holds is
    // otherwise ignored). On the I/O thread that read the cancel, session
    // lock not held; what it raises fails the session. Default: nothing.
    virtual void HandleCancelHook(const YCommand::Ptr& cancel);

private:
    struct PayloadRead;
    typedef std::map<YString, std::pair<YCommand::Ptr, ReplyCallback>> PendingMap;
    typedef std::unordered_map<YString, boost::shared_ptr<Thread::YTask>, std::hash<std::string>>
        TaskMap;

    // Makes the read buffer and starts the first read.
    void StartReading();
    // Starts a read of what has arrived into the free end of the read
    // buffer, the unread bytes moved to its front first. Only the rest of a
    // frame whose header has come has a deadline.
    void ReadMore();
    static void ReadBootstrap(const boost::weak_ptr<YSession>& session, unsigned long bytes,
                              const Exception::YError& error);
    // Handles every whole frame in the read buffer, then reads more, hands a
    // frame larger than the buffer to the part reads, or pauses reading
    // while the send queue or the request tasks are over their limits. What
    // fails fails the session. Lock not held.
    void ProcessBuffered();
    // The header's fields from its 13 bytes, checked as
    // ParseAndValidateHeader does and against the session's limits.
    std::pair<NETSEND_HEADER, SESSION_HEADER> CheckHeader(const unsigned char* bytes);
    static void ValidateHeader(const std::pair<NETSEND_HEADER, SESSION_HEADER>& headers);
    // Reads the payload of a frame larger than the read buffer straight into
    // the buffer it is handled from, starting with the count bytes of it that
    // were buffered; exact reads, the buffer growing as the bytes come.
    void StartPayloadRead(const SESSION_HEADER& header, unsigned long long size,
                          const unsigned char* buffered, unsigned long count);
    void ReadPayloadPart(const boost::shared_ptr<PayloadRead>& read);
    static void ReadPayloadPartBootstrap(boost::weak_ptr<YSession> session,
                                         boost::shared_ptr<PayloadRead> read, unsigned long bytes,
                                         const Exception::YError& error);
    // ParsePacket on size bytes at payload (blob sizes read, not converted).
    JSON::YObject ParsePayload(unsigned char* payload, unsigned long long size,
                               const SESSION_HEADER& sessionHeader);
    struct TextScan;
    // Answers a frame whose JSON text was over the refusal limit from what
    // its scan found; 142 when that names no request.
    void RefuseFrame(const TextScan& scan);
    // Parses one frame's payload and dispatches its command.
    void HandleFrame(const SESSION_HEADER& header, unsigned char* payload, unsigned long long size);
    // The request of a frame of size bytes is unfinished; the final reply
    // to id (or its cancel) finishes it. Lock held.
    void AddUnfinished(const YString& id, unsigned long long size);
    void FinishUnfinished(const YString& id);
    // Lets a paused reader go on, on an I/O thread, once the limits allow.
    // Lock held.
    void ResumeReading();
    bool ReadingBlocked() const;
    // Release's work; announce emits the closed signal.
    void ReleaseSession(bool announce);
    // Emits m_closedSignal unless it was emitted already.
    void EmitClosed();
    void HandleRequest(const YCommand::Ptr& request, unsigned long long size);
    void HandleCancel(const YCommand::Ptr& cancel);
    void HandleReply(const YCommand::Ptr& reply);
    static void RunRequestBootstrap(const boost::weak_ptr<YSession>& session,
                                    const YCommand::Ptr& request);
    // queued: run as a request task (not inline on an I/O thread).
    void RunRequest(const YCommand::Ptr& request, bool queued);
    void Wait(const boost::function<bool()>& predicate, const YCommand::Ptr& command,
              const Time::YDuration& timeout, bool commandError);
    bool IsOpen(const boost::shared_ptr<YIo>& io) const;
    // Applies an error that FatalError could not set while the request's
    // callback ran. Lock held.
    void ApplyLateError(const YCommand::Ptr& request);
    // Records error for every awaited reply still being sent, and empties
    // the set of commands being sent. Lock held.
    void FailSends(const Exception::YError& error);

    Thread::YMutex m_mutex;
    boost::shared_ptr<YIo> m_io;
    YString m_sessionId;
    Container::YAssociativeMap<YString, std::pair<YCommand::Ptr, ReplyCallback>, PendingMap>
        m_pendingRequests;
    Thread::YCondition m_replyCondition;
    Container::YAssociativeMap<YString, boost::shared_ptr<Thread::YTask>, TaskMap> m_requestTasks;
    Container::YSet<YCommand::Ptr> m_sendingCommands;
    Container::YSequenceContainer<WriteEntryPtr, std::list<WriteEntryPtr>> m_writeQueue;
    RequestHandler m_requestHandler;
    std::atomic<unsigned int> m_nextCommandId;
    boost::shared_ptr<Signal::YConnection> m_ioClosedConnection;
    Thread::YTaskManager* m_taskManager;
    std::atomic<unsigned long long> m_jsonLimit;
    std::atomic<unsigned long long> m_jsonRefusalLimit;
    std::atomic<unsigned long long> m_attachmentLimit;
    std::atomic<unsigned long long> m_payloadLimit;
    std::atomic<unsigned long long> m_sendQueueLimit;
    std::atomic<unsigned long long> m_writeTimeoutNs;
    // Bytes of the pieces in m_writeQueue. Lock held.
    unsigned long long m_queuedBytes;
    std::atomic<unsigned long long> m_workByteLimit;
    std::atomic<unsigned long long> m_frameTimeoutMs;
    // The unfinished requests of the peer by command id, with their frames'
    // sizes, and the sum of those sizes. Lock held.
    std::multimap<YString, unsigned long long> m_unfinished;
    unsigned long long m_unfinishedBytes;
    // The reader's own (one read or frame loop at a time, no lock): the
    // buffer, its unread bytes [m_readStart, m_readEnd), and the deadline of
    // the frame begun there (0: none).
    HeapPtr m_readBuffer;
    unsigned long m_readStart;
    unsigned long m_readEnd;
    unsigned long long m_frameDeadlineMs;
    // Bytes of a refused frame still to be dropped, and the scan of its
    // text.
    unsigned long long m_discardBytes;
    boost::shared_ptr<TextScan> m_refusal;
    // Set while no read is outstanding because of the limits.
    bool m_readPaused;
    // Set by FatalError: nothing is sent or run any more.
    bool m_failed;
    std::atomic<bool> m_closedEmitted;
    std::atomic<bool> m_inlineRequests;
    // Set by Release: no request task is started any more.
    bool m_released;
    // Errors of requests that failed while their reply callback ran.
    std::vector<std::pair<YCommand::Ptr, Exception::YError>> m_lateErrors;
    // Replies a ProcessReply waits for, with the failure that ended their
    // sending (empty while they are being sent or once written).
    std::map<YCommand::Ptr, Exception::YError> m_replyWaits;
    Thread::YTaskScope m_taskScope;
};

} // namespace IO

namespace Log
{
// "-" and the session id, or nothing when the id is empty.
template <>
YString GetLogPostfix<IO::YSession>(const IO::YSession& session);
} // namespace Log
} // namespace Zyn
