#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/File/Unix/Linux/MountRoot.h"
#include "Zyn/Util/YUnxHandle.h"

namespace Zyn
{
namespace File
{
namespace
{
const char* const s_file = "libzyn/Zyn/File/Unix/DeleteTree";

Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return Detail::ErrorSite{s_file, function, line};
}

[[noreturn]] void RaiseMountPoint(const YString& path, unsigned int line)
{
    Detail::RaiseCode(ZYNERR_INVALID_PARAM, Detail::kLogCritical, Site("DeleteRecursive", line),
                      "Cannot remove unix mount point: " + path);
}

// Opens the directory called name in dirFd (a path for AT_FDCWD) without
// following a link: -1 with ELOOP or ENOTDIR when it is no directory (any
// more).
int OpenDirectoryAt(int dirFd, const char* name)
{
    for (;;)
    {
        const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// The names in the open directory, "." and ".." left out, bytes as stored.
std::vector<std::string> ListNames(int dirFd, const YString& path)
{
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* const dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr)
    {
        const int error = errno;
        if (listFd >= 0)
            ::close(listFd);
        Detail::RaiseErrno(error, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__), path);
    }
    std::vector<std::string> names;
    for (;;)
    {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        Detail::RaiseErrno(error, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__), path);
    return names;
}

// Checks that the open directory (shown as path) is no mount point and
// gives it owner write permission, so that it can be emptied; returns its
// device. The mode is changed on the descriptor, never through a link.
dev_t PrepareDirectory(int fd, const YString& path)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__), path);
    if (Linux::IsMountRoot(fd))
        RaiseMountPoint(path, __LINE__);
    if ((status.st_mode & S_IWUSR) == 0)
        ::fchmod(fd, (status.st_mode & 07777) | S_IWUSR); // a failure shows in the removals
    return status.st_dev;
}

void RemoveEntryAt(int dirFd, const char* name, const YString& path)
{
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__), path);
}

void RemoveDirectoryAt(int dirFd, const char* name, const YString& path)
{
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        Detail::RaiseErrno(errno, Detail::kLogCritical, Site("DeleteRecursive", __LINE__), path);
}

// Opens the directory called name in dirFd (shown as path) for the walk.
// An empty handle means there is nothing to walk: the entry vanished, or it
// was swapped for a link or a file since it was examined and has been
// removed as what it is now, never followed.
Util::YUnxHandle OpenForWalk(int dirFd, const char* name, const YString& path)
{
    Util::YUnxHandle dir(OpenDirectoryAt(dirFd, name), true);
    if (dir.IsValid())
        return dir;
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR)
        RemoveEntryAt(dirFd, name, path);
    else if (error != ENOENT)
        Detail::RaiseErrno(error, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__), path);
    return dir;
}

// Removes everything in the open directory dirFd, shown as path, whose tree
// lies on device.
void RemoveContents(int dirFd, const YString& path, dev_t device)
{
    for (const std::string& name : ListNames(dirFd, path))
    {
        const YString childPath = YPath::AppendPaths(path, YString(name), "/");
        struct stat status;
        if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                continue;
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__),
                               childPath);
        }
        if (!S_ISDIR(status.st_mode))
        {
            RemoveEntryAt(dirFd, name.c_str(), childPath);
            continue;
        }
        if (status.st_dev != device)
            RaiseMountPoint(childPath, __LINE__);

        const Util::YUnxHandle child = OpenForWalk(dirFd, name.c_str(), childPath);
        if (!child.IsValid())
            continue;
        if (PrepareDirectory(child.GetDescriptor(), childPath) != device)
            RaiseMountPoint(childPath, __LINE__);
        RemoveContents(child.GetDescriptor(), childPath, device);
        RemoveDirectoryAt(dirFd, name.c_str(), childPath);
    }
}

void RemoveDirectory(const YPath& path)
{
    while (::rmdir(path.AsUnixPath().c_str()) != 0)
    {
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogCritical, Site("DeleteDirectory", __LINE__));
    }
}
} // namespace

void DeleteRecursive(const YPath& path)
{
    const YString& text = path.AsUnixPath();
    struct stat status;
    if (::lstat(text.c_str(), &status) != 0)
    {
        if (errno == ENOENT)
            return;
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__), text);
    }
    if (!S_ISDIR(status.st_mode))
    {
        DeleteFile(path);
        return;
    }
    unsigned long long size = 0;
    if ((NormalizeAttributes(path, status, size) & ATTRIBUTE_MOUNT_POINT) != 0)
        RaiseMountPoint(text, __LINE__);

    Util::YUnxHandle top = OpenForWalk(AT_FDCWD, text.c_str(), text);
    if (!top.IsValid())
        return;
    const dev_t device = PrepareDirectory(top.GetDescriptor(), text);
    RemoveContents(top.GetDescriptor(), text, device);
    top.Close();
    RemoveDirectory(path);
}

void DeleteDirectory(const YPath& path, bool recursive)
{
    if (!DoesFileExist(path))
        return;
    SetAttributes(path, 0);
    if (recursive)
    {
        DeleteRecursive(path);
        return;
    }
    RemoveDirectory(path);
}
} // namespace File
} // namespace Zyn
