#include "zovIzizod/File/YFileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace Backup
{
namespace File
{
namespace
{
// The mount the entry itself lies on (statx STATX_MNT_ID, a final link not
// followed): a btrfs subvolume below the anchor has a device number of its
// own but is on the same mount. The device id where the kernel gives no
// mount id; 0 when the entry cannot be examined.
unsigned long long DeviceOf(const Zyn::File::YPath& path)
{
    struct statx record;
    if (::statx(AT_FDCWD, path.AsUnixPath().c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_MNT_ID, &record) != 0)
        return 0;
    if ((record.stx_mask & STATX_MNT_ID) != 0)
        return record.stx_mnt_id;
    return makedev(record.stx_dev_major, record.stx_dev_minor);
}
} // namespace

YFileDescriptor::YFileDescriptor(const YSelectionPathDescriptor& descriptor)
    : YSelectionPathDescriptor(descriptor)
    , m_volumeId(DeviceOf(descriptor.GetPath()))
{
}

YFileDescriptor::~YFileDescriptor() = default;

bool YFileDescriptor::IsOnOtherVolume(const Zyn::File::YPath& path) const
{
    const unsigned long long device = DeviceOf(path);
    return device != 0 && m_volumeId != 0 && device != m_volumeId;
}

} // namespace File
} // namespace Backup
