#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include "Zyn/IO/YIoBase.h"

namespace Zyn
{
namespace IO
{
// The transport over an open descriptor of the process (a pipe, a terminal,
// a socket made elsewhere), which it takes over and closes.
class YDescriptorIo : public YIoBase
{
public:
    // Takes fd over unchecked; a failure raises the translated "assign"
    // error, YError 22 when the service is not running.
    YDescriptorIo(YService* service, int fd);
    ~YDescriptorIo() override;

    // One read of at most size bytes; end of data is the end-of-file error.
    void ReadAsync(unsigned long size, const Time::YDuration& timeout) override;
    void ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout) override;
    void ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                       const Time::YDuration& timeout) override;
    // The whole buffer; an empty buffer raises YError 17.
    void WriteAsync(const HeapPtr& data, const Time::YDuration& timeout) override;
    void Close() override;

protected:
    void CancelPendingOperations() override;

private:
    boost::asio::posix::stream_descriptor m_descriptor;
};
} // namespace IO
} // namespace Zyn
