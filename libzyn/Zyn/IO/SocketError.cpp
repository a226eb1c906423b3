/*
 * Turns a set socket-library error code into a thrown YError by wrapping it in a system_error for
 * TranslateYError; an unset code returns at once.
 */
#include "Zyn/IO/SocketError.h"

#include <boost/system/system_error.hpp>

#include "Zyn/Exception/TranslateYError.h"

namespace Zyn
{
namespace IO
{
void ThrowIfSocketError(const boost::system::error_code& error, unsigned int line, const char* file,
                        const char* function)
{
    if (!error)
        return;
    throw Exception::TranslateYError(boost::system::system_error(error), 510, line, file, function,
                                     YString());
}
} // namespace IO
} // namespace Zyn
