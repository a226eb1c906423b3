#pragma once

#include <utility>
#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Volume
{

class YVolume;

// Drive types: exactly one is set for a volume; BuildVolumeList takes an OR of
// them as its mask.
constexpr unsigned int DRIVE_TYPE_OTHER = 0x4;
constexpr unsigned int DRIVE_TYPE_INTERNAL = 0x8;
constexpr unsigned int DRIVE_TYPE_NETWORK = 0x10;
constexpr unsigned int DRIVE_TYPE_RAM = 0x40;
constexpr unsigned int DRIVE_TYPE_SPECIAL = 0x80;
// Selects every volume without asking for its drive type.
constexpr unsigned int DRIVE_TYPE_ALL = 0xFFFFFFFF;

// First the mount point, second the device path (the mounted-from name).
using MountPathPair = std::pair<Zyn::YString, Zyn::YString>;

// Each function reads the mount table and the file status afresh, keeps
// nothing between calls and may run on any thread. Log lines use log type 20.

// The mount point of the file system that holds the path (the path itself
// when it is a mount point). Bind mounts and file systems mounted over others
// are told apart by the path's device. A path that cannot be examined raises
// the error of Zyn::File::Stat.
Zyn::File::YPath GetVolumePath(const Zyn::File::YPath& path);
// The device path of the volume that holds the path (despite the name, not a
// UUID). ZYNERR_NOT_FOUND (66) "Failed to locate volume uuid for path ..."
// when the mount table has no name for it.
Zyn::YString GetVolumeUuid(const Zyn::File::YPath& path);
// Every mount of the device, in mount-table order. A device path that is no
// device node (tmpfs, proc ...) names many unrelated file systems: of those,
// only the mounts of the file system holding path are given. path is checked
// as GetVolumePath checks it.
std::vector<MountPathPair> DetermineVolumeMountPaths(const Zyn::File::YPath& devicePath,
                                                     const Zyn::File::YPath& path);
// Whether the path (not followed when it is a link) is the root of a mount,
// bind mounts included. An errno error "Failed to stat <path> -1" when the
// path cannot be examined.
bool IsMountPoint(const Zyn::File::YPath& path);

// What the system knows of the device behind a device path. A name that is
// neither a block device nor mounted raises ZYNERR_UNEXPECTED_OS_ERROR (111).

// The drive type from the file-system type and the device's attachment.
unsigned int DetermineDriveType(const Zyn::File::YPath& devicePath);
// "vendor product" of the device, trimmed; "Unknown Media" stands in for a
// device without either. vendor and product receive what the system reports
// and keep the caller's values where it reports nothing.
Zyn::YString DetermineBackingDeviceName(const Zyn::File::YPath& devicePath, Zyn::YString& vendor,
                                        Zyn::YString& product);
// The file system's UUID (the device path when it has none) and the bus the
// device is attached through (empty when the system names none, as for loop
// devices and virtual file systems).
void DetermineUuidAndBusType(const Zyn::File::YPath& devicePath, Zyn::YString& uniqueName,
                             Zyn::YString& busType);
// Total size in bytes of the file system holding the path; an errno error
// (log type 15) when it cannot be examined.
unsigned long long DetermineSize(const Zyn::File::YPath& path);

// The machine's local volumes (network shares and virtual file systems left
// out), each device once with its first mount point, in mount-table order,
// selected by the drive-type mask. A mount whose volume cannot be built is
// logged and skipped.
std::vector<YVolume> BuildVolumeList(unsigned int mask);
// The first listed volume with that unique name (exact comparison);
// ZYNERR_NOT_FOUND (66) "Failed to locate volume with unique ID " + name.
YVolume GetVolumeByUniqueName(const Zyn::YString& name);

} // namespace Volume
} // namespace Zyn
