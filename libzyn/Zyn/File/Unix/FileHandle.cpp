/*
 * Wraps the system calls that open, read, write, resize and examine files, and turns failures into
 * raised errors, except that Read returns a short count and IsBlockDevice returns false. The flag
 * form of Open builds on the plain one, then checks and locks the file as asked; a file to be
 * locked is emptied only after that. Stat on a path describes a link itself, and the size, inode
 * and block queries that take a path build on it.
 */
#include "Zyn/File/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/Unix/Linux/FileServices.h"

namespace Zyn
{
namespace File
{

namespace
{

const char* const kFile = "libzyn/Zyn/File/Unix/FileHandle";

Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return Detail::ErrorSite{kFile, function, line};
}

int SystemFlags(unsigned int flags)
{
    const unsigned int access = flags & (OPEN_READ | OPEN_WRITE | OPEN_READ_WRITE);
    int system = O_RDWR;
    if (access == OPEN_READ || access == OPEN_READ_WRITE)
        system = O_RDONLY;
    else if (access == OPEN_WRITE)
        system = O_WRONLY;
    // Truncating implies creating, so OPEN_CREATE makes no difference next to OPEN_TRUNCATE.
    if ((flags & OPEN_TRUNCATE) != 0)
        system |= O_CREAT | O_TRUNC;
    else if ((flags & OPEN_CREATE) != 0)
        system |= O_CREAT;
    if ((flags & OPEN_SYNC) != 0)
        system |= O_SYNC;
    if ((flags & OPEN_NO_FOLLOW_EXCLUSIVE) != 0)
    {
        system |= O_NOFOLLOW;
        // O_EXCL is added only beside O_CREAT, where it makes the open fail if the name already
        // exists. Without creation, an existing file can still be opened.
        if ((system & O_CREAT) != 0)
            system |= O_EXCL;
    }
    // O_NONBLOCK keeps the open of a FIFO for reading from waiting for a writer; O_CLOEXEC keeps
    // the descriptor out of programs started later by exec.
    return system | O_CLOEXEC | O_NONBLOCK;
}

Zyn::YString CouldNotOpen(const YPath& path)
{
    return "Could not open file " + path.AsUnixPath();
}

} // namespace

Zyn::Util::YUnxHandle Open(const YPath& path, int systemFlags, unsigned short mode)
{
    for (;;)
    {
        const int descriptor = ::open(path.AsUnixPath().c_str(), systemFlags | O_CLOEXEC, mode);
        if (descriptor >= 0)
            return Zyn::Util::YUnxHandle(descriptor, true);
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("Open", __LINE__),
                               CouldNotOpen(path));
    }
}

Zyn::Util::YUnxHandle Open(const YPath& path, unsigned int flags)
{
    const bool guarded = (flags & OPEN_NO_FOLLOW_EXCLUSIVE) != 0;
    const bool locked = (flags & OPEN_EXCLUSIVE_LOCK) != 0;
    int systemFlags = SystemFlags(flags);
    // The lock is taken after the open: cutting the file must wait for it, or
    // a file another opener holds would be emptied before we are refused.
    const bool truncateLater = locked && (systemFlags & O_TRUNC) != 0;
    // With OPEN_TRUNCATE and OPEN_EXCLUSIVE_LOCK, O_CREAT | O_TRUNC becomes O_CREAT here, and
    // SetSize below empties the file once the lock is held.
    if (truncateLater)
        systemFlags &= ~O_TRUNC;
    Zyn::Util::YUnxHandle handle = Open(path, systemFlags, guarded ? 0600 : 0700);
    const int descriptor = handle.GetDescriptor();

    if (guarded)
    {
        // A name in a shared directory must be our own plain file.
        const struct stat status = Stat(handle);
        // The status comes from the open descriptor, so it describes the very file that will be
        // used. A link count above 1 means it has another name, and 0 means it was already
        // removed.
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1)
        {
            Detail::RaiseCode(ZYNERR_FILE_ACCESS_DENIED, Detail::kLogZynExc, Site("Open", __LINE__),
                              CouldNotOpen(path));
        }
    }
    if (locked)
    {
        const int error = Linux::TakeExclusiveLock(descriptor);
        if (error == EWOULDBLOCK)
        {
            // Held by another open file: access denied, never a wait.
            Detail::RaiseCode(ZYNERR_FILE_ACCESS_DENIED, Detail::kLogZynExc, Site("Open", __LINE__),
                              CouldNotOpen(path));
        }
        if (error != 0)
            Detail::RaiseErrno(error, Detail::kLogZynExc, Site("Open", __LINE__),
                               CouldNotOpen(path));
        if (truncateLater)
            SetSize(handle, 0);
    }
    if ((flags & OPEN_NO_CACHE) != 0)
    {
        const int error = Linux::DropCachedData(descriptor);
        if (error != 0)
            Detail::RaiseErrno(error, Detail::kLogZynExc, Site("Open", __LINE__));
    }
    return handle;
}

