/*
 * Walks to the directory a restore writes in, one name at a time from an open descriptor, so a
 * link placed on the way cannot redirect it, and then puts entries in place there. A path is first
 * split into names; the walk from / follows a link if root alone could have placed it, while the
 * walk beneath a given root follows none. The descriptor returned is what the entry functions
 * take, with a single name in it. New entries are built under a temporary name and renamed over
 * the final one, and the sweep removes temporary names whose process is gone.
 */
#include "zovIzizod/File/RestorePaths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Unix/DescriptorChain.h"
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
// Counts over one whole walk from /, not per name: the 40th link is still followed and the 41st
// raises ELOOP, which ends a cycle of links.
constexpr unsigned int kMostLinks = 40;
// O_NOFOLLOW guards just the last part of a path, so it covers the whole way because each openat
// is given a single name.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The copy has a lifetime of its own: the caller's root stays open whatever happens to the
// returned handle.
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
        // EEXIST is no failure, as another process may have made the directory since the first
        // open. The second open has the same flags, so a link put there instead is still refused.
        if (::mkdirat(directory, name.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        next = ::openat(directory, name.c_str(), kDirectoryFlags);
    }
    return next;
}

// walked names the step that failed, shown the full target. ELOOP and ENOTDIR get their own
// wording because they mean that something other than a real directory holds the name.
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
    // Both owners must be root and the directory closed to writes by group and others. A link in a
    // root-owned directory of mode 0755 passes; with 0775 the group bit remains, and with 1777, as
    // /tmp has, both do, so the link is refused.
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
        // readlinkat cuts a long target without an error, so a full buffer may hold only part of
        // it. A target of 255 bytes is taken at once; one of 256 fills the buffer and is read
        // again with 512.
        if (static_cast<std::size_t>(n) < buffer.size())
            return Zyn::YString(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// The names of a link's target, empty ones and "." dropped.
std::vector<Zyn::YString> TargetNames(const Zyn::YString& target)
{
    // ".." is kept for the walk to resolve: "../a//b/." gives "..", "a" and "b". An empty target
    // or "/" gives no names.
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
    // Looked for in the whole path first: the system calls get c_str(), which would end at the
    // zero byte and lead to another name than the one checked.
    if (static_cast<const std::string&>(path).find('\0') != std::string::npos)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "SplitRestoreNames", "Not a path a file can be restored to: " + path);
    // One leading slash is dropped, so "/a/b" and "a/b" both give "a" and "b", and "" and "/" give
    // no names. Unlike in TargetNames, further empty parts are not dropped but put to the name
    // check.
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

// Takes names as SplitRestoreNames returns them and does not check them again. No names at all
// gives / itself. With create set, missing directories are also made along a followed link's
// target.
Zyn::Util::YUnxHandle OpenRestoreDirectoryFromRoot(const std::vector<Zyn::YString>& names,
                                                   const Zyn::YString& shown, bool create)
{
    // Holds the open directories from / down to the current one, so that ".." returns to the
    // directory the walk came through. The bottom entry is never popped, so back() is valid
    // throughout.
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
        // Saved before IsRootOnlyLink, whose own system calls may change errno.
        const int err = errno;
        if ((err != ELOOP && err != ENOTDIR) || !IsRootOnlyLink(current, name))
            RaiseNotADirectory(err, walked, shown);
        if (++links > kMostLinks)
            RaiseNotADirectory(ELOOP, walked, shown);
        // Read while current is still open: for an absolute target the stack is cut back to /
        // next, which drops the handle current belongs to.
        const Zyn::YString target = ReadLinkAt(current, name, walked);
        const std::vector<Zyn::YString> targetNames = TargetNames(target);
        if (!target.empty() && target[0] == '/')
            stack.resize(1);
        // The target's names go before those still waiting. With /a/link leading to "../b" and "c"
        // left, pending becomes "..", "b", "c": a is popped, then b is opened in / and c in b. A
        // relative target starts at the link's directory because the link itself was never pushed.
        pending.insert(pending.begin(), targetNames.begin(), targetNames.end());
    }
    return std::move(stack.back());
}

