#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/File/YPath.h"
#include "zovIzizod/Volume/IVolumeSource.h"

namespace Backup
{
namespace Volume
{

// One mounted file system that databases and other files can be kept on.
// Its facts are taken when it is found; free space and accessibility are
// asked of the system at each call. Shared read-only between threads.
class YVolume
{
public:
    YVolume(const MountRecord& mount, const boost::shared_ptr<IVolumeSource>& source);

    // The same file system (the same device id), whichever mount shows it.
    bool operator==(const YVolume& other) const;
    bool operator!=(const YVolume& other) const { return !(*this == other); }

    // Bytes an unprivileged user may still write (f_bavail * f_frsize).
    // Raises ZYNERR_CANNOT_DETERMINE_VOLUME (139) when the volume cannot be
    // examined any more.
    unsigned long long GetFreeBytes() const;
    unsigned long long GetTotalBytes() const;
    // True while the mount point is still there and still shows this file
    // system.
    bool IsAccessible() const;
    // With device clear, the directory the volume's files are reached under
    // (its mount point); with device set, the mounted-from device.
    Zyn::File::YPath GetPath(bool device) const;
    // "<mount point> (<device>, <type>)", for log lines.
    Zyn::File::YPath GetDisplayPath() const;

    const Zyn::YString& GetFileSystemType() const { return m_mount.fileSystemType; }
    unsigned long long GetDeviceId() const { return m_mount.device; }

private:
    // Raises 139 naming function when the volume cannot be examined.
    SpaceRecord ReadSpace(const char* function) const;

    MountRecord m_mount;
    boost::shared_ptr<IVolumeSource> m_source;
};

} // namespace Volume
} // namespace Backup
