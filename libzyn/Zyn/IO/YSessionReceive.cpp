// The session's read loop: reads into the session's buffer, the frames
// parsed from it (a larger one's payload read in growing parts), and the
// dispatch of requests, cancels and replies.

#include "Zyn/IO/YSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/SessionSupport.h"
#include "Zyn/IO/YService.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace IO
{
namespace
{
using SessionDetail::s_logType;

// The session's read buffer: every frame up to this size is read into it,
// as many at a time as have arrived, and parsed where it lies.
const unsigned long s_readBufferSize = 64UL * 1024UL;
// What the buffer of a larger frame's payload first holds: a payload up to
// this size (a data piece with its text) is read in one exact read into a
// buffer of its own size; a larger one grows, doubling what has arrived, so a
// header announcing a huge frame costs memory only as the bytes come.
const unsigned long long s_firstPart = 2ULL * 1024ULL * 1024ULL;

// Milliseconds on the steady clock, so a change of the system's time moves no frame deadline. In
// m_frameDeadlineMs the value 0 stands for no deadline.
unsigned long long NowMs()
{
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
}

// For handlers whose weak pointer no longer locks: there is no session left to give a log prefix
// or to fail, so the text is logged alone.
void CriticalGone(const char* text)
{
    ZYN_LOG_TYPE(510, text);
}
} // namespace

// A frame larger than the read buffer, its payload read into one buffer
// that grows as it comes.
struct YSession::PayloadRead
{
    SESSION_HEADER session;
    unsigned long long size;
    // Bytes filled from the front of data; the next read goes in at this offset.
    unsigned long long received;
    // One point in time for the whole payload, taken over from m_frameDeadlineMs. The parts share
    // it, so splitting the payload into more reads gains the peer no time.
    unsigned long long deadlineMs;
    HeapPtr data;
};

// The top-level text members a refused frame is answered from, picked out of
// its JSON text as it streams past: strings are followed for their ends and
// nesting is counted, nothing else is kept.
struct YSession::TextScan
{
    explicit TextScan(unsigned long long length)
        : left(length)
        , jsonLength(length)
    {
    }

    // Takes the next piece of the payload, of which just the first jsonLength bytes are text; the
    // blobs behind it are skipped. With a text of 100 bytes, pieces of 60 and 70 scan 60 and then
    // 40. The state lives in the members, so a string or an escape may be split between two
    // pieces.
    void Feed(const unsigned char* bytes, unsigned long long size)
    {
        const unsigned long long count = std::min(size, left);
        left -= count;
        for (unsigned long long i = 0; i < count; ++i)
            Step(static_cast<char>(bytes[i]));
    }

    // In {"a":{"command_id":"x"},"command_id":"7"} the inner id is met at depth 2 and passed over.
    // The comma at depth 1 then clears the key "a", and the second id is stored as 7. Braces,
    // colons and commas inside a string take the first branch and so do not disturb the nesting.
    void Step(char c)
    {
        if (inString)
        {
            if (escape)
                escape = false;
            else if (c == '\\')
            {
                // The next character belongs to the escape, so an escaped quote does not end the
                // string. Nothing is decoded: a value with an escape is dropped through plain, and
                // a key with one keeps its backslash and matches none of the names.
                escape = true;
                plain = false;
            }
            else if (c == '"')
            {
                inString = false;
                EndString();
                return;
            }
            // Capturing stops at 129 characters, one past kLongest. That one extra tells EndString
            // that the string was too long, while a value of exactly 128 is still taken, and a
            // huge string costs no memory.
            if (depth == 1 && captured.size() <= kLongest)
                captured.push_back(c);
            return;
        }
        switch (c)
        {
        case '"':
            inString = true;
            plain = true;
            captured.clear();
            break;
        case '{':
        case '[':
            ++depth;
            break;
        case '}':
        case ']':
            --depth;
            break;
        case ':':
            if (depth == 1)
                afterColon = true;
            break;
        case ',':
            if (depth == 1)
            {
                afterColon = false;
                key.clear();
            }
            break;
        default:
            break;
        }
    }

    // Called at a closing quote. Before the colon the string is a key, after it a value for that
    // key; strings at other depths than 1 are ignored. If a member is repeated, the last usable
    // value wins.
    void EndString()
    {
        if (depth != 1)
            return;
        if (!afterColon)
        {
            key = captured;
            return;
        }
        if (!plain || captured.size() > kLongest)
            return;
        if (key == "command_type")
            type = captured;
        else if (key == "command_id")
            id = captured;
        else if (key == "method")
            method = captured;
    }

    static const std::string::size_type kLongest = 128;
    unsigned long long left;
    unsigned long long jsonLength;
    // It is 1 directly inside the outermost object, the one place where keys and values are picked
    // up.
    long long depth = 0;
    bool inString = false;
    bool escape = false;
    bool plain = true;
    bool afterColon = false;
    std::string captured;
    std::string key;
    std::string type;
    std::string id;
    std::string method;
};

// Puts the read state back to an empty buffer with no frame begun, which has to come before
// ReadMore, since that works from these members. With the deadline at 0 the first read has no
// timeout.
void YSession::StartReading()
{
    m_readBuffer = boost::make_shared<Heap>(s_readBufferSize);
    m_readStart = 0;
    m_readEnd = 0;
    m_frameDeadlineMs = 0;
    m_discardBytes = 0;
    m_refusal.reset();
    ReadMore();
}

// Issues the next read behind the bytes already buffered. It moves the buffer's contents, so no
// pointer into a frame may still be in use; ProcessBuffered gets here after HandleFrame has
// returned for the frames before.
void YSession::ReadMore()
{
    // The unread bytes (part of one frame) move to the front.
    if (m_readStart != 0)
    {
        // With m_readStart at 65000 and m_readEnd at 65536, the last 536 bytes go to the front and
        // 65000 bytes are free for the read. The two ranges can overlap, hence memmove.
        const unsigned long buffered = m_readEnd - m_readStart;
        if (buffered != 0)
        {
            unsigned char* base = m_readBuffer->RawOffset<unsigned char>(0, m_readEnd);
            std::memmove(base, base + m_readStart, buffered);
        }
        m_readStart = 0;
        m_readEnd = buffered;
    }
    // Only the rest of a frame begun is awaited with a deadline; the next
    // frame may take as long as the peer likes.
    Time::YDuration timeout = Time::YDuration::Zero();
    if (m_frameDeadlineMs != 0)
    {
        // A deadline already past gives 1 ms and not 0, because a zero duration is what a read
        // without a deadline passes.
        const unsigned long long now = NowMs();
        timeout = Time::YDuration(Time::PRECISION_MILLISECOND,
                                  m_frameDeadlineMs > now ? m_frameDeadlineMs - now : 1);
    }
    const boost::weak_ptr<YSession> weak(GetThisPtr());
    // There is room for at least one byte: ProcessBuffered comes here when the buffer is used up
    // or holds part of a frame that fits into it whole. The handler holds the session weakly, so a
    // waiting read does not keep it alive.
    GetIo()->ReadSomeAsync(
        m_readBuffer, m_readEnd, static_cast<unsigned long>(m_readBuffer->Size() - m_readEnd),
        [weak](boost::shared_ptr<YIo>, Heap&, unsigned long bytes, const Exception::YError& error) {
            ReadBootstrap(weak, bytes, error);
        },
        timeout);
}

// Completion of ReadMore. An error ends the session through FatalError and no further read is
// issued; otherwise the loop goes on with ProcessBuffered.
void YSession::ReadBootstrap(const boost::weak_ptr<YSession>& session, unsigned long bytes,
                             const Exception::YError& error)
{
    const boost::shared_ptr<YSession> self = session.lock();
    if (!self)
    {
        CriticalGone("Session went away before its read handler could execute");
        return;
    }
    if (error.GetCcode() != 0)
    {
        ZYN_LOG(s_logType, Log::GetLogPrefix(*self), "Session failed to read " << error);
        self->FatalError(error);
        return;
    }
    ZYN_LOG(s_logType, Log::GetLogPrefix(*self), "Session read " << DisplaySize << bytes);
    // The bytes were read in at the old m_readEnd, so moving it makes them visible to the parser.
    self->m_readEnd += bytes;
    self->ProcessBuffered();
}

// Works through the buffer, one frame or one piece of a dropped frame per pass, until more bytes
// are needed, a limit pauses it or a large payload takes over. ReadBootstrap,
// ReadPayloadPartBootstrap and ResumeReading enter it one after the other: the read positions have
// no lock and must not be used by two threads at once. A YError from a frame ends in FatalError.
void YSession::ProcessBuffered()
{
    try
    {
        for (;;)
        {
            {
                Thread::YMutex::YLock lock = m_mutex.Lock();
                if (m_released || m_failed)
                    return;
                // The limits are tested and m_readPaused is set under one lock. A request
                // finishing in between therefore cannot miss the pause and leave reading stopped.
                // No read is issued while paused; the buffered bytes stay where they are for
                // ResumeReading.
                if (ReadingBlocked())
                {
                    ZYN_LOG(s_logType, Log::GetLogPrefix(*this), "Reading paused by the limits");
                    m_readPaused = true;
                    return;
                }
            }
            const unsigned long buffered = m_readEnd - m_readStart;
            // With 50000 bytes buffered of a 200000 byte payload, 50000 are dropped, 150000 remain
            // and the loop leaves for ReadMore. When more is buffered than is left to drop, the
            // minimum keeps the next frame's bytes. The deadline stays set until the last byte is
            // gone.
            if (m_discardBytes != 0)
            {
                // A refused frame goes as it comes, its text scanned.
                const unsigned long drop = static_cast<unsigned long>(
                    std::min<unsigned long long>(buffered, m_discardBytes));
                if (m_refusal && drop != 0)
                    m_refusal->Feed(m_readBuffer->RawOffset<unsigned char>(m_readStart, drop),
                                    drop);
                m_readStart += drop;
                m_discardBytes -= drop;
                if (m_discardBytes != 0)
                    break;
                m_frameDeadlineMs = 0;
                // The scan is taken out of the member before RefuseFrame, which may throw, so it
                // cannot be mistaken for the next frame's.
                boost::shared_ptr<TextScan> scan;
                scan.swap(m_refusal);
                if (scan)
                    RefuseFrame(*scan);
                continue;
            }
            if (buffered < HEADER_SIZE)
            {
                // A frame begun has its deadline from its first byte, so a
                // peer cannot hold the session with a part of a header.
                if (buffered != 0 && m_frameDeadlineMs == 0)
                    m_frameDeadlineMs = NowMs() + m_frameTimeoutMs.load();
                break;
            }
            unsigned char* frame = m_readBuffer->RawOffset<unsigned char>(m_readStart, buffered);
            // The limits are checked from the header: nothing is allocated
            // for a frame that exceeds them.
            const std::pair<NETSEND_HEADER, SESSION_HEADER> headers = CheckHeader(frame);
            const unsigned long long payload =
                static_cast<unsigned long long>(headers.first.length) - 8ULL;
            // Copied out of the packed header before it is passed on.
            const unsigned long long jsonLength = headers.second.jsonLength;
            // A text past the limit in CheckHeader has thrown by now and costs the session; one
            // past this limit costs just the request, when it can be answered.
            if (jsonLength > m_jsonRefusalLimit.load())
            {
                // Nothing of the frame is kept: it is dropped as it comes,
                // its text scanned for the command id to answer.
                m_refusal = boost::make_shared<TextScan>(jsonLength);
                m_readStart += static_cast<unsigned long>(HEADER_SIZE);
                // This is not 0: the text is longer than the limit, so it has at least one byte,
                // and the header check holds it to the payload's size. The next pass is thus sure
                // to enter the discard branch, which ends in RefuseFrame.
                m_discardBytes = payload;
                if (m_frameDeadlineMs == 0)
                    m_frameDeadlineMs = NowMs() + m_frameTimeoutMs.load();
                continue;
            }
            if (buffered - HEADER_SIZE >= payload)
            {
                // A whole frame: parsed where it lies, without a read of its
                // own.
                m_readStart += static_cast<unsigned long>(HEADER_SIZE + payload);
                m_frameDeadlineMs = 0;
                HandleFrame(headers.second, frame + HEADER_SIZE, payload);
                continue;
            }
            if (m_frameDeadlineMs == 0)
                m_frameDeadlineMs = NowMs() + m_frameTimeoutMs.load();
            // The frame cannot fit, so its payload gets a buffer of its own. Returning without
            // ReadMore matters: the payload read calls ProcessBuffered when it is done, and a
            // second read now would take bytes out of the same stream.
            if (HEADER_SIZE + payload > m_readBuffer->Size())
            {
                StartPayloadRead(headers.second, payload, frame + HEADER_SIZE,
                                 buffered - HEADER_SIZE);
                return;
            }
            break;
        }
        ReadMore();
    }
    catch (const Exception::YError& e)
    {
        ZYN_LOG(s_logType, Log::GetLogPrefix(*this), "Session failed to read a frame " << e);
        FatalError(e);
    }
}

// Reads the version at byte 0 and big-endian numbers at offsets 1, 5 and 9, leaving the input
// unchanged. The length also counts the two fields after it, 8 bytes together, so a length of 108
// means a payload of 100.
std::pair<YSession::NETSEND_HEADER, YSession::SESSION_HEADER>
YSession::CheckHeader(const unsigned char* bytes)
{
    std::pair<NETSEND_HEADER, SESSION_HEADER> headers;
    headers.first.version = bytes[0];
    headers.first.length = SessionDetail::ReadBigEndian(bytes + 1);
    headers.second.jsonLength = SessionDetail::ReadBigEndian(bytes + 5);
    headers.second.blobCount = SessionDetail::ReadBigEndian(bytes + 9);
    ValidateHeader(headers);
    // ValidateHeader has run first, so a length below 8 has already thrown and the subtraction
    // below cannot wrap. These checks add the adjustable limits to its fixed ones.
    if (headers.second.jsonLength > GetJsonLimit())
        throw SessionDetail::Make(s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__, "CheckHeader",
                                  "Packet size too large " + Util::NumberToString<unsigned int>(
                                                                 headers.second.jsonLength));
    const unsigned long long payloadSize =
        static_cast<unsigned long long>(headers.first.length) - 8ULL;
    if (payloadSize > GetPayloadLimit())
        throw SessionDetail::Make(s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__, "CheckHeader",
                                  "Packet size too large " +
                                      Util::NumberToString<unsigned long long>(payloadSize));
    if (headers.second.blobCount > GetAttachmentLimit())
        throw SessionDetail::Make(s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__, "CheckHeader",
                                  "Too many attachments " +
                                      Util::NumberToString<unsigned int>(headers.second.blobCount));
    return headers;
}

// Called when the whole payload has been dropped, so the stream stands at the next frame and the
// session can go on after the reply. A frame that is not a request, or whose id the scan could not
// keep, has nobody to answer; the throw then reaches FatalError through ProcessBuffered.
void YSession::RefuseFrame(const TextScan& scan)
{
    const YString why = "JSON text of " +
                        Util::NumberToString<unsigned long long>(scan.jsonLength) +
                        " bytes is over the limit of " +
                        Util::NumberToString<unsigned long long>(m_jsonRefusalLimit.load());
    if (scan.type != "request" || scan.id.empty())
        throw SessionDetail::Make(s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__, "RefuseFrame",
                                  "Packet size too large: " + why);
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Refusing request " << SessionDetail::Printable(scan.method) << ": " << why);
    // The reply is made from a request, as in RunRequest, so one is built with just the method and
    // the id. The method is empty when it was absent, held an escape or was over 128 characters.
    const YCommand::Ptr request =
        YCommand::CreateRequest(scan.method.empty() ? YString("unknown") : YString(scan.method));
    request->SetCommandId(scan.id);
    const YCommand::Ptr reply = YCommand::CreateReply(request, true);
    reply->SetError(
        SessionDetail::Make(s_logType, ZYNERR_INVALID_PARAM, __LINE__, "RefuseFrame", why));
    ProcessReplyAsync(reply);
}

// Takes over a frame too large for the read buffer. count is the part of the payload already
// buffered and is less than size, since a whole frame would have been handled in place.
void YSession::StartPayloadRead(const SESSION_HEADER& header, unsigned long long size,
                                const unsigned char* buffered, unsigned long count)
{
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this), "Read packet of size " << DisplaySize << size);
    boost::shared_ptr<PayloadRead> read = boost::make_shared<PayloadRead>();
    read->session = header;
    read->size = size;
    read->received = count;
    // Copied before m_frameDeadlineMs is cleared below; the time already spent on the header and
    // the buffered start still counts.
    read->deadlineMs = m_frameDeadlineMs;
    // Every byte of the buffer is written before it is read: the buffered
    // start here, the rest by exact reads.
    read->data = boost::make_shared<Heap>();
    read->data->ResizeForOverwrite(
        std::min(size, std::max<unsigned long long>(s_firstPart, count)));
    if (count != 0)
        read->data->Copy(0, buffered, count);
    // The buffer is empty again: the frame's remaining bytes are read
    // exactly, so none of the next frame's is taken with them.
    m_readStart = 0;
    m_readEnd = 0;
    m_frameDeadlineMs = 0;
    ReadPayloadPart(read);
}