// Each name is checked here, since a ".." would lead out of root. A link on the way is an error
// even if root placed it, and no names gives a duplicate of root.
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
    // unlinkat removes a directory only with AT_REMOVEDIR and anything else only without it, so
    // the type is looked up first. An entry that vanishes between the two calls counts as removed.
    const bool directoryEntry = S_ISDIR(existing.st_mode);
    if (::unlinkat(directory, name.c_str(), directoryEntry ? AT_REMOVEDIR : 0) == 0 ||
        errno == ENOENT)
        return;
    // Systems may report a directory that still has entries with either code; both become
    // ZYNERR_FILE_EXISTS, and the contents stay untouched.
    if (directoryEntry && (errno == ENOTEMPTY || errno == EEXIST))
        Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                          "ClearRestoreEntry", "A directory that is not empty stands at " + shown);
    Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "ClearRestoreEntry",
                       "Could not remove what stands at " + shown);
}

// Makes way for a rename onto name. A file or link is left standing, since the rename replaces it
// in one step and the old entry stays until then; a directory must go first, because a
// non-directory cannot be renamed over it.
void PrepareRestoreReplace(int directory, const Zyn::YString& name, const Zyn::YString& shown)
{
    struct stat existing;
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno == ENOENT)
            return;
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "PrepareRestoreReplace",
                           "Failed to stat " + shown);
    }
    if (!S_ISDIR(existing.st_mode))
        return;
    if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return;
    if (errno == ENOTEMPTY || errno == EEXIST)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                          "PrepareRestoreReplace",
                          "A directory that is not empty stands at " + shown);
    Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "PrepareRestoreReplace",
                       "Could not remove what stands at " + shown);
}

// Changes nothing and reports just the one obstacle, a directory with entries. A missing name, a
// file, a link or a directory that cannot be read passes without an error.
void CheckRestoreReplace(int directory, const Zyn::YString& name, const Zyn::YString& shown)
{
    const Zyn::Util::YUnxHandle standing(
        ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), true);
    std::vector<std::string> inside;
    if (standing.IsValid() && Zyn::File::Detail::ReadNames(standing.GetDescriptor(), inside) == 0 &&
        !inside.empty())
        Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                          "CheckRestoreReplace",
                          "A directory that is not empty stands at " + shown);
}

// Shared by the maker and the sweep, which must agree on the whole form: prefix, decimal process
// id, dash, 16 hex digits.
const char kRestoreTemporaryPrefix[] = ".restore-part-";

Zyn::YString MakeRestoreTemporaryName()
{
    unsigned char random[8];
    std::size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the rest is
    // requested until all 8 are there; they make the 16 digits.
    while (got < sizeof random)
    {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource,
                               "MakeRestoreTemporaryName", "No random bytes for a temporary name");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string name = kRestoreTemporaryPrefix;
    name += std::to_string(::getpid()) + "-";
    for (const unsigned char byte : random)
    {
        name += kDigits[byte >> 4];
        name += kDigits[byte & 15];
    }
    return Zyn::YString(name);
}

