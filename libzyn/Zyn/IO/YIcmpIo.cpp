/*
 * Sends ICMP echo requests over a raw IPv4 socket and hands back the datagrams it receives.
 * SetRemote chooses the destination and belongs before the first write. A write puts an 8-byte
 * header with checksum before the payload and sends both as one datagram. Reads do not pair
 * replies with requests; the caller does that from the identifier and sequence number.
 */
#include "Zyn/IO/YIcmpIo.h"

#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/make_shared.hpp>

#include "Zyn/IO/SocketError.h"
#include "Zyn/IO/YService.h"
#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YIcmpIo";
const unsigned int s_headerSize = 8;
} // namespace

YIcmpIo::YIcmpIo(YService* service)
    : YIoBase(service)
    , m_resolver(GetIoContext())
    , m_remoteEndpoint(boost::asio::ip::address_v4::any(), 0)
    , m_socket(GetIoContext())
    , m_sequenceNumber(0)
{
    boost::system::error_code error;
    m_socket.open(boost::asio::ip::icmp::v4(), error);
    ThrowIfSocketError(error, __LINE__, s_file, "open");
}

YIcmpIo::~YIcmpIo()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void YIcmpIo::SetRemote(const YString& host, bool)
{
    boost::system::error_code error;
    // This look-up blocks the calling thread, unlike the transfers.
    boost::asio::ip::icmp::resolver::results_type results =
        m_resolver.resolve(boost::asio::ip::icmp::v4(), host, "",
                           boost::asio::ip::resolver_base::address_configured, error);
    ThrowIfSocketError(error, __LINE__, s_file, "resolve");
    // A resolve without error yields at least one entry, so begin() may be dereferenced.
    m_remoteEndpoint = results.begin()->endpoint();
}

YString YIcmpIo::GetRemoteAddress() const
{
    return YString(m_remoteEndpoint.address().to_string());
}

YIcmpIo::Heap YIcmpIo::BuildEchoRequest(unsigned short identifier, unsigned short sequence,
                                        const Heap& payload)
{
    const unsigned long long size = payload.Size();
    const unsigned char* bytes = size ? static_cast<const unsigned char*>(payload) : nullptr;
    // The first 16-bit word is type 8 and code 0, that is 0x0800; the checksum field itself counts
    // as 0.
    unsigned int sum = 8 * 256 + 0;
    sum += identifier;
    sum += sequence;
    for (unsigned long long i = 0; i + 1 < size; i += 2)
        sum += bytes[i] * 256u + bytes[i + 1];
    // A last odd byte is summed as the high half of a word padded with 0: 0x61 adds 0x6100.
    if (size % 2 == 1)
        sum += bytes[size - 1] * 256u;
    // Folds the carries back into 16 bits; the second fold takes the carry the first may produce.
    // Identifier 0x1234, sequence 1 and no payload give 0x0800 + 0x1234 + 1 = 0x1A35, inverted
    // 0xE5CA.
    sum = (sum >> 16) + (sum & 0xFFFFu);
    sum += sum >> 16;
    const unsigned short checksum = static_cast<unsigned short>(~sum & 0xFFFFu);

    Heap message(s_headerSize + size);
    unsigned char* out = static_cast<unsigned char*>(message);
    out[0] = 8;
    out[1] = 0;
    out[2] = static_cast<unsigned char>(checksum >> 8);
    out[3] = static_cast<unsigned char>(checksum & 0xFF);
    out[4] = static_cast<unsigned char>(identifier >> 8);
    out[5] = static_cast<unsigned char>(identifier & 0xFF);
    out[6] = static_cast<unsigned char>(sequence >> 8);
    out[7] = static_cast<unsigned char>(sequence & 0xFF);
    if (size)
        std::memcpy(out + s_headerSize, bytes, size);
    return message;
}

void YIcmpIo::WriteAsync(const HeapPtr& data, const Time::YDuration& timeout)
{
    const unsigned short identifier = static_cast<unsigned short>(Thread::GetThreadId() & 0xFFFF);
    // Incremented first, so the first request has number 1; after 65535 it wraps to 0.
    const unsigned short sequence = ++m_sequenceNumber;
    // Null data counts as an empty payload and sends the 8 header bytes alone.
    const HeapPtr message =
        boost::make_shared<Heap>(BuildEchoRequest(identifier, sequence, data ? *data : Heap()));
    StartWrite(message, timeout, [this](auto buffer, auto handler) {
        m_socket.async_send_to(buffer, m_remoteEndpoint, std::move(handler));
    });
}

void YIcmpIo::ReadAsync(unsigned long size, const Time::YDuration& timeout)
{
    StartRead(size, timeout, [this](auto buffer, auto handler) {
        m_socket.async_receive(buffer, std::move(handler));
    });
}

void YIcmpIo::CancelPendingOperations()
{
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
}

void YIcmpIo::Close()
{
    MarkClosing();
    CloseIfOpen(m_socket, __LINE__, s_file);
}
} // namespace IO
} // namespace Zyn