// Reads the next part and is called again by the handler until size is reached. A payload of 5 MiB
// gets a buffer of 2 MiB, then 4, then 5, as the doubling is cut at the payload's size. The resize
// has to keep the bytes that have arrived.
void YSession::ReadPayloadPart(const boost::shared_ptr<PayloadRead>& read)
{
    // Grows to twice what has arrived (at most the payload) once full.
    if (read->received == read->data->Size())
        read->data->ResizeForOverwrite(std::min(read->size, 2 * read->received));
    // Not 0: received is below size here, and a full buffer has just grown.
    const unsigned long long part = read->data->Size() - read->received;
    const unsigned long long now = NowMs();
    const unsigned long long left = read->deadlineMs > now ? read->deadlineMs - now : 1;
    const boost::weak_ptr<YSession> weak(GetThisPtr());
    // The handler owns the PayloadRead, so the buffer lives as long as the read does. The session
    // is held weakly and may go before it completes.
    GetIo()->ReadIntoAsync(
        read->data, static_cast<unsigned long>(read->received), static_cast<unsigned long>(part),
        [weak, read](boost::shared_ptr<YIo>, Heap&, unsigned long bytes,
                     const Exception::YError& error) {
            ReadPayloadPartBootstrap(weak, read, bytes, error);
        },
        Time::YDuration(Time::PRECISION_MILLISECOND, left));
}

