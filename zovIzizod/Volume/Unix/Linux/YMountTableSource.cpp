#include "zovIzizod/Volume/Unix/Linux/YMountTableSource.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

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
    space.freeBytes = static_cast<unsigned long long>(record.f_bavail) * record.f_frsize;
    space.totalBytes = static_cast<unsigned long long>(record.f_blocks) * record.f_frsize;
    space.readOnly = (record.f_flag & ST_RDONLY) != 0;
    return true;
}

bool YMountTableSource::Locate(const Zyn::File::YPath& path, Zyn::YString& resolved,
                               unsigned long long& device)
{
    struct stat record;
    if (::stat(path.AsUnixPath().c_str(), &record) != 0)
        return false;
    char* real = ::realpath(path.AsUnixPath().c_str(), nullptr);
    if (real == nullptr)
        return false;
    resolved = real;
    ::free(real);
    device = record.st_dev;
    return true;
}

} // namespace Volume
} // namespace Backup
