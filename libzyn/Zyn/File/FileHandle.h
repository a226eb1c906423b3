#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Util/YUnxHandle.h"

namespace Zyn
{
namespace File
{

// Descriptor-level file access. Every function may run on any thread; system
// calls interrupted by a signal are repeated (except in Seek). Failures are
// YErrors of type 3 (errno, mapped with MapErrno(errno, 111)) or of type 0
// with a framework code, log type 15 unless said otherwise.

// Opens path with system open flags and a creation mode; the descriptor is
// close-on-exec. Raises "Could not open file " + path; with OPEN_EXCLUSIVE_LOCK
// semantics (see the framework form) a held lock is reported as EACCES (79).
Zyn::Util::YUnxHandle Open(const YPath& path, int systemFlags, unsigned short mode);
// Opens path with framework open flags (OpenFlags.h). Every descriptor is
// close-on-exec and non-blocking (a FIFO or device never blocks the open);
// a created file gets mode 0700 less the creation mask (0600 with
// OPEN_NO_FOLLOW_EXCLUSIVE). OPEN_EXCLUSIVE_LOCK takes flock(LOCK_EX|LOCK_NB)
// right after the open: contention raises ZYNERR_FILE_ACCESS_DENIED (79) at
// once and the new descriptor is closed.
Zyn::Util::YUnxHandle Open(const YPath& path, unsigned int flags);

// Reads up to size bytes at offset without moving the descriptor's position;
// returns the count read, short only at the end of the file or on an error.
// Never raises.
unsigned long long Read(const Zyn::Util::YUnxHandle& handle, unsigned long long offset,
                        unsigned long size, void* buffer);
// Writes up to size bytes at offset; returns the count written. A system
// failure raises (the bytes already written stay written).
unsigned long long Write(const Zyn::Util::YUnxHandle& handle, unsigned long long offset,
                         unsigned long size, const void* data);
// Moves the descriptor's position (whence 0 start, 1 current, 2 end). An
// absolute seek that lands elsewhere raises ZYNERR_FILE_SEEK (30), log 510.
void Seek(const Zyn::Util::YUnxHandle& handle, unsigned long long offset, int whence);
// Locking is taken with OPEN_EXCLUSIVE_LOCK at open time and ends with the
// descriptor: both always raise ZYNERR_NOT_SUPPORTED (86).
void Lock(const Zyn::Util::YUnxHandle& handle, int mode);
void Unlock(const Zyn::Util::YUnxHandle& handle);

// Status of the open file (fstat).
struct stat Stat(const Zyn::Util::YUnxHandle& handle);
// Status of the path itself (lstat: a final symbolic link is not followed).
// Raises "Failed to stat " + path.
struct stat Stat(const YPath& path);
// The size in bytes; 0 for a directory and for a symbolic link.
unsigned long long GetSize(const YPath& path);
unsigned long long GetSize(const Zyn::Util::YUnxHandle& handle);
// Cuts or extends (with zero bytes) the file to length.
void SetSize(const Zyn::Util::YUnxHandle& handle, unsigned long long length);
// The inode and the full 64-bit device number of the path itself.
void GetInodeAndVolumeId(const YPath& path, unsigned long long& inode, unsigned long long& volume);
// The file-system statistics of the file system that holds path.
struct statvfs Statvfs(const YPath& path);
// Whether the status has the block-device type; false when it cannot be read.
bool IsBlockDevice(const YPath& path);
bool IsBlockDevice(const Zyn::Util::YUnxHandle& handle);
// The size in bytes of an open block device (BLKGETSIZE64).
unsigned long long GetBlockDeviceSize(const Zyn::Util::YUnxHandle& handle);
// The preferred I/O block size of the path itself.
unsigned int GetBlockSize(const YPath& path);

} // namespace File
} // namespace Zyn
