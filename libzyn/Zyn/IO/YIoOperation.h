#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace IO
{
// One started operation of a transport that has a time-out: its deadline
// timer and the flag that lets exactly one of its completion and its
// time-out report a result. Shared by the socket operation's handler and
// the timer's handler.
class YIoOperation
{
public:
    // A timer on io that expires timeout from now (whole microseconds).
    YIoOperation(boost::asio::io_context& io, const Time::YDuration& timeout);
    // An operation whose time-out is watched by its transport: no timer of
    // its own (CancelTimer does nothing).
    explicit YIoOperation(const Time::YDuration& timeout);

    YIoOperation(const YIoOperation&) = delete;
    YIoOperation& operator=(const YIoOperation&) = delete;

    // True for the first caller only: that caller reports the result.
    bool Finish() { return !m_finished.exchange(true); }
    bool IsFinished() const { return m_finished.load(); }
    // Cancels the timer's wait; a wait that has already expired still runs.
    void CancelTimer();

    // The timer; only for an operation made with one.
    boost::asio::steady_timer& GetTimer() { return *m_timer; }
    const Time::YDuration& GetTimeout() const { return m_timeout; }

private:
    std::unique_ptr<boost::asio::steady_timer> m_timer;
    Time::YDuration m_timeout;
    std::atomic<bool> m_finished;
};

typedef boost::shared_ptr<YIoOperation> YIoOperationPtr;
} // namespace IO
} // namespace Zyn
