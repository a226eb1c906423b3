// The session's send path: framing a command into pieces and writing them
// one at a time.

#include "Zyn/IO/YSession.h"

#include <boost/make_shared.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/SessionSupport.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Util/Numbers.h"

namespace Zyn
{
namespace IO
{
namespace
{
using SessionDetail::s_logType;

// Attachments up to this size travel inside the piece before them, with
// their size; larger ones are written from their own buffer. Either way the
// bytes on the wire are the same.
const unsigned long long s_inlineLimit = 64ULL * 1024ULL;

unsigned long long SizeOf(const JSON::Attachment& attachment)
{
    return attachment.second ? attachment.second->Size() : 0;
}

[[noreturn]] void RaiseTooLarge(unsigned long long size)
{
    throw SessionDetail::Make(510, ZYNERR_SESSION_INVALID_PACKET, __LINE__, "SendCommand",
                              "Packet size too large " +
                                  Util::NumberToString<unsigned long long>(size));
}
} // namespace

void YSession::SendCommand(YCommand::Ptr command)
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_failed)
        throw SessionDetail::Make(s_logType, ZYNERR_IO_CLOSED, __LINE__, "SendCommand",
                                  "The session has failed");
    const bool idle = m_writeQueue.IsEmpty();
    const YString id = command->GetOpt<YString>("command_id", YString());
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this), "Sending command " << id);

    const JSON::YObject::AttachmentListPtr list = command->GetData();
    const YString text = command->AsString(false);
    const unsigned long long jsonLength = text.size() + 1ULL;
    if (HEADER_SIZE + jsonLength > MAX_PAYLOAD_SIZE)
        RaiseTooLarge(HEADER_SIZE + jsonLength);
    // The receiver's limit counts the whole payload, attachments included.
    unsigned long long payload = jsonLength;
    unsigned long long attachmentBytes = 0;
    for (const JSON::Attachment& attachment : *list)
    {
        payload += sizeof(BINARY_HEADER) + SizeOf(attachment);
        attachmentBytes += SizeOf(attachment);
    }
    if (payload > MAX_PAYLOAD_SIZE)
        RaiseTooLarge(payload);

    // Lay the frame out: runs of small pieces share one buffer.
    std::vector<WriteEntryPtr> pieces;
    HeapPtr current;
    unsigned long long used = 0;
    auto flush = [&]() {
        if (current && used != 0)
        {
            if (used != current->Size())
                throw SessionDetail::Make(510, ZYNERR_INVALID_PARAM, __LINE__, "SendCommand",
                                          "A frame's run was not filled");
            pieces.push_back(boost::make_shared<WriteEntry>(command, current, false));
        }
        current.reset();
        used = 0;
    };
    // The bytes of the run of pieces that starts at attachment first: the
    // size fields and small attachments up to the size field of the next
    // large one.
    auto runBytes = [&list](size_t first) {
        unsigned long long bytes = 0;
        for (size_t i = first; i < list->size(); ++i)
        {
            const unsigned long long size = SizeOf((*list)[i]);
            bytes += sizeof(BINARY_HEADER);
            if (size > s_inlineLimit)
                break;
            bytes += size;
        }
        return bytes;
    };
    // A run's buffer holds exactly its bytes (leading ones, then the run
    // from attachment first on), each written once: nothing to clear or cut.
    auto startRun = [&](unsigned long long leading, size_t first) {
        current = boost::make_shared<Heap>();
        current->ResizeForOverwrite(leading + runBytes(first));
    };
    auto reserve = [&](unsigned long long bytes) -> unsigned char* {
        unsigned char* at = current->RawOffset<unsigned char>(used, bytes);
        used += bytes;
        return at;
    };

    startRun(HEADER_SIZE + jsonLength, 0);
    unsigned char* header = reserve(HEADER_SIZE + jsonLength);
    header[0] = 1;
    SessionDetail::WriteBigEndian(header + 1, static_cast<unsigned int>(8ULL + payload));
    SessionDetail::WriteBigEndian(header + 5, static_cast<unsigned int>(jsonLength));
    SessionDetail::WriteBigEndian(header + 9, static_cast<unsigned int>(list->size()));
    std::memcpy(header + HEADER_SIZE, text.c_str(), jsonLength);
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Command " << id
                       << (attachmentBytes != 0 ? " has data, not final" : " has no data, final"));

    for (size_t i = 0; i < list->size(); ++i)
    {
        const JSON::Attachment& attachment = (*list)[i];
        const unsigned long long size = SizeOf(attachment);
        ZYN_LOG(s_logType, Log::GetLogPrefix(*this), "Sending binary blob of size " << size);
        if (!current)
            startRun(0, i);
        SessionDetail::WriteBigEndian(reserve(sizeof(BINARY_HEADER)),
                                      static_cast<unsigned int>(size));
        if (size == 0)
            continue;
        if (size <= s_inlineLimit)
        {
            std::memcpy(reserve(size), static_cast<const unsigned char*>(*attachment.second), size);
            continue;
        }
        flush();
        pieces.push_back(boost::make_shared<WriteEntry>(command, attachment.second, false));
    }
    flush();
    pieces.back()->m_final = true;

    m_sendingCommands.Add(command);
    m_queuedBytes += HEADER_SIZE + payload;
    for (WriteEntryPtr& piece : pieces)
        m_writeQueue.PushBack(std::move(piece));
    if (idle)
        ProcessNextWriteEntry();
}

