#pragma once

#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Backup
{
namespace Volume
{

// One mounted file system as the mount table gives it.
struct MountRecord
{
    // Where it is mounted.
    Zyn::YString mountPoint;
    // The directory of the file system shown there ("/" unless a bind mount
    // shows a part of it).
    Zyn::YString root;
    Zyn::YString fileSystemType;
    // The mounted-from name (a device node for disk volumes).
    Zyn::YString source;
    // The device id of its files (st_dev).
    unsigned long long device = 0;
    // A network share (nfs, cifs, sshfs ...).
    bool network = false;
    // Memory or kernel state rather than disk files (tmpfs, ramfs, proc,
    // sysfs, cgroup, devtmpfs ...): gone after a reboot.
    bool transient = false;
};

// Space and state of a mounted file system, read now.
struct SpaceRecord
{
    // Bytes an unprivileged user may still write: f_bavail * f_frsize.
    unsigned long long freeBytes = 0;
    unsigned long long totalBytes = 0;
    bool readOnly = false;
};

// Where the volume manager learns about the machine's mounts. The system's
// source reads the mount table and asks the kernel; tests put their own in
// its place. Any thread.
class IVolumeSource
{
public:
    virtual ~IVolumeSource() = default;

    // The mount table, in mount order (a later mount on the same directory
    // hides an earlier one). Raises YError when it cannot be read.
    virtual std::vector<MountRecord> ReadMounts() = 0;
    // Space and state of the file system mounted at mountPoint; false when
    // it cannot be examined.
    virtual bool ReadSpace(const Zyn::YString& mountPoint, SpaceRecord& space) = 0;
    // The absolute, link-free form of path and the device id that the mount
    // table gives the mount holding what stands there (links followed; not
    // the file's own st_dev, which on btrfs is its subvolume's); false when
    // nothing stands at path.
    virtual bool Locate(const Zyn::File::YPath& path, Zyn::YString& resolved,
                        unsigned long long& device) = 0;
};

} // namespace Volume
} // namespace Backup
