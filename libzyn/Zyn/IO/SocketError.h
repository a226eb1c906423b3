#pragma once

#include <boost/system/error_code.hpp>

namespace Zyn
{
namespace IO
{
// Raises a failed socket-library step as a YError (log type 510, the system
// error's value as original code, mapped through the errno table when it is
// an errno value) at the given location. Returns when error is not set.
void ThrowIfSocketError(const boost::system::error_code& error, unsigned int line, const char* file,
                        const char* function);

// Closes an open socket, acceptor or descriptor; a failing close leaves it
// closed and raises the translated "close" error.
template <typename Closable>
void CloseIfOpen(Closable& closable, unsigned int line, const char* file)
{
    if (!closable.is_open())
        return;
    boost::system::error_code error;
    closable.close(error);
    ThrowIfSocketError(error, line, file, "close");
}
} // namespace IO
} // namespace Zyn
