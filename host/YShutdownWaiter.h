#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Thread/YCondition.h"

namespace Zyn
{
namespace Signal
{
class YConnection;
}
} // namespace Zyn

// Waits for the process's stop request: SIGTERM or SIGINT, which the
// framework's signal reader turns into its application-shutdown event. Made
// and used on the host's main thread, inside the framework's lifetime.
class YShutdownWaiter
{
public:
    // Connects to the shutdown event, then starts the operating-system signal
    // threads; raises what starting them raises (then nothing stays started).
    YShutdownWaiter();
    // Stops the signal threads (a failure is logged), then disconnects.
    ~YShutdownWaiter();
    YShutdownWaiter(const YShutdownWaiter&) = delete;
    YShutdownWaiter& operator=(const YShutdownWaiter&) = delete;

    // Returns once a stop was requested, at once when that happened before.
    void Wait();

private:
    // The shutdown event's slot, on the signal reader thread.
    void Requested();
    // Stops the signal threads; a failure is logged.
    void StopSignals() noexcept;

    // m_requested is guarded by the condition's mutex.
    Zyn::Thread::YCondition m_condition;
    bool m_requested;
    boost::shared_ptr<Zyn::Signal::YConnection> m_connection;
};