// Completion of one part: asks for the next, or hands the finished payload to HandleFrame and
// returns to the buffered loop. A failed read and a frame that cannot be handled both end in
// FatalError, after which nothing more is read.
void YSession::ReadPayloadPartBootstrap(boost::weak_ptr<YSession> session,
                                        boost::shared_ptr<PayloadRead> read, unsigned long bytes,
                                        const Exception::YError& error)
{
    const boost::shared_ptr<YSession> self = session.lock();
    if (!self)
    {
        CriticalGone("Session went away before payload read handler could execute");
        return;
    }
    try
    {
        error.ThrowIfSet();
        read->received += bytes;
        if (read->received < read->size)
        {
            self->ReadPayloadPart(read);
            return;
        }
        // Only the buffer of the frame in hand is kept by the read.
        const HeapPtr whole = std::move(read->data);
        // The two sizes agree when each read has filled its part. They are compared because
        // HandleFrame is given the buffer's size as the payload's length.
        if (read->received != read->size || whole->Size() != read->size)
            throw SessionDetail::Make(s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__,
                                      "ReadPayloadPartBootstrap",
                                      "Payload size does not match header size " +
                                          Util::NumberToString<unsigned long long>(read->size));
        ZYN_LOG(s_logType, Log::GetLogPrefix(*self),
                "Read payload of size " << DisplaySize << whole->Size());
        self->HandleFrame(read->session, whole->RawOffset<unsigned char>(0, whole->Size()),
                          whole->Size());
    }
    catch (const Exception::YError& e)
    {
        ZYN_LOG(s_logType, Log::GetLogPrefix(*self), "Session failed to read payload " << e);
        self->FatalError(e);
        return;
    }
    // Outside the try block, since ProcessBuffered deals with its own errors. The local hold on
    // the payload's buffer has ended by here, before the next frame is looked at.
    self->ProcessBuffered();
}

