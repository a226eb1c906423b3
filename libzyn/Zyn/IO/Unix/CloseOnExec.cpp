/*
 * Sets and queries the flag that closes a descriptor when the process executes another program.
 */
#include "Zyn/IO/Unix/CloseOnExec.h"

#include <fcntl.h>

#include <cerrno>

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace IO
{
void SetCloseOnExec(int fd, unsigned int mask, unsigned int line, const char* file,
                    const char* function)
{
    int result;
    do
    {
        result = ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    } while (result == -1 && errno == EINTR);
    if (result == -1)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_ERRNO, mask,
                                    static_cast<unsigned int>(errno), line, file, function,
                                    YString());
}

bool IsCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    // A failed query returns -1, which has every bit set and would otherwise read as marked, so it
    // is ruled out first.
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}
} // namespace IO
} // namespace Zyn
