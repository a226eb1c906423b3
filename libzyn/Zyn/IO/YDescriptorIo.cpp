#include "Zyn/IO/YDescriptorIo.h"

#include <boost/asio/dispatch.hpp>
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
    , m_descriptor(service->GetIOService())
{
    boost::system::error_code error;
    m_descriptor.assign(fd, error);
    ThrowIfSocketError(error, __LINE__, s_file, "assign");
}

YDescriptorIo::~YDescriptorIo()
{
    boost::system::error_code ignored;
    m_descriptor.close(ignored);
}

void YDescriptorIo::ReadAsync(unsigned long size, const Time::YDuration& timeout)
{
    const Ptr self = GetThisPtr();
    const HeapPtr data = boost::make_shared<Heap>(size);
    const YIoOperationPtr op = MakeOperation(timeout);
    StartReadTimer(self, op, size);
    boost::asio::dispatch(m_strand, [this, self, data, op]() {
        m_descriptor.async_read_some(AsioBuffer(*data), ReadCompletion(self, data, op));
    });
}

void YDescriptorIo::WriteAsync(const HeapPtr& data, const Time::YDuration& timeout)
{
    if (!data || data->Size() == 0)
        throw MakeAssertionError(*this, "(data->Size() != 0)", "", __LINE__, s_file, "WriteAsync");
    const Ptr self = GetThisPtr();
    const YIoOperationPtr op = MakeOperation(timeout);
    StartWriteTimer(self, op, static_cast<unsigned long>(data->Size()));
    boost::asio::dispatch(m_strand, [this, self, data, op]() {
        boost::asio::async_write(m_descriptor, AsioBuffer(*data), WriteCompletion(self, data, op));
    });
}

void YDescriptorIo::CancelPendingOperations()
{
    boost::system::error_code ignored;
    m_descriptor.cancel(ignored);
}

void YDescriptorIo::Close()
{
    MarkClosing();
    if (!m_descriptor.is_open())
        return;
    boost::system::error_code error;
    m_descriptor.close(error);
    ThrowIfSocketError(error, __LINE__, s_file, "close");
}
} // namespace IO
} // namespace Zyn
