/*
 * Reads the target of a symbolic link and sets the owner and times of the link itself, not of what
 * it points to. Reading by path uses the same loop as reading relative to an open directory. A
 * failed system call is raised with its errno and the path.
 */
#include "zovIzizod/File/SymbolicLinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zovIzizod/Core/Error.h"
#include "zovIzizod/File/Unix/TimeSpec.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/Unix/SymbolicLinks";
}

Zyn::YString ReadSymbolicLink(const Zyn::File::YPath& path)
{
    return ReadSymbolicLinkAt(AT_FDCWD, path.AsUnixPath(), path);
}

// An empty name reads the link that directory itself is open on, as YFile::OpenAt needs; path
// serves only the error text.
Zyn::YString ReadSymbolicLinkAt(int directory, const Zyn::YString& name,
                                const Zyn::File::YPath& path)
{
    std::vector<char> buffer(256);
    for (;;)
    {
        const ssize_t n = ::readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "ReadSymbolicLink",
                               "Cannot read symbolic link " + path.AsUnixPath());
        // readlinkat cuts a long target short without an error, so only a count below the buffer
        // size proves it whole: a 256-byte target fills the first buffer and is read again with
        // 512.
        if (static_cast<std::size_t>(n) < buffer.size())
            return Zyn::YString(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

void SetSymbolicLinkOwner(const Zyn::File::YPath& path, unsigned int userId, unsigned int groupId)
{
    if (::lchown(path.AsUnixPath().c_str(), userId, groupId) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetSymbolicLinkOwner",
                           "Could not set the owner of " + path.AsUnixPath());
}

void SetSymbolicLinkTime(const Zyn::File::YPath& path, long long accessTime,
                         long long modificationTime)
{
    const struct timespec times[2] = {ToTimespec(accessTime), ToTimespec(modificationTime)};
    if (::utimensat(AT_FDCWD, path.AsUnixPath().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetSymbolicLinkTime",
                           "Could not set the times of " + path.AsUnixPath());
}

} // namespace File
} // namespace Backup
