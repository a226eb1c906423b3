/*
 * Turns file status into the framework's attribute bits and times, and writes permission bits and
 * times back. Path queries examine a final symbolic link itself, whereas chmod and utimensat as
 * called here follow it. Setters that change one part of the status read the rest first and write
 * it back with the new value. Reading and writing are separate system calls, so a change made by
 * another process in between can be overwritten.
 */
#include "Zyn/File/Attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/FileHandle.h"
#include "Zyn/File/Unix/Linux/FileServices.h"

namespace Zyn
{
namespace File
{

namespace
{

const char* const kFile = "libzyn/Zyn/File/Unix/Attributes";

Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return Detail::ErrorSite{kFile, function, line};
}

// The attributes that the status alone decides.
unsigned int StatusAttributes(const struct stat& status, unsigned long long& size)
{
    const mode_t type = status.st_mode & S_IFMT;
    size =
        (type == S_IFDIR || type == S_IFLNK) ? 0 : static_cast<unsigned long long>(status.st_size);
    unsigned int attributes = 0;
    if (type == S_IFLNK)
        attributes |= ATTRIBUTE_SYMBOLIC_LINK;
    // Regular files get no type bit. FIFOs, sockets and devices count as special; a link is
    // excluded because it has its own bit.
    if (type == S_IFDIR)
        attributes |= ATTRIBUTE_DIRECTORY;
    else if (type != S_IFREG && type != S_IFLNK)
        attributes |= ATTRIBUTE_SPECIAL;
    // Directories are left out because their link count commonly reaches 2 without any hard link
    // made by a user, through "." and the ".." of subdirectories.
    if (type != S_IFDIR && status.st_nlink >= 2)
        attributes |= ATTRIBUTE_HARD_LINKED;
    // Only the owner's write bit decides, not whether the caller could write: 0444 is read-only,
    // 0644 and 0200 are not.
    if ((status.st_mode & S_IWUSR) == 0)
        attributes |= ATTRIBUTE_READ_ONLY;
    return attributes;
}

// Writes access and modification times (whole seconds) through the path,
// following a final link. ZYNERR_FILE_STAT (109) on failure.
void WriteTimes(const YPath& path, long long aSeconds, long long mSeconds, const char* function)
{
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(aSeconds);
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(mSeconds);
    times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path.AsUnixPath().c_str(), times, 0) != 0)
        Detail::RaiseCode(ZYNERR_FILE_STAT, Detail::kLogZynExc, Site(function, __LINE__));
}

void Chmod(const YPath& path, mode_t mode, unsigned int mask, const Zyn::YString& text,
           const char* function)
{
    // Only an interrupted call is repeated; any other errno raises with the caller's mask and
    // text.
    while (::chmod(path.AsUnixPath().c_str(), mode) != 0)
    {
        if (errno != EINTR)
            Detail::RaiseErrno(errno, mask, Site(function, __LINE__), text);
    }
}

Zyn::YString FailedToStat(const YPath& path)
{
    return "Failed to stat " + path.AsUnixPath();
}

// The status and the creation time (birth, or status change without one).
struct stat StatWithCreation(const YPath& path, long long& creation)
{
    struct stat status;
    long long birth = 0;
    // The error number comes back as the result, not through errno, and 0 means success. The site
    // says "Stat", so the failure reads like one from Stat.
    const int error = Linux::StatWithBirthTime(path.AsUnixPath().c_str(), status, birth);
    if (error != 0)
        Detail::RaiseErrno(error, Detail::kLogZynExc, Site("Stat", __LINE__), FailedToStat(path));
    // A birth time of 0 stands for "none kept", and the status change time then takes its place.
    creation = birth != 0 ? birth : static_cast<long long>(status.st_ctim.tv_sec);
    return status;
}

} // namespace

// The caller supplies the parent's device, so no second lstat is needed for each entry of a
// listing. An entry on device 5 under a parent on device 3 is a mount point.
unsigned int NormalizeAttributes(const struct stat& status, unsigned long long parentDevice,
                                 unsigned long long& size)
{
    unsigned int attributes = StatusAttributes(status, size);
    if (static_cast<unsigned long long>(status.st_dev) != parentDevice)
        attributes |= ATTRIBUTE_MOUNT_POINT;
    return attributes;
}