// Parses one complete payload and passes it on by command type. The payload may lie in the read
// buffer and is valid just for this call; ParsePayload copies the blobs out of it. Errors go up to
// the two callers, which both end the session on them. A request also takes its size along, to be
// counted against the work limit.
void YSession::HandleFrame(const SESSION_HEADER& header, unsigned char* payload,
                           unsigned long long size)
{
    const YCommand::Ptr command = YCommand::Create(ParsePayload(payload, size, header));
    const YString type = command->GetCommandType();
    if (type == "reply")
        HandleReply(command);
    else if (type == "request")
        HandleRequest(command, size);
    else if (type == "cancel")
        HandleCancel(command);
    else
        throw SessionDetail::Make(s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__, "HandleFrame",
                                  "Unrecognized cloud command type " + type);
}

// Converts the numbers inside the given buffer, unlike CheckHeader. It must therefore run once per
// header: a second run would read the converted fields as big-endian again. The session fields
// start at offset 5, behind the version byte and the length.
std::pair<YSession::NETSEND_HEADER, YSession::SESSION_HEADER>
YSession::ParseAndValidateHeader(Heap& header)
{
    NETSEND_HEADER* netsend = header.RawOffset<NETSEND_HEADER>(0, 0);
    SESSION_HEADER* session = header.RawOffset<SESSION_HEADER>(5, 0);
    unsigned char* bytes = header.RawOffset<unsigned char>(0, HEADER_SIZE);
    netsend->length = SessionDetail::ReadBigEndian(bytes + 1);
    session->jsonLength = SessionDetail::ReadBigEndian(bytes + 5);
    session->blobCount = SessionDetail::ReadBigEndian(bytes + 9);
    const std::pair<NETSEND_HEADER, SESSION_HEADER> headers(*netsend, *session);
    ValidateHeader(headers);
    return headers;
}

