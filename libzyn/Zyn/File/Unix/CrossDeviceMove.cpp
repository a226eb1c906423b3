#include "Zyn/File/Unix/CrossDeviceMove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Zyn/File/FileError.h"
#include "Zyn/Util/YUnxHandle.h"

namespace Zyn
{
namespace File
{
namespace Detail
{

namespace
{

const char* const kFile = "libzyn/Zyn/File/Unix/CrossDeviceMove";

// A failed step: its errno and what it was doing.
struct MoveFailure
{
    int error;
    std::string what;
};

[[noreturn]] void Fail(const std::string& what)
{
    throw MoveFailure{errno, what};
}

int OpenAt(int dirFd, const char* name, int flags, mode_t mode = 0)
{
    for (;;)
    {
        const int fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// The names in an open directory, "." and ".." left out.
std::vector<std::string> ListNames(int dirFd)
{
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return {};
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr)
    {
        ::close(copy);
        return {};
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
    {
        errno = error;
        Fail("reading a directory");
    }
    return names;
}

// Owner, permission bits and times of the copy, as the source has them. A
// caller that is not root cannot give files away; the owner is then kept.
void ApplyOwnerModeTimes(int fd, const struct stat& status)
{
    if (::fchown(fd, status.st_uid, status.st_gid) != 0 && (errno != EPERM || ::geteuid() == 0))
        Fail("setting the owner");
    if (::fchmod(fd, status.st_mode & 07777) != 0)
        Fail("setting the mode");
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(fd, times) != 0)
        Fail("setting the times");
}

void CopyData(int in, int out)
{
    std::vector<char> buffer(1 << 20);
    for (;;)
    {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            Fail("reading the source");
        }
        if (n == 0)
            return;
        ssize_t done = 0;
        while (done < n)
        {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0)
            {
                if (errno == EINTR)
                    continue;
                Fail("writing the copy");
            }
            done += w;
        }
    }
}

void CopyNode(int srcDir, const char* srcName, int dstDir, const char* dstName)
{
    struct stat status;
    if (::fstatat(srcDir, srcName, &status, AT_SYMLINK_NOFOLLOW) != 0)
        Fail("reading the source's status");

    if (S_ISREG(status.st_mode))
    {
        Zyn::Util::YUnxHandle in(OpenAt(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), true);
        if (!in.IsValid())
            Fail("opening the source");
        Zyn::Util::YUnxHandle out(
            OpenAt(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600), true);
        if (!out.IsValid())
            Fail("creating the copy");
        CopyData(in.GetDescriptor(), out.GetDescriptor());
        ApplyOwnerModeTimes(out.GetDescriptor(), status);
        if (::fsync(out.GetDescriptor()) != 0)
            Fail("syncing the copy");
    }
    else if (S_ISDIR(status.st_mode))
    {
        if (::mkdirat(dstDir, dstName, 0700) != 0)
            Fail("creating the copy");
        Zyn::Util::YUnxHandle from(OpenAt(srcDir, srcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW),
                                   true);
        Zyn::Util::YUnxHandle to(OpenAt(dstDir, dstName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW),
                                 true);
        if (!from.IsValid() || !to.IsValid())
            Fail("opening a directory");
        for (const std::string& name : ListNames(from.GetDescriptor()))
            CopyNode(from.GetDescriptor(), name.c_str(), to.GetDescriptor(), name.c_str());
        ApplyOwnerModeTimes(to.GetDescriptor(), status);
        if (::fsync(to.GetDescriptor()) != 0)
            Fail("syncing the copy");
    }
    else if (S_ISLNK(status.st_mode))
    {
        // The stored text at its full length.
        std::string target(static_cast<std::string::size_type>(status.st_size) + 1, '\0');
        for (;;)
        {
            const ssize_t n = ::readlinkat(srcDir, srcName, &target[0], target.size());
            if (n < 0)
                Fail("reading the link");
            if (static_cast<std::string::size_type>(n) < target.size())
            {
                target.resize(static_cast<std::string::size_type>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlinkat(target.c_str(), dstDir, dstName) != 0)
            Fail("creating the link");
        if (::fchownat(dstDir, dstName, status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
            (errno != EPERM || ::geteuid() == 0))
            Fail("setting the owner");
        const struct timespec times[2] = {status.st_atim, status.st_mtim};
        if (::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW) != 0)
            Fail("setting the times");
    }
    else
    {
        // FIFOs, sockets and device nodes are made anew.
        if (::mknodat(dstDir, dstName, status.st_mode, status.st_rdev) != 0)
            Fail("creating the copy");
        Zyn::Util::YUnxHandle node(OpenAt(dstDir, dstName, O_PATH | O_NOFOLLOW), true);
        if (!node.IsValid())
            Fail("opening the copy");
        const std::string self = "/proc/self/fd/" + std::to_string(node.GetDescriptor());
        if (::fchownat(dstDir, dstName, status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
            (errno != EPERM || ::geteuid() == 0))
            Fail("setting the owner");
        if (::chmod(self.c_str(), status.st_mode & 07777) != 0)
            Fail("setting the mode");
        const struct timespec times[2] = {status.st_atim, status.st_mtim};
        if (::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW) != 0)
            Fail("setting the times");
    }
}

// Syncs the directory that holds path, so that the new name is durable.
void SyncParent(const YPath& path)
{
    YPath parent = path.RemoveFile();
    if (parent.IsEmpty())
        parent = YPath(Zyn::YString("."));
    Zyn::Util::YUnxHandle dir(OpenAt(AT_FDCWD, parent.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY),
                              true);
    if (!dir.IsValid() || ::fsync(dir.GetDescriptor()) != 0)
        Fail("syncing the destination's directory");
}

} // namespace

int RemoveTreeAt(int dirFd, const char* name)
{
    struct stat status;
    if (::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(status.st_mode))
        return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT ? 0 : errno;

    Zyn::Util::YUnxHandle dir(OpenAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), true);
    if (!dir.IsValid())
        return errno;
    int first = 0;
    try
    {
        for (const std::string& child : ListNames(dir.GetDescriptor()))
        {
            const int error = RemoveTreeAt(dir.GetDescriptor(), child.c_str());
            if (first == 0)
                first = error;
        }
    }
    catch (const MoveFailure& failure)
    {
        if (first == 0)
            first = failure.error;
    }
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0)
        first = errno;
    return first;
}

void MoveAcrossDevices(const YPath& source, const YPath& destination)
{
    const char* from = source.AsUnixPath().c_str();
    const char* to = destination.AsUnixPath().c_str();
    bool created = false;
    try
    {
        struct stat existing;
        if (::fstatat(AT_FDCWD, to, &existing, AT_SYMLINK_NOFOLLOW) == 0)
        {
            errno = EEXIST;
            Fail("creating the copy");
        }
        created = true;
        CopyNode(AT_FDCWD, from, AT_FDCWD, to);
        SyncParent(destination);
    }
    catch (const MoveFailure& failure)
    {
        // Only what this call made is removed; an EEXIST at the first step
        // means someone else's file is there.
        if (created && failure.error != EEXIST)
            RemoveTreeAt(AT_FDCWD, to);
        RaiseErrno(failure.error, kLogZynExc, ErrorSite{kFile, "Rename", __LINE__},
                   "Could not move " + source.AsUnixPath() + " to " + destination.AsUnixPath() +
                       " across file systems: " + failure.what);
    }
    const int error = RemoveTreeAt(AT_FDCWD, from);
    if (error != 0)
    {
        RaiseErrno(error, kLogZynExc, ErrorSite{kFile, "Rename", __LINE__},
                   "Moved " + source.AsUnixPath() + " to " + destination.AsUnixPath() +
                       " but could not remove the source");
    }
}

} // namespace Detail
} // namespace File
} // namespace Zyn