unsigned int NormalizeAttributes(const YPath& path, const struct stat& status,
                                 unsigned long long& size)
{
    unsigned int attributes = StatusAttributes(status, size);
    const YPath parent = path.RemoveFile();
    struct stat parentStatus;
    // A path without a parent part, or whose parent cannot be examined, is simply not marked as a
    // mount point; no error is raised.
    if (!parent.IsEmpty() && ::lstat(parent.AsUnixPath().c_str(), &parentStatus) == 0 &&
        parentStatus.st_dev != status.st_dev)
        attributes |= ATTRIBUTE_MOUNT_POINT;
    // ATTRIBUTE_HIDDEN is never set: there is no Finder information here.
    return attributes;
}

unsigned int GetAttributes(const YPath& path)
{
    unsigned long long size = 0;
    return NormalizeAttributes(path, Stat(path), size);
}

unsigned int GetAttributesNoException(const YPath& path)
{
    struct stat status;
    // Callers must compare the result with INVALID_ATTRIBUTES before testing bits, since it
    // replaces them when the path cannot be examined.
    if (::lstat(path.AsUnixPath().c_str(), &status) != 0)
        return INVALID_ATTRIBUTES;
    unsigned long long size = 0;
    return NormalizeAttributes(path, status, size);
}

void SetAttributes(const YPath& path, unsigned int attributes)
{
    const struct stat status = Stat(path);
    // chmod would follow the link and change its target, so a link is left as it is, times
    // included.
    if (S_ISLNK(status.st_mode))
        return;
    // Keeps the set-id and sticky bits along with the permissions, so only the owner's write bit
    // changes: 0755 becomes 0555 with the read-only bit, and 0444 becomes 0644 without it.
    mode_t mode = status.st_mode & 07777;
    if ((attributes & ATTRIBUTE_READ_ONLY) != 0)
        mode &= static_cast<mode_t>(~S_IWUSR);
    else
        mode |= S_IWUSR;
    // The archive bit is expressed as a modification time of now. The access time is passed back
    // as read, because utimensat sets both.
    if ((attributes & ATTRIBUTE_ARCHIVE) != 0)
    {
        struct timespec times[2];
        times[0] = status.st_atim;
        times[1].tv_sec = 0;
        times[1].tv_nsec = UTIME_NOW;
        ::utimensat(AT_FDCWD, path.AsUnixPath().c_str(), times, 0);
    }
    Chmod(path, mode, Detail::kLogZynExc, Zyn::YString(), "SetAttributes");
}

unsigned int GetModeFlags(const YPath& path)
{
    return Stat(path).st_mode;
}

void SetModeFlags(const YPath& path, unsigned int mode)
{
    // The test looks at the type bits in mode, not at the path. A mode that GetModeFlags read from
    // a link is therefore ignored instead of being applied to the link's target.
    if ((mode & S_IFMT) == S_IFLNK)
        return;
    // Drops the file type bits, which chmod cannot change: 0100644 is applied as 0644.
    Chmod(path, static_cast<mode_t>(mode & 0xFFFF) & 07777, Detail::kLogCritical,
          "Failed to set mode flags on file: " + path.AsUnixPath(), "SetModeFlags");
}

bool IsPathCaseSensitive(const YPath& path)
{
    return Linux::IsCaseSensitive(path.AsUnixPath().c_str());
}

bool IsHardLink(const YPath& path)
{
    return Stat(path).st_nlink > 1;
}

YPath NormalizePathCase(const YPath& path)
{
    // Gives back the spelling it receives, so SetPathMap stores paths as the caller wrote them.
    return path;
}

bool DoesFileExist(const YPath& path)
{
    struct stat status;
    // A dangling link exists by this test, since lstat does not follow it. Any lstat failure, such
    // as a parent that may not be searched, answers false.
    return ::lstat(path.AsUnixPath().c_str(), &status) == 0;
}

bool IsSymbolicLink(const YPath& path)
{
    return (GetAttributes(path) & ATTRIBUTE_SYMBOLIC_LINK) != 0;
}

