#pragma once

// A listener for tests and benchmarks that accepts connections one after
// another for as long as it is open.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/IO/YIo.h"
#include "Zyn/Time/YDuration.h"

namespace ZynTest
{
// Hands every connection the listener accepts to serve (failed accepts, such
// as refused TLS handshakes, are passed over) until the listener is closed.
// serve must keep the handle it gets for as long as it uses it.
inline void AcceptEach(const boost::shared_ptr<Zyn::IO::YIo>& listener,
                       const boost::function<void(const boost::shared_ptr<Zyn::IO::YIo>&)>& serve,
                       const Zyn::Time::YDuration& timeout)
{
    listener->AcceptAsync(
        [serve, timeout](boost::shared_ptr<Zyn::IO::YIo> self,
                         boost::shared_ptr<Zyn::IO::YIo> accepted, const Zyn::Exception::YError&) {
            if (accepted)
                serve(accepted);
            if (self->IsOpen())
                AcceptEach(self, serve, timeout);
        },
        timeout);
}
} // namespace ZynTest
