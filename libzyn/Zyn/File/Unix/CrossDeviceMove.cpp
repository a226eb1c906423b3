#include "Zyn/File/Unix/CrossDeviceMove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/Unix/Linux/MountRoot.h"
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
    // Whether it concerns the destination's own name (an EEXIST there is
    // someone else's entry).
    bool atTop = false;
};

// A mount point found inside the source tree.
struct MountFound
{
    std::string path;
};

[[noreturn]] void Fail(const std::string& what)
{
    throw MoveFailure{errno, what, false};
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

void CopyData(int in, int out, std::vector<char>& buffer)
{
    // One buffer for the whole move, made at the first file.
    if (buffer.empty())
        buffer.resize(1 << 20);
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

// What the copy took from one source entry and what it made for it: the
// source's status as copied, the copy's device and inode, and for a directory
// the entries copied into it. The removal of the source and the clean-up of a
// failed copy act on these records alone, never on a listing made later.
struct CopiedNode
{
    std::string name;
    struct stat source;
    bool made = false;
    dev_t copyDevice = 0;
    ino_t copyInode = 0;
    std::vector<CopiedNode> children;
};

bool SameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameContent(const struct stat& a, const struct stat& b)
{
    return SameInode(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool Unchanged(const struct stat& a, const struct stat& b)
{
    return SameContent(a, b) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void NoteMade(int dstDir, const char* dstName, CopiedNode& node)
{
    struct stat made;
    if (::fstatat(dstDir, dstName, &made, AT_SYMLINK_NOFOLLOW) != 0)
        Fail("reading the copy's status");
    node.made = true;
    node.copyDevice = made.st_dev;
    node.copyInode = made.st_ino;
}

void CopyNode(int srcDir, const char* srcName, int dstDir, const char* dstName, CopiedNode& node,
              std::vector<char>& buffer)
{
    struct stat& status = node.source;
    if (::fstatat(srcDir, srcName, &status, AT_SYMLINK_NOFOLLOW) != 0)
        Fail("reading the source's status");

    if (S_ISREG(status.st_mode))
    {
        Zyn::Util::YUnxHandle in(OpenAt(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), true);
        if (!in.IsValid())
            Fail("opening the source");
        // The status of what is read: a file renamed over the name since the
        // first look is recorded as itself.
        if (::fstat(in.GetDescriptor(), &status) != 0)
            Fail("reading the source's status");
        Zyn::Util::YUnxHandle out(
            OpenAt(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600), true);
        if (!out.IsValid())
            Fail("creating the copy");
        struct stat made;
        if (::fstat(out.GetDescriptor(), &made) != 0)
            Fail("reading the copy's status");
        node.made = true;
        node.copyDevice = made.st_dev;
        node.copyInode = made.st_ino;
        CopyData(in.GetDescriptor(), out.GetDescriptor(), buffer);
        ApplyOwnerModeTimes(out.GetDescriptor(), status);
        if (::fsync(out.GetDescriptor()) != 0)
            Fail("syncing the copy");
        // A file written to during the copy counts as changed: its status
        // after the copy no longer equals the recorded one, so it stays.
        struct stat after;
        if (::fstat(in.GetDescriptor(), &after) == 0 && !Unchanged(after, status))
            status.st_mtim.tv_nsec = -1;
    }
    else if (S_ISDIR(status.st_mode))
    {
        Zyn::Util::YUnxHandle from(OpenAt(srcDir, srcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW),
                                   true);
        if (!from.IsValid())
            Fail("opening a directory");
        if (::fstat(from.GetDescriptor(), &status) != 0)
            Fail("reading the source's status");
        if (::mkdirat(dstDir, dstName, 0700) != 0)
            Fail("creating the copy");
        NoteMade(dstDir, dstName, node);
        Zyn::Util::YUnxHandle to(OpenAt(dstDir, dstName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW),
                                 true);
        if (!to.IsValid())
            Fail("opening a directory");
        struct stat opened;
        if (::fstat(to.GetDescriptor(), &opened) != 0 || opened.st_dev != node.copyDevice ||
            opened.st_ino != node.copyInode)
        {
            errno = ESTALE;
            Fail("opening a directory");
        }
        for (const std::string& name : ListNames(from.GetDescriptor()))
        {
            node.children.emplace_back();
            node.children.back().name = name;
            CopyNode(from.GetDescriptor(), name.c_str(), to.GetDescriptor(), name.c_str(),
                     node.children.back(), buffer);
        }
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
        NoteMade(dstDir, dstName, node);
        if (::fchownat(dstDir, dstName, status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
            (errno != EPERM || ::geteuid() == 0))
            Fail("setting the owner");
        const struct timespec times[2] = {status.st_atim, status.st_mtim};
        if (::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW) != 0)
            Fail("setting the times");
        // A link replaced while its text was read counts as changed.
        struct stat after;
        if (::fstatat(srcDir, srcName, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
            !Unchanged(after, status))
            status.st_mtim.tv_nsec = -1;
    }
    else
    {
        // FIFOs, sockets and device nodes are made anew.
        if (::mknodat(dstDir, dstName, status.st_mode, status.st_rdev) != 0)
            Fail("creating the copy");
        NoteMade(dstDir, dstName, node);
        Zyn::Util::YUnxHandle made(OpenAt(dstDir, dstName, O_PATH | O_NOFOLLOW), true);
        if (!made.IsValid())
            Fail("opening the copy");
        const std::string self = "/proc/self/fd/" + std::to_string(made.GetDescriptor());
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

// Removes, below the open destination directory dstDir, exactly what the
// copy recorded in node made: an entry whose device and inode are no longer
// the copy's is someone else's, and a directory that holds other entries
// stays with them.
void RemoveMade(int dstDir, const CopiedNode& node)
{
    if (!node.made)
        return;
    struct stat status;
    if (::fstatat(dstDir, node.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        status.st_dev != node.copyDevice || status.st_ino != node.copyInode)
        return;
    if (!S_ISDIR(status.st_mode))
    {
        (void)::unlinkat(dstDir, node.name.c_str(), 0);
        return;
    }
    Zyn::Util::YUnxHandle dir(
        OpenAt(dstDir, node.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW), true);
    struct stat opened;
    if (!dir.IsValid() || ::fstat(dir.GetDescriptor(), &opened) != 0 || !SameInode(opened, status))
        return;
    for (const CopiedNode& child : node.children)
        RemoveMade(dir.GetDescriptor(), child);
    (void)::unlinkat(dstDir, node.name.c_str(), AT_REMOVEDIR);
}

// A private name in the same directory, for an entry set aside before it is
// removed.
std::string AsideName()
{
    static std::atomic<unsigned long> counter(0);
    return ".zyn-moved-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Removes from the open source directory srcDir (shown as path) what the copy
// took, as recorded in node. An entry that is new or no longer what was
// copied stays; the first such path is kept in kept.
void RemoveCopied(int srcDir, const std::string& path, const CopiedNode& node, std::string& kept)
{
    const auto keep = [&](const std::string& which) {
        if (kept.empty())
            kept = which;
    };
    const char* name = node.name.c_str();
    struct stat now;
    if (::fstatat(srcDir, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno != ENOENT)
            keep(path);
        return;
    }
    if (S_ISDIR(node.source.st_mode))
    {
        if (!S_ISDIR(now.st_mode) || !SameInode(now, node.source))
        {
            keep(path);
            return;
        }
        Zyn::Util::YUnxHandle dir(OpenAt(srcDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), true);
        struct stat opened;
        if (!dir.IsValid() || ::fstat(dir.GetDescriptor(), &opened) != 0 ||
            !SameInode(opened, node.source))
        {
            keep(path);
            return;
        }
        for (const CopiedNode& child : node.children)
            RemoveCopied(dir.GetDescriptor(), path + "/" + child.name, child, kept);
        if (::unlinkat(srcDir, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
            return;
        // Entries that were not copied are still in it: name the first.
        std::vector<std::string> left;
        try
        {
            left = ListNames(dir.GetDescriptor());
        }
        catch (const MoveFailure&)
        {
        }
        keep(left.empty() ? path : path + "/" + left.front());
        return;
    }
    if (!Unchanged(now, node.source))
    {
        keep(path);
        return;
    }
    // Set aside under a private name first, so that an entry renamed over
    // the name after the check above is never the one removed.
    const std::string aside = AsideName();
    if (::renameat2(srcDir, name, srcDir, aside.c_str(), RENAME_NOREPLACE) != 0)
    {
        if (errno != ENOENT)
            keep(path);
        return;
    }
    struct stat setAside;
    if (::fstatat(srcDir, aside.c_str(), &setAside, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameContent(setAside, node.source))
    {
        (void)::unlinkat(srcDir, aside.c_str(), 0);
        return;
    }
    keep(path);
    if (::renameat2(srcDir, aside.c_str(), srcDir, name, RENAME_NOREPLACE) != 0)
        kept = path + " (kept as " + aside + ")";
}

// Refuses a source tree that holds a mount point, before anything is copied:
// the walk below is read-only.
void CheckNoMount(int dirFd, const std::string& path, dev_t device)
{
    for (const std::string& name : ListNames(dirFd))
    {
        struct stat status;
        if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode))
            continue;
        const std::string childPath = path + "/" + name;
        Zyn::Util::YUnxHandle child(
            OpenAt(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW), true);
        if (!child.IsValid())
            continue;
        if (status.st_dev != device || Linux::IsMountRoot(child.GetDescriptor()))
        {
            throw MountFound{childPath};
        }
        CheckNoMount(child.GetDescriptor(), childPath, device);
    }
}

// The directory that holds path, opened, and the last component of path.
Zyn::Util::YUnxHandle OpenParent(const YPath& path, std::string& name)
{
    YPath parent = path.RemoveFile();
    if (parent.IsEmpty())
        parent = YPath(Zyn::YString("."));
    name = YPath::GetFileFromPath(path.AsUnixPath(), "/");
    Zyn::Util::YUnxHandle dir(OpenAt(AT_FDCWD, parent.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY),
                              true);
    if (!dir.IsValid())
        Fail("opening the containing directory");
    return dir;
}

} // namespace

void MoveAcrossDevices(const YPath& source, const YPath& destination)
{
    const std::string from = source.AsUnixPath();
    const std::string to = destination.AsUnixPath();
    const auto raise = [&](const MoveFailure& failure) {
        if (failure.error == EEXIST && failure.atTop)
            RaiseCode(ZYNERR_FILE_EXISTS, kLogZynExc, ErrorSite{kFile, "Rename", __LINE__},
                      "Could not move " + from + " to " + to + ": the destination exists");
        RaiseErrno(failure.error, kLogZynExc, ErrorSite{kFile, "Rename", __LINE__},
                   "Could not move " + from + " to " + to +
                       " across file systems: " + failure.what);
    };

    std::string sourceName;
    std::string destinationName;
    Zyn::Util::YUnxHandle sourceDir;
    Zyn::Util::YUnxHandle destinationDir;
    CopiedNode copied;
    std::vector<char> buffer;
    try
    {
        sourceDir = OpenParent(source, sourceName);
        destinationDir = OpenParent(destination, destinationName);
        copied.name = destinationName;
        struct stat status;
        if (::fstatat(sourceDir.GetDescriptor(), sourceName.c_str(), &status,
                      AT_SYMLINK_NOFOLLOW) != 0)
            Fail("reading the source's status");
        if (S_ISDIR(status.st_mode))
        {
            Zyn::Util::YUnxHandle top(OpenAt(sourceDir.GetDescriptor(), sourceName.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW),
                                      true);
            if (!top.IsValid())
                Fail("opening a directory");
            if (Linux::IsMountRoot(top.GetDescriptor()))
                throw MountFound{from};
            CheckNoMount(top.GetDescriptor(), from, status.st_dev);
        }
        struct stat existing;
        if (::fstatat(destinationDir.GetDescriptor(), destinationName.c_str(), &existing,
                      AT_SYMLINK_NOFOLLOW) == 0)
        {
            errno = EEXIST;
            Fail("creating the copy");
        }
    }
    catch (MoveFailure& failure)
    {
        failure.atTop = true;
        raise(failure);
    }
    catch (const MountFound& mount)
    {
        RaiseCode(ZYNERR_INVALID_PARAM, kLogCritical, ErrorSite{kFile, "Rename", __LINE__},
                  "Cannot remove unix mount point: " + mount.path);
    }

    try
    {
        CopyNode(sourceDir.GetDescriptor(), sourceName.c_str(), destinationDir.GetDescriptor(),
                 destinationName.c_str(), copied, buffer);
        if (::fsync(destinationDir.GetDescriptor()) != 0)
            Fail("syncing the destination's directory");
    }
    catch (MoveFailure& failure)
    {
        // Only what this call made is removed, by the records of the copy.
        failure.atTop = !copied.made;
        RemoveMade(destinationDir.GetDescriptor(), copied);
        raise(failure);
    }
    catch (const MountFound& mount)
    {
        RemoveMade(destinationDir.GetDescriptor(), copied);
        RaiseCode(ZYNERR_INVALID_PARAM, kLogCritical, ErrorSite{kFile, "Rename", __LINE__},
                  "Cannot remove unix mount point: " + mount.path);
    }

    copied.name = sourceName;
    std::string kept;
    RemoveCopied(sourceDir.GetDescriptor(), from, copied, kept);
    if (!kept.empty())
    {
        RaiseCode(ZYNERR_DIR_DELETE_NOT_EMPTY, kLogZynExc, ErrorSite{kFile, "Rename", __LINE__},
                  "Moved " + from + " to " + to +
                      " but kept in the source what changed or appeared during the move: " + kept);
    }
}

} // namespace Detail
} // namespace File
} // namespace Zyn
