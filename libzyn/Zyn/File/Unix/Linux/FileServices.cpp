/*
 * Wraps Linux system calls for locking, cache dropping, device size, birth time and case rules in
 * small functions that keep no state. Errors go back to the caller as errno values, except in
 * IsCaseSensitive, which can answer only with a bool.
 */
#include "Zyn/File/Unix/Linux/FileServices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#ifndef EXFAT_SUPER_MAGIC
#define EXFAT_SUPER_MAGIC 0x2011BAB0
#endif
#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace Zyn
{
namespace File
{
namespace Linux
{

int TakeExclusiveLock(int descriptor)
{
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0)
    {
        // Only an interrupted call is repeated; a lock held elsewhere returns at once because of
        // LOCK_NB.
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

int DropCachedData(int descriptor)
{
    // posix_fadvise returns the error instead of setting errno.
    return ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
}

int GetBlockDeviceSize(int descriptor, unsigned long long& size)
{
    // Read into a local so that the caller's size changes only on success.
    unsigned long long bytes = 0;
    if (::ioctl(descriptor, BLKGETSIZE64, &bytes) != 0)
        return errno;
    size = bytes;
    return 0;
}

int StatWithBirthTime(const char* path, struct stat& status, long long& birthSeconds)
{
    struct statx x;
    for (;;)
    {
        if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &x) == 0)
            break;
        if (errno != EINTR)
            return errno;
    }
    // Cleared first so that members not copied below hold zero. On failure neither output has been
    // touched.
    status = {};
    status.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    status.st_ino = x.stx_ino;
    status.st_mode = x.stx_mode;
    status.st_nlink = x.stx_nlink;
    status.st_uid = x.stx_uid;
    status.st_gid = x.stx_gid;
    status.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    status.st_size = static_cast<off_t>(x.stx_size);
    status.st_blksize = static_cast<blksize_t>(x.stx_blksize);
    status.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    status.st_atim.tv_sec = x.stx_atime.tv_sec;
    status.st_atim.tv_nsec = x.stx_atime.tv_nsec;
    status.st_mtim.tv_sec = x.stx_mtime.tv_sec;
    status.st_mtim.tv_nsec = x.stx_mtime.tv_nsec;
    status.st_ctim.tv_sec = x.stx_ctime.tv_sec;
    status.st_ctim.tv_nsec = x.stx_ctime.tv_nsec;
    // The system sets STATX_BTIME in the returned mask only when it filled in the time; without
    // the bit stx_btime must not be used.
    birthSeconds = (x.stx_mask & STATX_BTIME) != 0 ? x.stx_btime.tv_sec : 0;
    return 0;
}

bool IsCaseSensitive(const char* path)
{
    struct statfs fs;
    if (::statfs(path, &fs) != 0)
        return false;
    if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == EXFAT_SUPER_MAGIC)
        return false;
    // A case-folded ext4 directory: its inode flags say so. Only directories
    // are opened, so no device is touched.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY);
    // A path that cannot be opened as a directory, such as a regular file, counts as
    // case-sensitive.
    if (fd < 0)
        return true;
    int flags = 0;
    // A file system that does not answer the flags request counts as not folded.
    const bool folded = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    ::close(fd);
    return !folded;
}

} // namespace Linux
} // namespace File
} // namespace Zyn
