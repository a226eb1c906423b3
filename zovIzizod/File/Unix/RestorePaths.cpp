#include "zovIzizod/File/RestorePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "Zyn/Exception/ErrorCodes.h"
#include "zovIzizod/Core/Error.h"
#include "zovIzizod/Core/YJobPath.h"
#include "zovIzizod/File/Unix/TimeSpec.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/Unix/RestorePaths";
constexpr unsigned int kMostLinks = 40;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Zyn::Util::YUnxHandle Duplicate(int descriptor, const Zyn::YString& shown)
{
    Zyn::Util::YUnxHandle handle(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0), true);
    if (!handle.IsValid())
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "OpenRestoreDirectory",
                           "Could not open the restore root for " + shown);
    return handle;
}

// Opens name in directory as a directory without following a link,
// creating it (0700) when missing; -1 with errno set otherwise.
int OpenOrCreate(int directory, const Zyn::YString& name, bool create)
{
    int next = ::openat(directory, name.c_str(), kDirectoryFlags);
    if (next < 0 && errno == ENOENT && create)
    {
        if (::mkdirat(directory, name.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        next = ::openat(directory, name.c_str(), kDirectoryFlags);
    }
    return next;
}

[[noreturn]] void RaiseNotADirectory(int err, const Zyn::YString& walked, const Zyn::YString& shown)
{
    Zyn::YString what = "Could not open directory ";
    if (err == ELOOP || err == ENOTDIR)
        what = "A symbolic link that may not be followed or a file stands at ";
    Detail::RaiseErrno(err, Detail::kLogZynExc, __LINE__, kSource, "OpenRestoreDirectory",
                       what + walked + " on the way to " + shown);
}

// True when the link name in directory could only have been placed by root.
bool IsRootOnlyLink(int directory, const Zyn::YString& name)
{
    struct stat link;
    struct stat holder;
    if (::fstatat(directory, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode) || ::fstat(directory, &holder) != 0)
        return false;
    return link.st_uid == 0 && holder.st_uid == 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Zyn::YString ReadLinkAt(int directory, const Zyn::YString& name, const Zyn::YString& shown)
{
    std::vector<char> buffer(256);
    for (;;)
    {
        const ssize_t n = ::readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "OpenRestoreDirectory",
                               "Cannot read symbolic link " + shown);
        if (static_cast<std::size_t>(n) < buffer.size())
            return Zyn::YString(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// The names of a link's target, empty ones and "." dropped.
std::vector<Zyn::YString> TargetNames(const Zyn::YString& target)
{
    std::vector<Zyn::YString> names;
    std::size_t start = 0;
    while (start <= target.size())
    {
        std::size_t end = target.find('/', start);
        if (end == Zyn::YString::npos)
            end = target.size();
        const Zyn::YString name = target.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = end + 1;
    }
    return names;
}
} // namespace

std::vector<Zyn::YString> SplitRestoreNames(const Zyn::YString& path)
{
    std::vector<Zyn::YString> names;
    if (static_cast<const std::string&>(path).find('\0') != std::string::npos)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "SplitRestoreNames", "Not a path a file can be restored to: " + path);
    std::size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
    if (start == path.size())
        return names;
    for (;;)
    {
        std::size_t end = path.find('/', start);
        if (end == Zyn::YString::npos)
            end = path.size();
        const Zyn::YString name = path.substr(start, end - start);
        if (!YJobPath::IsSafeFilesystemName(name))
            Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                              "SplitRestoreNames", "Not a path a file can be restored to: " + path);
        names.push_back(name);
        if (end == path.size())
            break;
        start = end + 1;
    }
    return names;
}

Zyn::Util::YUnxHandle OpenRestoreDirectoryFromRoot(const std::vector<Zyn::YString>& names,
                                                   const Zyn::YString& shown, bool create)
{
    std::vector<Zyn::Util::YUnxHandle> stack;
    Zyn::Util::YUnxHandle top(::open("/", kDirectoryFlags), true);
    if (!top.IsValid())
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "OpenRestoreDirectory",
                           "Could not open / for " + shown);
    stack.push_back(std::move(top));
    std::deque<Zyn::YString> pending(names.begin(), names.end());
    Zyn::YString walked;
    unsigned int links = 0;
    while (!pending.empty())
    {
        const Zyn::YString name = pending.front();
        pending.pop_front();
        if (name == "..")
        {
            // Only a root-only link's target brings these.
            if (stack.size() > 1)
                stack.pop_back();
            walked += "/..";
            continue;
        }
        walked += "/" + name;
        const int current = stack.back().GetDescriptor();
        const int next = OpenOrCreate(current, name, create);
        if (next >= 0)
        {
            stack.emplace_back(next, true);
            continue;
        }
        const int err = errno;
        if ((err != ELOOP && err != ENOTDIR) || !IsRootOnlyLink(current, name))
            RaiseNotADirectory(err, walked, shown);
        if (++links > kMostLinks)
            RaiseNotADirectory(ELOOP, walked, shown);
        const Zyn::YString target = ReadLinkAt(current, name, walked);
        const std::vector<Zyn::YString> targetNames = TargetNames(target);
        if (!target.empty() && target[0] == '/')
            stack.resize(1);
        pending.insert(pending.begin(), targetNames.begin(), targetNames.end());
    }
    return std::move(stack.back());
}

Zyn::Util::YUnxHandle OpenRestoreDirectoryBeneath(int root, const std::vector<Zyn::YString>& names,
                                                  const Zyn::YString& shown, bool create)
{
    Zyn::Util::YUnxHandle current = Duplicate(root, shown);
    Zyn::YString walked;
    for (const Zyn::YString& name : names)
    {
        if (!YJobPath::IsSafeFilesystemName(name))
            Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                              "OpenRestoreDirectory",
                              "Not a path a file can be restored to: " + shown);
        walked += (walked.empty() ? "" : "/") + name;
        const int next = OpenOrCreate(current.GetDescriptor(), name, create);
        if (next < 0)
            RaiseNotADirectory(errno, walked, shown);
        current = Zyn::Util::YUnxHandle(next, true);
    }
    return current;
}

