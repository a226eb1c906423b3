/*
 * Creates, deletes, renames and links file system entries and resolves paths, turning failed
 * system calls into framework errors that carry the function and line. The functions keep no state
 * between calls. They act first and interpret errno afterwards, so that an entry which another
 * process makes or removes meanwhile is handled as one more result of the call. DeleteFile accepts
 * a missing entry and MakeDir an existing directory, while Rename refuses a destination that is
 * already there.
 */
#include "Zyn/File/Primitives.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stack>
#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/FileHandle.h"
#include "Zyn/File/Unix/CrossDeviceMove.h"

namespace Zyn
{
namespace File
{

namespace
{

const char* const kFile = "libzyn/Zyn/File/Unix/Primitives";

Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return Detail::ErrorSite{kFile, function, line};
}

// The home directory: HOME, else the password database's entry.
std::string HomeDirectory()
{
    // An empty HOME counts as unset. With neither HOME nor a database entry for the effective
    // user, the root directory is the answer.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

} // namespace

void DeleteFile(const YPath& path)
{
    // No check before: the unlink itself tells whether there was anything.
    while (::unlink(path.AsUnixPath().c_str()) != 0)
    {
        // ENOTDIR means that a parent in the path is not a directory, so nothing can exist under
        // that name: the goal is already met, as with ENOENT.
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("DeleteFile", __LINE__),
                               path.AsUnixPath());
    }
}

void MakeDir(const YPath& path)
{
    // The process umask is still taken off 0755: with a umask of 077 the directory gets 0700.
    while (::mkdir(path.AsUnixPath().c_str(), 0755) != 0)
    {
        if (errno == EINTR)
            continue;
        if (errno == EEXIST)
        {
            // A directory already there counts as success, so two processes creating the same path
            // don't fail each other.
            if ((GetAttributes(path) & ATTRIBUTE_DIRECTORY) != 0)
                return;
            Detail::RaiseCode(ZYNERR_FILE_EXISTS, Detail::kLogZynExc, Site("MakeDir", __LINE__),
                              "Cannot create dir " + path.AsUnixPath() +
                                  " because an item that is not a directory already " +
                                  " exists at that path.");
        }
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("MakeDir", __LINE__),
                           "Attempting to create dir " + path.AsUnixPath());
    }
}