// The payload bound comes first, so the text is compared with a size that has not wrapped: a
// length of 5 gives 18446744073709551613 and is refused there. A text length of 0 passes here and
// is refused in ParsePayload.
void YSession::ValidateHeader(const std::pair<NETSEND_HEADER, SESSION_HEADER>& headers)
{
    if (headers.first.version != 1)
        throw SessionDetail::Make(
            s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__, "ParseAndValidateHeader",
            "Invalid version " + YString(std::string(1, static_cast<char>(headers.first.version))));
    // Below 8 this wraps to a huge size, which the limit refuses.
    const unsigned long long payload = static_cast<unsigned long long>(headers.first.length) - 8ULL;
    if (payload > MAX_PAYLOAD_SIZE)
        throw SessionDetail::Make(
            s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__, "ParseAndValidateHeader",
            "Packet size too large " + Util::NumberToString<unsigned long long>(payload));
    if (headers.second.jsonLength > payload)
        throw SessionDetail::Make(s_logType, ZYNERR_SESSION_INVALID_PACKET, __LINE__,
                                  "ParseAndValidateHeader",
                                  "JSON length was larger than the total length of the packet" +
                                      Util::NumberToString<unsigned long long>(payload));
}

JSON::YObject YSession::ParsePacket(Heap& payload, const SESSION_HEADER& sessionHeader)
{
    // An empty payload is passed as null, which is never read: ParsePayload throws for a text
    // length of 0 and for one above the size.
    const unsigned long long size = payload.Size();
    return ParsePayload(size != 0 ? payload.RawOffset<unsigned char>(0, size) : nullptr, size,
                        sessionHeader);
}

