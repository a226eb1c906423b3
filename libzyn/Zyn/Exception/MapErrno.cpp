/*
 * Reduces errno values to framework error codes in a single switch that keeps no state, with the
 * caller choosing the code for everything the switch does not list.
 */
#include "Zyn/Exception/MapErrno.h"

#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"

namespace Zyn
{
namespace Exception
{
unsigned int MapErrno(unsigned int errnoValue, unsigned int fallback)
{
    // Keyed on the symbolic constants: the numbers differ between platforms.
    switch (static_cast<int>(errnoValue))
    {
    // These three share one code, so the mapped code alone no longer tells a busy file from a
    // missing permission.
    case EPERM:
    case EACCES:
    case EBUSY:
        return ZYNERR_FILE_ACCESS_DENIED;
    case ENOENT:
        return ZYNERR_FILE_NOT_FOUND;
    case EBADF:
        return ZYNERR_INVALID_HANDLE;
    case ENOMEM:
        return ZYNERR_OUT_OF_MEMORY;
    case EFAULT:
        return ZYNERR_ILLEGAL_ADDRESS;
    case EEXIST:
        return ZYNERR_FILE_EXISTS;
    case EINVAL:
        return ZYNERR_INVALID_PARAM;
    case ENFILE:
    case EMFILE:
        return ZYNERR_TOO_MANY_OPEN_FILE_DESCRIPTORS;
    case ENOSPC:
        return ZYNERR_OUT_OF_DISK_SPACE;
    case EROFS:
        return ZYNERR_READONLY_FILE_SYSTEM;
    case EADDRINUSE:
        return ZYNERR_IO_ADDR_IN_USE;
    case ENOTEMPTY:
        return ZYNERR_DIR_DELETE_NOT_EMPTY;
    // Takes 0 as well, and 0xFFFFFFFF, which the cast turns into -1.
    default:
        return fallback;
    }
}
} // namespace Exception
} // namespace Zyn
