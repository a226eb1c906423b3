/*
 * Fills a buffer from the Linux kernel's random source, looping until every byte is written or
 * raising a YError that carries errno.
 */
#include <sys/random.h>

#include <cerrno>

#include "Zyn/Exception/YError.h"
#include "Zyn/Util/Random.h"

namespace Zyn
{
namespace Util
{

void GetSecureRandomBytes(void* buffer, std::size_t size)
{
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0)
    {
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0)
        {
            // A signal interrupted the call before it wrote anything, so the same request is
            // repeated.
            if (errno == EINTR)
                continue;
            throw Exception::MakeYError(
                Exception::EXCEPTION_TYPE_ERRNO, 510, static_cast<unsigned int>(errno), __LINE__,
                "libzyn/Zyn/Util/Unix/Linux/SecureRandom", "GetSecureRandomBytes", YString());
        }
        // A call may deliver fewer bytes than asked.
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

} // namespace Util
} // namespace Zyn