// The payload is the JSON text with its terminator, jsonLength bytes in all, followed by blobCount
// blobs, each a big-endian size and then that many bytes. With 4 byte size fields, a text of 20
// and one blob of 5 make 29 bytes: the blob's size is read at 20 and position ends at 29.
JSON::YObject YSession::ParsePayload(unsigned char* payload, unsigned long long size,
                                     const SESSION_HEADER& sessionHeader)
{
    const unsigned long long jsonLength = sessionHeader.jsonLength;
    if (jsonLength == 0 || jsonLength > size)
        throw SessionDetail::Make(510, ZYNERR_INVALID_PARAM, __LINE__, "ParsePacket", YString());
    const char* text = reinterpret_cast<const char*>(payload);
    // The string is built from the bare pointer and ends at the first null. A null as the last
    // byte guarantees that this happens within the text and does not run on into the blobs.
    if (text[jsonLength - 1] != '\0')
        throw SessionDetail::Make(s_logType, ZYNERR_JSON_DECODE_FAILURE, __LINE__, "ParsePacket",
                                  "JSON data missing null terminator");
    JSON::YObject object{YString(text)};

    JSON::YObject::AttachmentListPtr list;
    if (sessionHeader.blobCount != 0)
    {
        // Each blob takes at least its size field: a count the payload
        // cannot hold is refused before the list is sized.
        if (static_cast<unsigned long long>(sessionHeader.blobCount) * sizeof(BINARY_HEADER) >
            size - jsonLength)
            throw SessionDetail::Make(510, ZYNERR_INVALID_PARAM, __LINE__, "ParsePacket",
                                      YString());
        list = boost::make_shared<JSON::AttachmentList>();
        list->reserve(sessionHeader.blobCount);
    }
    unsigned long long position = jsonLength;
    for (unsigned int i = 0; i < sessionHeader.blobCount; ++i)
    {
        // position stays at or below size, because a blob is checked before it is added. Both
        // tests compare with what remains instead of adding to position, so a huge announced size
        // cannot overflow them.
        if (size - position < sizeof(BINARY_HEADER))
            throw SessionDetail::Make(510, ZYNERR_INVALID_PARAM, __LINE__, "ParsePacket",
                                      YString());
        const unsigned long long blob = SessionDetail::ReadBigEndian(payload + position);
        if (blob > size - position - sizeof(BINARY_HEADER))
            throw SessionDetail::Make(s_logType, ZYNERR_JSON_DECODE_FAILURE, __LINE__,
                                      "ParsePacket", YString());
        // An empty blob has no buffer of its own: it reads as empty.
        HeapPtr bytes;
        if (blob != 0)
        {
            bytes = boost::make_shared<Heap>();
            bytes->ResizeForOverwrite(blob);
            bytes->Copy(0, payload + position + sizeof(BINARY_HEADER), blob);
        }
        // Blobs carry no name in the frame, so the name is empty and attachments are told apart by
        // their order.
        list->emplace_back(YString(), std::move(bytes));
        position += sizeof(BINARY_HEADER) + blob;
    }
    if (list)
        object.SetData(list);
    return object;
}

// To be called with m_mutex held. The limits are looked at before a frame and not against its
// size: with a work limit of 100 and 90 unfinished, a request of 50 is still taken, and reading
// then waits until the 140 fall below 100. A pause holds back replies and cancels too, as they
// come in the same stream.
bool YSession::ReadingBlocked() const
{
    return m_queuedBytes > m_sendQueueLimit.load() ||
           m_requestTasks.GetSize() >= MAX_REQUESTS_IN_FLIGHT ||
           m_unfinished.size() >= MAX_REQUESTS_IN_FLIGHT ||
           m_unfinishedBytes >= m_workByteLimit.load();
}

// To be called with m_mutex held. The size is kept with the id so that FinishUnfinished takes off
// the same amount.
void YSession::AddUnfinished(const YString& id, unsigned long long size)
{
    m_unfinished.emplace(id, size);
    m_unfinishedBytes += size;
}

// To be called with m_mutex held. An id that is not found changes nothing, so a request already
// finished by its cancel is not taken off twice.
void YSession::FinishUnfinished(const YString& id)
{
    const auto found = m_unfinished.find(id);
    if (found == m_unfinished.end())
        return;
    m_unfinishedBytes -= found->second;
    m_unfinished.erase(found);
    ResumeReading();
}

// To be called with m_mutex held. It does nothing unless reading is paused and the limits have
// cleared.
void YSession::ResumeReading()
{
    if (!m_readPaused || m_released || m_failed || ReadingBlocked() || !m_io)
        return;
    // Cleared before posting, so one pause leads to one call of ProcessBuffered even if several
    // requests finish together. Should a limit be reached again before that call runs, the loop
    // simply pauses again.
    m_readPaused = false;
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this), "Reading resumed");
    // The frames still buffered are handled on an I/O thread, never under
    // the caller's lock.
    const boost::weak_ptr<YSession> weak(GetThisPtr());
    boost::asio::post(m_io->GetParent()->GetIOService(), [weak]() {
        const boost::shared_ptr<YSession> self = weak.lock();
        if (self)
            self->ProcessBuffered();
    });
}