void ClearRestoreEntry(int directory, const Zyn::YString& name, const Zyn::YString& shown)
{
    struct stat existing;
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno == ENOENT)
            return;
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "ClearRestoreEntry",
                           "Failed to stat " + shown);
    }
    const bool directoryEntry = S_ISDIR(existing.st_mode);
    if (::unlinkat(directory, name.c_str(), directoryEntry ? AT_REMOVEDIR : 0) == 0 ||
        errno == ENOENT)
        return;
    if (directoryEntry && (errno == ENOTEMPTY || errno == EEXIST))
        Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                          "ClearRestoreEntry", "A directory that is not empty stands at " + shown);
    Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "ClearRestoreEntry",
                       "Could not remove what stands at " + shown);
}

void CreateSymbolicLinkAt(int directory, const Zyn::YString& name, const Zyn::YString& target,
                          const Zyn::YString& shown)
{
    ClearRestoreEntry(directory, name, shown);
    if (::symlinkat(target.c_str(), directory, name.c_str()) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "CreateSymbolicLinkAt",
                           "Could not create symbolic link " + shown);
}

void SetSymbolicLinkOwnerAt(int directory, const Zyn::YString& name, unsigned int userId,
                            unsigned int groupId, const Zyn::YString& shown)
{
    if (::fchownat(directory, name.c_str(), userId, groupId, AT_SYMLINK_NOFOLLOW) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetSymbolicLinkOwnerAt",
                           "Could not set the owner of " + shown);
}

void SetSymbolicLinkTimeAt(int directory, const Zyn::YString& name, long long accessTime,
                           long long modificationTime, const Zyn::YString& shown)
{
    const struct timespec times[2] = {ToTimespec(accessTime), ToTimespec(modificationTime)};
    if (::utimensat(directory, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetSymbolicLinkTimeAt",
                           "Could not set the times of " + shown);
}

} // namespace File
} // namespace Backup
