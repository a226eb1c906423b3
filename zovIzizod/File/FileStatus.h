#pragma once

#include "Zyn/File/YPath.h"

namespace Backup
{
namespace File
{

// The kind of a file-system entry.
enum FileKind : unsigned int
{
    FILE_KIND_UNKNOWN = 0,
    FILE_KIND_REGULAR = 1,
    FILE_KIND_DIRECTORY = 2,
    FILE_KIND_SYMBOLIC_LINK = 3,
    FILE_KIND_FIFO = 4,
    FILE_KIND_SOCKET = 5,
    FILE_KIND_CHARACTER_DEVICE = 6,
    FILE_KIND_BLOCK_DEVICE = 7
};

// What the system tells about one entry itself (a final symbolic link is
// not followed). Times are nanoseconds since 1970, negative before it.
struct FileStatus
{
    FileKind kind = FILE_KIND_UNKNOWN;
    unsigned int mode = 0; // st_mode: type and permission bits
    unsigned int userId = 0;
    unsigned int groupId = 0;
    unsigned long long size = 0;
    long long modificationTime = 0;
    long long birthTime = 0;       // 0 where the file system keeps none
    unsigned long long device = 0; // the file system's device id (st_dev)
    unsigned long long inode = 0;
    unsigned long long linkCount = 0;
    unsigned long long specialDevice = 0; // st_rdev of a device, else 0
    // The id of the mount the entry was reached through (statx
    // STATX_MNT_ID), 0 where the kernel does not tell it.
    unsigned long long mountId = 0;
};

// The status of the entry at path by one statx call. A failure raises the
// errno error "Failed to stat " + path.
FileStatus GetFileStatus(const Zyn::File::YPath& path);
// The status of an open descriptor.
FileStatus GetFileStatus(int descriptor, const Zyn::File::YPath& path);
// The status of the entry name in the open directory (a final link is not
// followed); failures raise as GetFileStatus(path) does, naming path.
FileStatus GetFileStatusAt(int directory, const Zyn::YString& name, const Zyn::File::YPath& path);

// The name of a kind as the metadata writes it ("regular", "directory",
// "symlink", "fifo", "socket", "character_device", "block_device", "unknown")
// and back (an unknown name gives FILE_KIND_UNKNOWN).
const char* FileKindName(FileKind kind);
FileKind FileKindFromName(const Zyn::YString& name);

// Whether the entry lies on a kernel pseudo file system (proc, sysfs,
// cgroup, devpts, devtmpfs, debugfs, tracefs, securityfs, bpf, configfs and
// the like), whose files are kernel state, not data. Ordinary tmpfs is data.
// Decided from the entry that status describes (a final link is the link
// itself, never its target): by the type the mount table gives its mount,
// kept per mount id and forgotten whenever the mount table changes; where
// the kernel gives no mount id, by statfs of the entry (of the directory
// holding it when it is a link).
bool IsOnKernelFileSystem(const FileStatus& status, const Zyn::File::YPath& path);

// A name of the file system holding the entry that stays the same across
// remounts and reboots (unlike the device number): "uuid:" and the file
// system's UUID in hexadecimal where it has one, else "mount:" and its mount
// point; on btrfs, whose subvolumes each number their inodes afresh,
// "btrfs:" and the subvolume's statfs id (made from the UUID and the
// subvolume id). Kept per mount and device, forgotten whenever the mount
// table changes.
Zyn::YString GetFileSystemIdentity(const FileStatus& status, const Zyn::File::YPath& path);

// True for FIFOs, sockets and devices and for anything on a kernel pseudo
// file system: the backup describes them but never reads them. A path that
// cannot be examined is not special (the open reports its error).
bool IsSpecialFile(const Zyn::File::YPath& path);
// The same decided from a status already taken (path serves only where the
// kernel names no mount).
bool IsSpecialStatus(const FileStatus& status, const Zyn::File::YPath& path);
// True when status is a directory (never a link) that is not on a kernel
// pseudo file system.
bool IsFollowableDirectoryStatus(const FileStatus& status, const Zyn::File::YPath& path);
// True when the framework attribute bits describe a directory (not a
// symbolic link) and the directory is not on a kernel pseudo file system.
bool IsFollowableDirectoryFromZynAttributes(const Zyn::File::YPath& path, unsigned int attributes);

} // namespace File
} // namespace Backup