// Counts the request as unfinished, then runs it here or queues it as a task.
void YSession::HandleRequest(const YCommand::Ptr& request, unsigned long long size)
{
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Got request for command " << SessionDetail::Printable(request->GetMethod()));
    request->SetSessionId(GetSessionId());
    const YString id = request->GetCommandId();
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        if (m_released || m_failed)
            return;
        // Counted before it can run, so that its end finds the entry and the loop sees its size
        // before taking the next frame.
        AddUnfinished(id, size);
    }
    if (m_inlineRequests.load())
    {
        // On this I/O thread; the next frame is read when it is answered.
        RunRequest(request, false);
        return;
    }
    // The queued task holds the session weakly: a session that goes (or
    // fails, which cancels the task) never keeps itself alive through it.
    const boost::weak_ptr<YSession> weak(GetThisPtr());
    // The lock is held from Submit to Insert. RunRequest needs it to remove the entry, so a task
    // that finishes at once still waits until its entry is there; otherwise the entry would be
    // left behind and keep counting against the limit. The state is tested again because the lock
    // was free in between.
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_released || m_failed)
        return;
    const boost::shared_ptr<Thread::YTask> task = m_taskManager->Submit(
        "Session reply handler", [weak, request]() { RunRequestBootstrap(weak, request); },
        Thread::YTask::Param());
    m_taskScope.Add(task);
    m_requestTasks.Insert(id, task);
}

void YSession::HandleCancel(const YCommand::Ptr& cancel)
{
    const YString id = cancel->GetCommandId();
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Got cancel for command " << SessionDetail::Printable(cancel->GetMethod())
                                      << " with command ID " << id);
    // The task is taken out under the lock but cancelled after it is released, since the task's
    // own end needs m_mutex. It stays empty for a request that runs inline or is already done.
    boost::shared_ptr<Thread::YTask> task;
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        auto found = m_requestTasks.Find(id);
        if (found != m_requestTasks.End())
        {
            task = found->second;
            // What is needed from found is read before its Release, and Remove comes after it;
            // RunRequest and HandleReply keep the same order.
            found.Release();
            m_requestTasks.Remove(id);
        }
        // A cancelled request is no longer the peer's work, answered or
        // not.
        FinishUnfinished(id);
    }
    if (task)
        task->Cancel();
    HandleCancelHook(cancel);
}

// Does nothing by default. HandleCancel calls it last, without m_mutex, and also when no task was
// found for the id.
void YSession::HandleCancelHook(const YCommand::Ptr&) {}

// Fills the waiting request from the reply, runs its callback without the lock, then removes the
// request if it is finished and wakes the waiters. A reply whose id is not pending is dropped
// silently. A YError raised here is answered with a cancel to the peer and does not end the
// session by itself.
void YSession::HandleReply(const YCommand::Ptr& reply)
{
    YCommand::Ptr request;
    try
    {
        ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
                "Got command reply for request " << SessionDetail::Printable(reply->GetMethod()));
        const YString id = reply->GetCommandId();
        ReplyCallback callback;
        {
            Thread::YMutex::YLock lock = m_mutex.Lock();
            auto found = m_pendingRequests.Find(id);
            if (found == m_pendingRequests.End())
                return;
            request = found->second.first;
            callback = found->second.second;
            // Set before the lock is let go, so others can see that the request is being filled
            // and its callback may be running. Each way out below has to clear it again.
            request->SetCallbackExecuting(true);
        }

        // A missing result is stored as an empty object, so with several replies to one request
        // the result of an earlier one does not stay behind.
        const boost::shared_ptr<JSON::YValue>& result = reply->FindOpt("result");
        if (result)
            request->Put("result", result);
        else
            request->Set<JSON::YObject>("result", JSON::YObject());
        request->SetError(reply->GetError());
        if (reply->HasSessionId())
            request->SetSessionId(reply->GetSessionId());
        const unsigned int flags = reply->GetFlags();
        request->SetFlags(flags);

        Exception::YError callbackError;
        bool failed = false;
        if (callback)
        {
            try
            {
                // m_mutex is free here, so the callback may use the session. Its error is kept
                // aside and stored once the lock is held again.
                callback(this, request, request->GetError());
            }
            catch (const Exception::YError& e)
            {
                callbackError = e;
                failed = true;
            }
            catch (const std::exception& e)
            {
                callbackError = Exception::MakeYError(e, 510, __LINE__, SessionDetail::s_file,
                                                      "HandleReply", YString());
                failed = true;
            }
        }

        Thread::YMutex::YLock lock = m_mutex.Lock();
        request->SetCallbackExecuting(false);
        ApplyLateError(request);
        const bool more = (flags & YCommand::FLAG_NOT_FINAL) != 0;
        if (failed)
        {
            // The waiting caller must not take a failed callback for success.
            if (!request->GetError().IsErrorSet())
                request->SetError(callbackError);
        }
        // A request that expects more replies stays pending, unless its callback failed.
        if (!more || failed)
        {
            auto found = m_pendingRequests.Find(id);
            // The lock was free during the callback, so the entry may be gone or the id may belong
            // to another request by now; the comparison leaves such an entry alone.
            const bool own = found != m_pendingRequests.End() && found->second.first == request;
            found.Release();
            if (own)
                m_pendingRequests.Remove(id);
        }
        m_replyCondition.Broadcast();
        if (failed)
        {
            const YString text = "Error during callback for request " +
                                 SessionDetail::Printable(request->GetMethod()) + " " +
                                 YString(callbackError.GetSummary());
            // With more replies on the way, the throw leads to the cancel below, which tells the
            // peer to stop. After the last reply there is nothing to cancel, so the failure is
            // just logged. Leaving the try block also releases the lock.
            if (more)
                throw SessionDetail::Make(s_logType, callbackError.GetCcode(), __LINE__,
                                          "HandleReply", text);
            ZYN_LOG(s_logType, Log::GetLogPrefix(*this), text);
        }
    }
    catch (const Exception::YError& e)
    {
        // Reached with the flag still set when something threw before the normal clearing. Without
        // this, a caller waiting for the callback to end would not be woken.
        if (request && request->IsCallbackExecuting())
        {
            ZYN_LOG(510, Log::GetLogPrefix(*this),
                    "Callback execution flag wasn't unset for request "
                        << SessionDetail::Printable(request->GetMethod()) << " due to " << e);
            Thread::YMutex::YLock lock = m_mutex.Lock();
            request->SetCallbackExecuting(false);
            ApplyLateError(request);
            m_replyCondition.Broadcast();
        }
        SendCommand(YCommand::CreateCancel(reply, e));
    }
}