// Reads at offset without moving the file position, until size bytes are in or a read gives
// nothing. With size 100 and reads of 60 and then 0 bytes, the result is 60. A failure other than
// an interruption also ends the loop, so the caller sees only a short count.
unsigned long long Read(const Zyn::Util::YUnxHandle& handle, unsigned long long offset,
                        unsigned long size, void* buffer)
{
    unsigned long long total = 0;
    char* out = static_cast<char*>(buffer);
    while (size > 0)
    {
        const ssize_t n = ::pread(handle.GetDescriptor(), out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<unsigned long long>(n);
        out += n;
        offset += static_cast<unsigned long long>(n);
        size -= static_cast<unsigned long>(n);
    }
    return total;
}

// Like Read, it goes on after a partial transfer and leaves the file position alone, but a failure
// raises; what was written before it stays in the file.
unsigned long long Write(const Zyn::Util::YUnxHandle& handle, unsigned long long offset,
                         unsigned long size, const void* data)
{
    unsigned long long total = 0;
    const char* in = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::pwrite(handle.GetDescriptor(), in, size, static_cast<off_t>(offset));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("Write", __LINE__));
        }
        if (n == 0)
            break;
        total += static_cast<unsigned long long>(n);
        in += n;
        offset += static_cast<unsigned long long>(n);
        size -= static_cast<unsigned long>(n);
    }
    return total;
}

// offset is unsigned but is converted to off_t, so a step of 10 back with SEEK_CUR is passed as
// the wrapped value of -10.
void Seek(const Zyn::Util::YUnxHandle& handle, unsigned long long offset, int whence)
{
    const off_t position = ::lseek(handle.GetDescriptor(), static_cast<off_t>(offset), whence);
    if (position < 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("Seek", __LINE__));
    // Only SEEK_SET can be compared this way; for the other modes offset is relative and not the
    // new position.
    if (whence == SEEK_SET && static_cast<unsigned long long>(position) != offset)
        Detail::RaiseCode(ZYNERR_FILE_SEEK, Detail::kLogCritical, Site("Seek", __LINE__));
}

// Locking happens in Open with OPEN_EXCLUSIVE_LOCK, so this and Unlock raise ZYNERR_NOT_SUPPORTED
// whatever the handle.
void Lock(const Zyn::Util::YUnxHandle& /*handle*/, int /*mode*/)
{
    Detail::RaiseCode(ZYNERR_NOT_SUPPORTED, Detail::kLogZynExc, Site("Lock", __LINE__),
                      "On mac locking is done in Open");
}

void Unlock(const Zyn::Util::YUnxHandle& /*handle*/)
{
    Detail::RaiseCode(ZYNERR_NOT_SUPPORTED, Detail::kLogZynExc, Site("Unlock", __LINE__),
                      "On mac you close the file to release the lock");
}

struct stat Stat(const Zyn::Util::YUnxHandle& handle)
{
    struct stat status;
    while (::fstat(handle.GetDescriptor(), &status) != 0)
    {
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("Stat", __LINE__));
    }
    return status;
}

// lstat describes a link itself; the directory listing relies on this to recognise a link with
// S_ISLNK before opening.
struct stat Stat(const YPath& path)
{
    struct stat status;
    while (::lstat(path.AsUnixPath().c_str(), &status) != 0)
    {
        if (errno != EINTR)
        {
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("Stat", __LINE__),
                               "Failed to stat " + path.AsUnixPath());
        }
    }
    return status;
}

namespace
{

// Directories and links count as 0, since their st_size is not the length of file content.
unsigned long long SizeOf(const struct stat& status)
{
    if (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode))
        return 0;
    return static_cast<unsigned long long>(status.st_size);
}

} // namespace

unsigned long long GetSize(const YPath& path)
{
    return SizeOf(Stat(path));
}

unsigned long long GetSize(const Zyn::Util::YUnxHandle& handle)
{
    return SizeOf(Stat(handle));
}

// Can also lengthen a file; the added part then reads as zeros.
void SetSize(const Zyn::Util::YUnxHandle& handle, unsigned long long length)
{
    while (::ftruncate(handle.GetDescriptor(), static_cast<off_t>(length)) != 0)
    {
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("SetSize", __LINE__));
    }
}

// An inode number is unique only within its volume, so the two identify a file together. On
// failure Stat raises before either output is set.
void GetInodeAndVolumeId(const YPath& path, unsigned long long& inode, unsigned long long& volume)
{
    const struct stat status = Stat(path);
    inode = status.st_ino;
    volume = status.st_dev;
}

// statvfs follows a link, unlike Stat, so the figures are those of the file system that holds the
// target.
struct statvfs Statvfs(const YPath& path)
{
    struct statvfs status;
    while (::statvfs(path.AsUnixPath().c_str(), &status) != 0)
    {
        if (errno != EINTR)
        {
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("Statvfs", __LINE__),
                               "Failed to stat " + path.AsUnixPath());
        }
    }
    return status;
}

// A path that cannot be examined counts as no block device, and so does a link to one.
bool IsBlockDevice(const YPath& path)
{
    try
    {
        return S_ISBLK(Stat(path).st_mode);
    }
    catch (const Zyn::Exception::YError&)
    {
        return false;
    }
}

bool IsBlockDevice(const Zyn::Util::YUnxHandle& handle)
{
    try
    {
        return S_ISBLK(Stat(handle).st_mode);
    }
    catch (const Zyn::Exception::YError&)
    {
        return false;
    }
}

// GetSize does not serve for this, as st_size is 0 for a block device on Linux.
unsigned long long GetBlockDeviceSize(const Zyn::Util::YUnxHandle& handle)
{
    unsigned long long size = 0;
    const int error = Linux::GetBlockDeviceSize(handle.GetDescriptor(), size);
    if (error != 0)
        Detail::RaiseErrno(error, Detail::kLogCritical, Site("GetBlockDeviceSize", __LINE__));
    return size;
}

unsigned int GetBlockSize(const YPath& path)
{
    return static_cast<unsigned int>(Stat(path).st_blksize);
}

} // namespace File
} // namespace Zyn