// Works as far as it can: whatever cannot be listed, examined or removed is passed over without an
// error.
void SweepRestoreTemporaryNames(int directory)
{
    // Opening "." anew gives the listing a read position of its own, so that of the caller's
    // descriptor does not move.
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    std::vector<std::string> names;
    const int error = Zyn::File::Detail::ReadNames(listing, names);
    ::close(listing);
    if (error != 0)
        return;
    const std::size_t prefixLength = sizeof kRestoreTemporaryPrefix - 1;
    for (const std::string& name : names)
    {
        if (name.compare(0, prefixLength, kRestoreTemporaryPrefix) != 0)
            continue;
        const std::size_t dash = name.find('-', prefixLength);
        // Everything must fit, so that a user's file with a similar name is kept. In
        // ".restore-part-1234-" the dash is at 18, so the name must be 35 long, with digits alone
        // before the dash and lower-case hex after it.
        if (dash == std::string::npos || dash == prefixLength || name.size() != dash + 1 + 16 ||
            name.find_first_not_of("0123456789", prefixLength) != dash ||
            name.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos)
            continue;
        const long pid = std::strtol(name.c_str() + prefixLength, nullptr, 10);
        // Signal 0 sends nothing and just tests for the process. Only ESRCH shows that it is gone;
        // EPERM means it runs under another user, so its entry stays. Zero is refused because kill
        // would take it as the caller's own process group.
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
            continue;
        struct stat status;
        if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)))
            continue;
        ::unlinkat(directory, name.c_str(), 0);
    }
}

void RestoreSymbolicLinkAt(int directory, const Zyn::YString& name, const Zyn::YString& target,
                           unsigned int userId, unsigned int groupId, long long time,
                           const Zyn::YString& shown)
{
    // Comes first so that a directory with entries fails the restore before a temporary link
    // exists.
    PrepareRestoreReplace(directory, name, shown);
    Zyn::YString temporary;
    for (;;)
    {
        temporary = MakeRestoreTemporaryName();
        if (::symlinkat(target.c_str(), directory, temporary.c_str()) == 0)
            break;
        if (errno != EEXIST)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource,
                               "RestoreSymbolicLinkAt", "Could not create symbolic link " + shown);
    }
    // O_PATH with O_NOFOLLOW opens the link itself. Owner and times are set through this
    // descriptor, so they cannot land on an entry that later takes the temporary name.
    const Zyn::Util::YUnxHandle link(
        ::openat(directory, temporary.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), true);
    struct stat status;
    int failure = 0;
    const char* what = "Could not open the new symbolic link ";
    if (!link.IsValid() || ::fstat(link.GetDescriptor(), &status) != 0)
        failure = errno;
    else if (!S_ISLNK(status.st_mode))
    {
        // Someone else's entry took the name meanwhile: it is left alone.
        failure = ELOOP;
        what = "Something other than the new symbolic link stands at the name of ";
    }
    if (failure != 0)
        Detail::RaiseErrno(failure, Detail::kLogZynExc, __LINE__, kSource, "RestoreSymbolicLinkAt",
                           what + shown);
    // Keeps errno first, as the cleanup calls may overwrite it. It ends in RaiseErrno, so no step
    // after a failed one runs. Device and inode together tell whether the name still holds the
    // link opened above.
    const auto fail = [&](const char* text) {
        const int err = errno;
        struct stat now;
        // Our link goes again, unless the name no longer leads to it.
        if (::fstatat(directory, temporary.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == status.st_dev && now.st_ino == status.st_ino)
            ::unlinkat(directory, temporary.c_str(), 0);
        Detail::RaiseErrno(err, Detail::kLogZynExc, __LINE__, kSource, "RestoreSymbolicLinkAt",
                           text + shown);
    };
    if (::fchownat(link.GetDescriptor(), "", userId, groupId, AT_EMPTY_PATH) != 0)
        fail("Could not set the owner of ");
    // The first is the access time, the second the modification time; both get the same value.
    const struct timespec times[2] = {ToTimespec(time), ToTimespec(time)};
    // The descriptor's entry in /proc leads to the link itself, and no
    // further: the times land on this link whatever its name now holds.
    const std::string self = "/proc/self/fd/" + std::to_string(link.GetDescriptor());
    if (::utimensat(AT_FDCWD, self.c_str(), times, 0) != 0)
        fail("Could not set the times of ");
    // Last, so the final name never shows a link without its owner and times. If a directory has
    // appeared at name since the start, the rename fails and the temporary link is removed.
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0)
        fail("Could not put in place symbolic link ");
}

} // namespace File
} // namespace Backup