bool IsDir(const YPath& path)
{
    return (GetAttributes(path) & ATTRIBUTE_DIRECTORY) != 0;
}

// Everything but a directory counts as a file, links and devices included. A path that cannot be
// examined raises instead of answering false.
bool IsFile(const YPath& path)
{
    return (GetAttributes(path) & ATTRIBUTE_DIRECTORY) == 0;
}

bool IsMountPoint(const YPath& path)
{
    return (GetAttributes(path) & ATTRIBUTE_MOUNT_POINT) != 0;
}

Zyn::Time::YUtc GetATime(const YPath& path)
{
    return Zyn::Time::YUtc(Stat(path).st_atim.tv_sec);
}

Zyn::Time::YUtc GetMTime(const YPath& path)
{
    return Zyn::Time::YUtc(Stat(path).st_mtim.tv_sec);
}

Zyn::Time::YUtc GetCTime(const YPath& path)
{
    long long creation = 0;
    StatWithCreation(path, creation);
    return Zyn::Time::YUtc(creation);
}

void GetTimes(const YPath& path, Zyn::Time::YUtc* aTime, Zyn::Time::YUtc* cTime,
              Zyn::Time::YUtc* mTime)
{
    long long creation = 0;
    // One status call serves all three times, so they belong to the same moment. Null pointers are
    // skipped.
    const struct stat status = StatWithCreation(path, creation);
    if (aTime != nullptr)
        *aTime = Zyn::Time::YUtc(status.st_atim.tv_sec);
    if (cTime != nullptr)
        *cTime = Zyn::Time::YUtc(creation);
    if (mTime != nullptr)
        *mTime = Zyn::Time::YUtc(status.st_mtim.tv_sec);
}

void SetATime(const YPath& path, const Zyn::Time::YUtc& time)
{
    const struct stat status = Stat(path);
    // utimensat writes both times, so the modification time just read is handed back with the new
    // access time.
    WriteTimes(path, time.GetSeconds(), status.st_mtim.tv_sec, "SetATime");
}

void SetMTime(const YPath& path, const Zyn::Time::YUtc& time)
{
    const struct stat status = Stat(path);
    WriteTimes(path, status.st_atim.tv_sec, time.GetSeconds(), "SetMTime");
}

void SetCTime(const YPath& path, const Zyn::Time::YUtc& /*time*/)
{
    // The creation time is not changed. The status is read only so that a path that cannot be
    // examined still raises.
    Stat(path);
}

void GetTimes(const Zyn::Util::YUnxHandle& handle, Zyn::Time::YUtc* aTime, Zyn::Time::YUtc* cTime,
              Zyn::Time::YUtc* mTime)
{
    const struct stat status = Stat(handle);
    if (aTime != nullptr)
        *aTime = Zyn::Time::YUtc(status.st_atim.tv_sec);
    // This form reports the status change time without looking for a birth time, so it can differ
    // from the path form for the same file.
    if (cTime != nullptr)
        *cTime = Zyn::Time::YUtc(status.st_ctim.tv_sec);
    if (mTime != nullptr)
        *mTime = Zyn::Time::YUtc(status.st_mtim.tv_sec);
}

void SetATime(const Zyn::Util::YUnxHandle& handle, const YPath& path, const Zyn::Time::YUtc& time)
{
    // The time to keep comes from the open file but the write goes through path, so both must name
    // the same file.
    const struct stat status = Stat(handle);
    WriteTimes(path, time.GetSeconds(), status.st_mtim.tv_sec, "SetATime");
}

void SetMTime(const Zyn::Util::YUnxHandle& handle, const YPath& path, const Zyn::Time::YUtc& time)
{
    const struct stat status = Stat(handle);
    WriteTimes(path, status.st_atim.tv_sec, time.GetSeconds(), "SetMTime");
}

void SetCTime(const Zyn::Util::YUnxHandle& handle, const YPath& /*path*/,
              const Zyn::Time::YUtc& /*time*/)
{
    // As in the path form, nothing is written; only a handle whose status cannot be read raises.
    Stat(handle);
}

} // namespace File
} // namespace Zyn
