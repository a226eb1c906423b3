#pragma once

#include <sys/types.h>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Volume
{
namespace Linux
{

// What sysfs tells of the disk behind a block device; partitions answer for
// their disk. Texts the system does not have stay empty.
struct BlockDeviceFacts
{
    // The disk is attached through hardware (loop and other virtual devices
    // are not).
    bool hasHardware = false;
    bool removable = false;
    Zyn::YString vendor;
    Zyn::YString model;
    // The attachment: "usb", "ata", "nvme", "scsi", "virtio", "mmc" ...
    Zyn::YString bus;
};

// The device number of a device path: the block device the node names, else
// the device of a mount-table entry mounted from that name. False when
// neither exists.
bool FindDeviceNumber(const Zyn::YString& devicePath, dev_t& device, Zyn::YString& fsType);
// The facts of a block device number; a number with no block device in sysfs
// (a virtual file system) gives the empty record.
BlockDeviceFacts ReadBlockDeviceFacts(dev_t device);
// The file system's UUID in lower-case 36-character form: a name in
// /dev/disk/by-uuid that leads to the device, else the UUID in the ext2/3/4,
// XFS or Btrfs superblock of the device node. Empty when there is none; the
// all-zero UUID counts as none.
Zyn::YString ReadFileSystemUuid(const Zyn::YString& devicePath, dev_t device);

} // namespace Linux
} // namespace Volume
} // namespace Zyn
