/*
 * Answers the volume manager's questions from the running Linux system: what is mounted, how much
 * room a mount has, and which mount a path lies on. ReadMounts and Locate take device ids from the
 * same framework mount table, and that agreement lets a caller match a located path to a mount
 * record. Nothing is kept between calls, so caching is left to the caller.
 */
#include "zovIzizod/Volume/Unix/Linux/YMountTableSource.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/Volume/Unix/Linux/MountTable.h"

namespace Backup
{
namespace Volume
{

std::vector<MountRecord> YMountTableSource::ReadMounts()
{
    std::vector<MountRecord> mounts;
    for (const Zyn::Volume::Linux::MountEntry& entry : Zyn::Volume::Linux::ReadMountTable())
    {
        MountRecord mount;
        mount.mountPoint = entry.mountPoint;
        mount.root = entry.root;
        mount.fileSystemType = entry.fsType;
        mount.source = entry.source;
        mount.device = entry.device;
        mount.network = Zyn::Volume::Linux::IsNetworkFileSystemType(entry.fsType);
        mount.transient = Zyn::Volume::Linux::IsVirtualFileSystemType(entry.fsType);
        mounts.push_back(mount);
    }
    return mounts;
}

bool YMountTableSource::ReadSpace(const Zyn::YString& mountPoint, SpaceRecord& space)
{
    struct statvfs record;
    if (::statvfs(mountPoint.c_str(), &record) != 0)
        return false;
    // Both block counts are in units of f_frsize. Widening before the multiplication keeps the
    // product in 64 bits where the fields are narrower.
    space.freeBytes = static_cast<unsigned long long>(record.f_bavail) * record.f_frsize;
    space.totalBytes = static_cast<unsigned long long>(record.f_blocks) * record.f_frsize;
    space.readOnly = (record.f_flag & ST_RDONLY) != 0;
    return true;
}

bool YMountTableSource::Locate(const Zyn::File::YPath& path, Zyn::YString& resolved,
                               unsigned long long& device)
{
    // The device a file reports is not always its mount's: every btrfs
    // subvolume has a device number of its own that no mount-table line
    // shows. The mount is found by its id and the mount table's device given.
    struct statx record;
    // Without AT_SYMLINK_NOFOLLOW the last link is followed, so this describes the same target
    // that realpath names below.
    if (::statx(AT_FDCWD, path.AsUnixPath().c_str(), AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_MNT_ID, &record) != 0)
        return false;
    char* real = ::realpath(path.AsUnixPath().c_str(), nullptr);
    if (real == nullptr)
        return false;
    // realpath allocated the buffer because it was given null, so it has to be freed here.
    resolved = real;
    ::free(real);
    // The file's own device is the fallback, kept when the kernel reports no mount id, the table
    // cannot be read, or no entry has that id.
    device = makedev(record.stx_dev_major, record.stx_dev_minor);
    if ((record.stx_mask & STATX_MNT_ID) != 0)
    {
        try
        {
            for (const Zyn::Volume::Linux::MountEntry& entry : Zyn::Volume::Linux::ReadMountTable())
            {
                if (entry.mountId == record.stx_mnt_id)
                {
                    device = entry.device;
                    break;
                }
            }
        }
        catch (const Zyn::Exception::YError&)
        {
        }
    }
    return true;
}

} // namespace Volume
} // namespace Backup
