/*
 * Runs asynchronous reads and writes on an already open POSIX descriptor through Boost.Asio. Each
 * operation passes a lambda to a start helper of the base class, which calls it with the buffer
 * and the completion handler; the lambda merely chooses the Asio call. That choice decides whether
 * a transfer ends with the first bytes or with the full range.
 */
#include "Zyn/IO/YDescriptorIo.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "Zyn/IO/SocketError.h"
#include "Zyn/IO/YService.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YDescriptorIo";
} // namespace

YDescriptorIo::YDescriptorIo(YService* service, int fd)
    : YIoBase(service)
    , m_descriptor(GetIoContext())
{
    boost::system::error_code error;
    m_descriptor.assign(fd, error);
    ThrowIfSocketError(error, __LINE__, s_file, "assign");
}

YDescriptorIo::~YDescriptorIo()
{
    // The overload with an error code keeps a failing close from throwing out of the destructor.
    boost::system::error_code ignored;
    m_descriptor.close(ignored);
}

void YDescriptorIo::ReadAsync(unsigned long size, const Time::YDuration& timeout)
{
    StartRead(size, timeout, [this](auto buffer, auto handler) {
        m_descriptor.async_read_some(buffer, std::move(handler));
    });
}

void YDescriptorIo::ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                                  const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadSomeAsync");
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        m_descriptor.async_read_some(buffer, std::move(handler));
    });
}

void YDescriptorIo::ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                                  const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadIntoAsync");
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        // Repeats reads until size bytes have arrived or an error occurs, so end of data before
        // that is reported as an error.
        boost::asio::async_read(m_descriptor, buffer, std::move(handler));
    });
}

void YDescriptorIo::WriteAsync(const HeapPtr& data, const Time::YDuration& timeout)
{
    RequireData(data, "(data->Size() != 0)", __LINE__, s_file, "WriteAsync");
    StartWrite(data, timeout, [this](auto buffer, auto handler) {
        // Asio may split this into several writes, so no other write may run on the descriptor
        // until it completes.
        boost::asio::async_write(m_descriptor, buffer, std::move(handler));
    });
}

void YDescriptorIo::CancelPendingOperations()
{
    // Pending handlers finish with an aborted error; the descriptor stays open.
    boost::system::error_code ignored;
    m_descriptor.cancel(ignored);
}

void YDescriptorIo::Close()
{
    MarkClosing();
    CloseIfOpen(m_descriptor, __LINE__, s_file);
}
} // namespace IO
} // namespace Zyn