void YSession::ProcessNextWriteEntry()
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_writeQueue.IsEmpty())
        return;
    const WriteEntryPtr entry = m_writeQueue.GetFront();
    // The small pieces queued behind a small first one (the frames of
    // replies and requests made while the last write was out) go with it in
    // one buffer: one record and one send for all of them.
    HeapPtr data = entry->m_data;
    unsigned int pieces = 1;
    if (data->Size() <= s_inlineLimit)
    {
        unsigned long long total = data->Size();
        for (auto it = ++m_writeQueue.Begin(); it != m_writeQueue.End(); ++it)
        {
            const unsigned long long size = (*it)->m_data->Size();
            if (size > s_inlineLimit || total + size > s_inlineLimit)
                break;
            total += size;
            ++pieces;
        }
        if (pieces > 1)
        {
            data = boost::make_shared<Heap>();
            data->ResizeForOverwrite(total);
            unsigned long long offset = 0;
            unsigned int copied = 0;
            for (auto it = m_writeQueue.Begin(); copied < pieces; ++it, ++copied)
            {
                const Heap& piece = *(*it)->m_data;
                data->Copy(offset, static_cast<const unsigned char*>(piece), piece.Size());
                offset += piece.Size();
            }
        }
    }
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Writing command payload to socket for command "
                << entry->m_command->GetOpt<YString>("command_id", YString()) << " final "
                << (entry->m_final ? 1 : 0) << " of size " << data->Size() << " pieces " << pieces);
    const boost::shared_ptr<YIo> io = GetIo();
    const boost::weak_ptr<YSession> weak(GetThisPtr());
    const YCommand::Ptr command = entry->m_command;
    // A peer that stops reading fails the session after the write time-out;
    // a large piece gets a second more per MiB.
    unsigned long long timeout = m_writeTimeoutNs.load();
    if (timeout != 0)
        timeout += (data->Size() >> 20) * 1000000000ULL;
    io->WriteAsync(
        data,
        [weak, command, pieces](boost::shared_ptr<YIo>, Heap& buffer, unsigned long bytes,
                                const Exception::YError& error) {
            WriteCompletionBootstrap(weak, command, buffer, bytes, pieces, error);
        },
        Time::YDuration(timeout));
}

void YSession::WriteCompletionBootstrap(boost::weak_ptr<YSession> session, YCommand::Ptr command,
                                        Heap& buffer, unsigned long bytes, unsigned int pieces,
                                        const Exception::YError& error)
{
    const boost::shared_ptr<YSession> self = session.lock();
    if (!self)
    {
        ZYN_LOG_TYPE(510, "Session went away before write handler could execute");
        return;
    }
    self->WriteCompletionHandler(command, buffer, bytes, pieces, error);
}

void YSession::WriteCompletionHandler(YCommand::Ptr command, Heap&, unsigned long bytes,
                                      unsigned int pieces, const Exception::YError& error)
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
            "Write completion handler for command "
                << command->GetOpt<YString>("command_id", YString()) << " pieces " << pieces);
    if (error.GetCcode() != 0)
    {
        ZYN_LOG(s_logType, Log::GetLogPrefix(*this), "Write failed " << error);
        FatalError(error);
        return;
    }
    ZYN_LOG(s_logType, Log::GetLogPrefix(*this), "Successfully sent " << bytes);
    bool finished = false;
    for (unsigned int i = 0; i < pieces; ++i)
    {
        // A failure in between has emptied the queue already.
        if (m_failed || m_writeQueue.IsEmpty())
            return;
        const WriteEntryPtr written = m_writeQueue.GetFront();
        m_writeQueue.PopFront();
        const unsigned long long size = written->m_data->Size();
        m_queuedBytes = m_queuedBytes > size ? m_queuedBytes - size : 0;
        if (written->m_final)
        {
            ZYN_LOG(s_logType, Log::GetLogPrefix(*this),
                    "Removing command id "
                        << written->m_command->GetOpt<YString>("command_id", YString()));
            m_sendingCommands.Remove(written->m_command);
            finished = true;
        }
    }
    ResumeReading();
    // A ProcessReply waiting for one of these writes wakes now.
    if (finished)
        m_replyCondition.Broadcast();
    try
    {
        ProcessNextWriteEntry();
    }
    catch (const Exception::YError& e)
    {
        FatalError(e);
    }
}

} // namespace IO
} // namespace Zyn