void CreatePath(const YPath& path, bool includeLast)
{
    if (includeLast && DoesFileExist(path))
    {
        // A link counts by what it leads to, resolved from the link's own
        // directory as the system resolves it.
        struct stat status;
        if (::stat(path.AsUnixPath().c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            return;
        Detail::RaiseCode(ZYNERR_FILE_EXISTS, Detail::kLogZynExc, Site("CreatePath", __LINE__));
    }

    // Walks up from the full path, stacking each missing name until something exists. For /a/b/c
    // with only /a present the stack receives c, then b, and unwinding it makes /a/b before
    // /a/b/c.
    YPath current = path;
    std::stack<Zyn::YString> missing;
    while (!DoesFileExist(current))
    {
        if (YPath::IsPathDriveLetter(current.AsUnixPath(true)))
        {
            Detail::RaiseCode(
                ZYNERR_FILE_NOT_FOUND, Detail::kLogZynExc, Site("CreatePath", __LINE__),
                "Cannot create path under non-existent drive letter " + current.AsUnixPath());
        }
        // Nothing is left to strip from an empty path or the root; without this stop the walk
        // would not end.
        if (current.IsEmpty() || current.AsUnixPath() == "/")
            break;
        missing.push(YPath::GetFileFromPath(current.AsUnixPath(), "/"));
        current = current.RemoveFile();
    }
    while (!missing.empty())
    {
        current = current + YPath(missing.top());
        missing.pop();
        // The last name popped is the path's own final component, which the caller wants left
        // alone when includeLast is false.
        if (missing.empty() && !includeLast)
            break;
        MakeDir(current);
    }
}

void CreatePath(const YPath& path, bool includeLast, std::vector<YPath>& made)
{
    // Unlike the overload above, this one goes from the root downwards and records what it made.
    // Directories are appended to made parent first, so a caller undoing the work must remove them
    // in reverse. If a later step raises, made still holds those created before it.
    const Zyn::YString& text = path.AsUnixPath();
    size_t position = 0;
    while (position <= text.size())
    {
        size_t end = text.find('/', position);
        if (end == Zyn::YString::npos)
            end = text.size();
        const Zyn::YString prefix = text.substr(0, end);
        position = end + 1;
        // Skips the empty prefix before a leading slash and the repeats from doubled slashes:
        // /a//b gives an empty text, /a, /a/ and /a//b, of which only the second and the last
        // reach mkdir.
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (end == text.size() && !includeLast)
            break;
        if (::mkdir(prefix.c_str(), 0755) == 0)
        {
            made.emplace_back(prefix);
            continue;
        }
        // Saved at once, since later calls may overwrite errno.
        const int err = errno;
        if (err != EEXIST)
            Detail::RaiseErrno(err, Detail::kLogZynExc, Site("CreatePath", __LINE__),
                               "Attempting to create dir " + prefix);
        // Another's: it must be a directory (a link to one at a parent is
        // the system's own layout, as /var/run is).
        struct stat status;
        if (::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            Detail::RaiseCode(ZYNERR_FILE_EXISTS, Detail::kLogZynExc, Site("CreatePath", __LINE__),
                              "Cannot create dir " + prefix +
                                  " because an item that is not a directory already  exists at "
                                  "that path.");
    }
}

void Rename(const YPath& source, const YPath& destination)
{
    const char* from = source.AsUnixPath().c_str();
    const char* to = destination.AsUnixPath().c_str();
    // Both ways the system says that the destination is occupied become ZYNERR_FILE_EXISTS; other
    // errors keep their errno and name both paths.
    const auto fail = [&](int error, unsigned int line) {
        if (error == EEXIST || error == ENOTEMPTY)
            Detail::RaiseCode(ZYNERR_FILE_EXISTS, Detail::kLogZynExc, Site("Rename", line));
        Detail::RaiseErrno(error, Detail::kLogZynExc, Site("Rename", line),
                           "Could not rename " + source.AsUnixPath() + " to " +
                               destination.AsUnixPath());
    };
    // The kernel refuses atomically to replace what is there, also what
    // another process creates at the last moment.
    int result = 0;
    do
        result = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return;
    if (errno == EXDEV)
    {
        // A rename can't leave its file system, so the move is handed to MoveAcrossDevices.
        Detail::MoveAcrossDevices(source, destination);
        return;
    }
    if (errno != EINVAL)
        fail(errno, __LINE__);

    // A file system without the flag (EINVAL also when a directory would move
    // into itself: the plain rename below reports that again).
    struct stat status;
    // lstat looks at the link itself, so a symbolic link to a directory takes the branch below,
    // where the link is what gets moved.
    if (::lstat(from, &status) != 0)
        fail(errno, __LINE__);
    if (!S_ISDIR(status.st_mode))
    {
        // A second name made with link(2) never replaces an entry.
        if (::linkat(AT_FDCWD, from, AT_FDCWD, to, 0) == 0)
        {
            // For a moment both names lead to the same file; removing the old one completes the
            // move. ENOENT means that the old name has already gone, which is the wanted end
            // state.
            if (::unlink(from) != 0 && errno != ENOENT)
                fail(errno, __LINE__);
            return;
        }
        // Only these three errors say that a hard link can't be made here (not permitted, not
        // supported, too many links); for them the plain rename is still worth trying. Others
        // would defeat it too or mean that the destination is taken.
        if (errno == EEXIST || (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK))
            fail(errno, __LINE__);
    }
    // rename(2) replaces an existing file without a word, so existence has to be asked first.
    if (DoesFileExist(destination))
        fail(EEXIST, __LINE__);
    while (::rename(from, to) != 0)
    {
        if (errno != EINTR)
            fail(errno, __LINE__);
    }
}

void CreateSymbolicLink(const YPath& link, const YPath& target, bool /*directory*/)
{
    // The target is stored as text and need not exist. An entry already standing at the link's
    // name makes symlink fail with EEXIST. The directory flag is ignored because POSIX links have
    // no separate kind for directories.
    if (::symlink(target.AsUnixPath().c_str(), link.AsUnixPath().c_str()) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("CreateSymbolicLink", __LINE__));
}

YPath GetSymbolicLinkTarget(const YPath& path)
{
    // A path that is no link is its own answer. For a link the stored text is returned as it is,
    // so a relative target stays relative to the link's directory.
    if (!IsSymbolicLink(path))
        return path;
    std::string target(512, '\0');
    for (;;)
    {
        const ssize_t n = ::readlink(path.AsUnixPath().c_str(), &target[0], target.size());
        if (n < 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("GetSymbolicLinkTarget", __LINE__));
        // readlink cuts silently and adds no terminating NUL, so only a count below the buffer
        // size proves that the text is whole. A target of exactly 512 bytes fills the first
        // buffer, and is accepted on the second read with 1024.
        if (static_cast<std::string::size_type>(n) < target.size())
        {
            target.resize(static_cast<std::string::size_type>(n));
            return YPath(Zyn::YString(std::move(target)));
        }
        // Possibly cut: read again with room to spare.
        target.resize(target.size() * 2);
    }
}

YPath GetResolvedPath(const YPath& path)
{
    std::string text = path.AsUnixPath();
    // Only the caller's own home is expanded: with HOME=/root, ~/x becomes /root/x, while ~other/x
    // is left as a plain name.
    if (text == "~" || text.compare(0, 2, "~/") == 0)
        text = HomeDirectory() + text.substr(1);
    // realpath allocates the result with malloc, hence free as the deleter. It needs the whole
    // path to exist, so a missing component raises.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(text.c_str(), nullptr), std::free);
    if (!resolved)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("GetResolvedPath", __LINE__),
                           "Failed to resolve path " + Zyn::YString(text));
    return YPath(Zyn::YString(resolved.get()));
}

void MoveToTrash(const YPath& path)
{
    // Raises on every call and leaves the path untouched; a caller that wants the file gone has to
    // use DeleteFile.
    Detail::RaiseCode(ZYNERR_FILE_DELETE, Detail::kLogZynExc, Site("MoveToTrash", __LINE__),
                      "There is no Trash to move " + path.AsUnixPath() + " to");
}

} // namespace File
} // namespace Zyn
