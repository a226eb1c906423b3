#pragma once

#include <sys/types.h>

#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Volume
{
namespace Linux
{

// One line of /proc/self/mountinfo, its escaped fields decoded.
struct MountEntry
{
    // The mount's id (the first field; statx STATX_MNT_ID of its files).
    unsigned long long mountId = 0;
    // The device number of the mounted file system (st_dev of its files).
    dev_t device = 0;
    // The directory of the file system mounted here ("/" unless a bind mount
    // shows a part of it).
    Zyn::YString root;
    // Where it is mounted.
    Zyn::YString mountPoint;
    Zyn::YString fsType;
    // The mounted-from name: a device node for disk volumes, any text for
    // virtual file systems ("tmpfs", "proc" ...).
    Zyn::YString source;
};

// The mount table of the calling process in kernel order; every call reads it
// afresh, so the result is a private snapshot. An errno error (log type 20)
// when the table cannot be read.
std::vector<MountEntry> ReadMountTable();
// The entries of mountinfo text; lines that do not parse are skipped.
std::vector<MountEntry> ParseMountTable(const std::string& text);
// A field with the kernel's octal escapes (\040 blank, \011 tab, \012 line
// feed, \134 backslash) decoded.
Zyn::YString UnescapeMountField(const std::string& field);

// The entry on which the absolute, link-free path lies, or null: the longest
// mount point that holds the path, preferring entries whose device is the
// path's own device (so that a mount hidden under a later one is not taken);
// of two mounts on one directory the later, visible one wins.
const MountEntry* FindMountOf(const std::vector<MountEntry>& table, const Zyn::YString& path,
                              dev_t device);

// File-system types of network shares.
bool IsNetworkFileSystemType(const Zyn::YString& fsType);
// Types that hold no files of the machine's disks (proc, sysfs, tmpfs,
// cgroup ...), as findmnt --real leaves them out.
bool IsVirtualFileSystemType(const Zyn::YString& fsType);

} // namespace Linux
} // namespace Volume
} // namespace Zyn