void YSession::RunRequestBootstrap(const boost::weak_ptr<YSession>& session,
                                   const YCommand::Ptr& request)
{
    const boost::shared_ptr<YSession> self = session.lock();
    if (!self)
    {
        CriticalGone("Session went away before its request could run");
        return;
    }
    // The locked pointer keeps the session alive until the request has run.
    self->RunRequest(request, true);
}

// Runs the handler and sends its reply, or an error reply if it throws. queued tells whether the
// request has an entry in m_requestTasks; an inline one has none, and its caller's loop goes on
// reading by itself.
void YSession::RunRequest(const YCommand::Ptr& request, bool queued)
{
    const YString id = request->GetOpt<YString>("command_id", YString());
    const Thread::YTask* self = queued ? SessionDetail::CurrentTask() : nullptr;
    // The entry goes however the body ends, and only while it is this task's;
    // reading paused for it may go on.
    Util::YScope removal([this, &id, self, queued]() {
        if (!queued)
            return;
        Thread::YMutex::YLock lock = m_mutex.Lock();
        auto found = m_requestTasks.Find(id);
        // A cancel may have removed the entry while the handler ran, and a new request may have
        // come in under the same id. Comparing the task keeps that newer entry.
        const bool own = found != m_requestTasks.End() && found->second.get() == self;
        found.Release();
        if (own)
            m_requestTasks.Remove(id);
        ResumeReading();
    });
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        // The peer of a failed or released session gets no answer.
        if (m_failed || m_released)
            return;
    }

    const YString method = request->GetOpt<YString>("method", YString());
    YCommand::Ptr reply;
    Exception::YError failure;
    try
    {
        ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
                "Request processing for command " << SessionDetail::Printable(method));
        // Copied under the lock and called outside it, so the handler can use the session, and
        // replacing it does not disturb a call in progress.
        RequestHandler handler;
        {
            Thread::YMutex::YLock lock = m_mutex.Lock();
            handler = m_requestHandler;
        }
        // Thrown inside the try block, so the peer gets an error reply and the session goes on.
        if (!handler)
            throw SessionDetail::Make(510, ZYNERR_NOT_SUPPORTED, __LINE__, "operator()",
                                      "No request handler specified");
        reply = handler(this, request);
        // An empty reply means the answer comes later. The task's entry goes now, but the request
        // stays in m_unfinished and keeps counting against the limits.
        if (!reply)
        {
            ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
                    "Request handler for command " << SessionDetail::Printable(method)
                                                   << " replies later");
            return;
        }
        ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
                "Completed request processing for command " << SessionDetail::Printable(method)
                                                            << " result "
                                                            << reply->GetError().GetDescription());
    }
    catch (const Exception::YError& e)
    {
        failure = e;
    }
    catch (const std::exception& e)
    {
        failure =
            Exception::MakeYError(e, 510, __LINE__, SessionDetail::s_file, "operator()", YString());
    }
    // Both kinds of exception end up here as one error, so a failed handler is answered like a
    // successful one.
    if (failure.IsErrorSet())
    {
        ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
                "Request handler failed for command " << SessionDetail::Printable(method) << " "
                                                      << failure);
        reply = YCommand::CreateReply(request, true);
        reply->SetError(failure);
    }
    ProcessReplyAsync(reply);
}

} // namespace IO
} // namespace Zyn
