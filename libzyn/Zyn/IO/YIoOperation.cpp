#include "Zyn/IO/YIoOperation.h"

#include <chrono>

#include <boost/system/error_code.hpp>

namespace Zyn
{
namespace IO
{
YIoOperation::YIoOperation(boost::asio::io_context& io, const Time::YDuration& timeout)
    : m_timer(io)
    , m_finished(false)
{
    m_timer.expires_after(std::chrono::microseconds(timeout.AsMicroseconds(false)));
}

void YIoOperation::CancelTimer()
{
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
}
} // namespace IO
} // namespace Zyn
