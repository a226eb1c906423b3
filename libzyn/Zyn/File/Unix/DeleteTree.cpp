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
#include "Zyn/File/Unix/DescriptorChain.h"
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

// Gives the open directory (shown by where) owner write permission, so that
// it can be emptied, after checking that it is no mount point and lies on
// device. The mode is changed on the descriptor, never through a name.
template <typename Where>
void PrepareDirectory(int fd, const struct stat& status, dev_t device, const Where& where)
{
    if (status.st_dev != device || Linux::IsMountRoot(fd))
        RaiseMountPoint(where(), __LINE__);
    if ((status.st_mode & S_IWUSR) == 0)
        ::fchmod(fd, (status.st_mode & 07777) | S_IWUSR); // a failure shows in the removals
}

struct Level
{
    std::string name;
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Removes everything below the directory name in parentFd (shown as path),
// then the directory itself, each entry relative to its parent's descriptor:
// a directory swapped for a link is removed as the link, never followed, and
// any depth is reached.
void RemoveTreeAt(int parentFd, const std::string& name, const YString& path)
{
    std::vector<Level> levels;
    // The path of the deepest level (with child, of that entry), for errors.
    const auto where = [&](const std::string& child = std::string()) {
        std::string text = path;
        for (std::size_t i = 1; i < levels.size(); ++i)
            text += "/" + levels[i].name;
        if (!child.empty())
            text += "/" + child;
        return YString(text);
    };

    Detail::YDescriptorChain chain;
    if (chain.Open(parentFd, name.c_str()) < 0)
    {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            RemoveEntryAt(parentFd, name.c_str(), path);
        else if (error != ENOENT)
            Detail::RaiseErrno(error, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__), path);
        return;
    }
    const dev_t device = chain.CurrentStatus().st_dev;
    PrepareDirectory(chain.Current(), chain.CurrentStatus(), device, [&] { return path; });
    levels.emplace_back();
    levels.back().name = name;
    int error = Detail::ReadNames(chain.Current(), levels.back().names);
    if (error != 0)
        Detail::RaiseErrno(error, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__), path);

    while (!levels.empty())
    {
        Level& level = levels.back();
        if (level.next == level.names.size())
        {
            const std::string done = level.name;
            levels.pop_back();
            if (!chain.Leave())
            {
                Detail::RaiseErrno(errno, Detail::kLogCritical, Site("DeleteRecursive", __LINE__),
                                   "Cannot enter again " + where());
            }
            if (levels.empty())
                break;
            RemoveDirectoryAt(chain.Current(), done.c_str(), where(done));
            continue;
        }
        const std::string child = level.names[level.next++];
        struct stat status;
        if (::fstatat(chain.Current(), child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                continue;
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__),
                               where(child));
        }
        if (!S_ISDIR(status.st_mode))
        {
            RemoveEntryAt(chain.Current(), child.c_str(), where(child));
            continue;
        }
        if (status.st_dev != device)
            RaiseMountPoint(where(child), __LINE__);
        if (chain.Enter(child.c_str()) < 0)
        {
            error = errno;
            // Swapped for a link or a file since it was examined: removed
            // as what it is now.
            if (error == ELOOP || error == ENOTDIR)
                RemoveEntryAt(chain.Current(), child.c_str(), where(child));
            else if (error != ENOENT)
                Detail::RaiseErrno(error, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__),
                                   where(child));
            continue;
        }
        levels.emplace_back();
        levels.back().name = child;
        PrepareDirectory(chain.Current(), chain.CurrentStatus(), device, [&] { return where(); });
        error = Detail::ReadNames(chain.Current(), levels.back().names);
        if (error != 0)
            Detail::RaiseErrno(error, Detail::kLogZynExc, Site("DeleteRecursive", __LINE__),
                               where());
    }
    RemoveDirectoryAt(parentFd, name.c_str(), path);
}

// The directory that holds path, opened, and path's last component; an
// empty handle when that directory does not exist.
Util::YUnxHandle OpenParent(const YPath& path, std::string& name, const char* function)
{
    YPath parent = path.RemoveFile();
    if (parent.IsEmpty())
        parent = YPath(YString("."));
    name = YPath::GetFileFromPath(path.AsUnixPath(), "/");
    int fd = -1;
    do
        fd = ::open(parent.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != ENOENT)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site(function, __LINE__), path.AsUnixPath());
    return Util::YUnxHandle(fd, true);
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
    std::string name;
    const Util::YUnxHandle parent = OpenParent(path, name, "DeleteRecursive");
    if (!parent.IsValid())
        return;
    RemoveTreeAt(parent.GetDescriptor(), name, text);
}

void DeleteDirectory(const YPath& path, bool recursive)
{
    if (recursive)
    {
        DeleteRecursive(path);
        return;
    }
    // Everything through descriptors: the name is opened without following
    // a link, the mode changed on what was opened and the directory removed
    // from its parent's descriptor.
    std::string name;
    const Util::YUnxHandle parent = OpenParent(path, name, "DeleteDirectory");
    if (!parent.IsValid())
        return;
    int fd = -1;
    do
        fd = ::openat(parent.GetDescriptor(), name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return;
        Detail::RaiseErrno(errno == ELOOP ? ENOTDIR : errno, Detail::kLogCritical,
                           Site("DeleteDirectory", __LINE__));
    }
    const Util::YUnxHandle dir(fd, true);
    struct stat status;
    if (::fstat(fd, &status) == 0 && (status.st_mode & S_IWUSR) == 0)
        ::fchmod(fd, (status.st_mode & 07777) | S_IWUSR);
    while (::unlinkat(parent.GetDescriptor(), name.c_str(), AT_REMOVEDIR) != 0)
    {
        if (errno == ENOENT)
            return;
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogCritical, Site("DeleteDirectory", __LINE__));
    }
}
} // namespace File
} // namespace Zyn
