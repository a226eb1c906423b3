/*
 * Tells whether an open directory is the root of a mount, by asking statx for the attributes of
 * the descriptor itself.
 */
#include "Zyn/File/Unix/Linux/MountRoot.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace Zyn
{
namespace File
{
namespace Linux
{
bool IsMountRoot(int descriptor)
{
    struct statx status;
    if (::statx(descriptor, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &status) != 0)
        return false;
    // The mask says whether the system reports this attribute at all; without that bit a clear
    // attribute would prove nothing.
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}
} // namespace Linux
} // namespace File
} // namespace Zyn
