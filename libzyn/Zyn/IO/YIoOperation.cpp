/*
 * Sets up an operation's deadline, with or without a timer, and cancels that timer.
 */
#include "Zyn/IO/YIoOperation.h"

#include <chrono>

#include <boost/system/error_code.hpp>

namespace Zyn
{
namespace IO
{
YIoOperation::YIoOperation(boost::asio::io_context& io, const Time::YDuration& timeout)
    : m_timer(new boost::asio::steady_timer(io))
    , m_timeout(timeout)
    , m_finished(false)
{
    // The deadline counts from construction, however late a wait starts.
    m_timer->expires_after(std::chrono::microseconds(timeout.AsMicroseconds(false)));
}

YIoOperation::YIoOperation(const Time::YDuration& timeout)
    : m_timeout(timeout)
    , m_finished(false)
{
}

void YIoOperation::CancelTimer()
{
    // Null after the constructor that takes only a time-out.
    if (!m_timer)
        return;
    boost::system::error_code ignored;
    m_timer->cancel(ignored);
}
} // namespace IO
} // namespace Zyn
