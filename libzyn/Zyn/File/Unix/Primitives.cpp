#include "Zyn/File/Primitives.h"

#include <pwd.h>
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
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

} // namespace

void DeleteFile(const YPath& path)
{
    if (!DoesFileExist(path))
        return;
    while (::unlink(path.AsUnixPath().c_str()) != 0)
    {
        if (errno == ENOENT)
            return;
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("DeleteFile", __LINE__),
                               path.AsUnixPath());
    }
}

void MakeDir(const YPath& path)
{
    while (::mkdir(path.AsUnixPath().c_str(), 0755) != 0)
    {
        if (errno == EINTR)
            continue;
        if (errno == EEXIST)
        {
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
        if (current.IsEmpty() || current.AsUnixPath() == "/")
            break;
        missing.push(YPath::GetFileFromPath(current.AsUnixPath(), "/"));
        current = current.RemoveFile();
    }
    while (!missing.empty())
    {
        current = current + YPath(missing.top());
        missing.pop();
        if (missing.empty() && !includeLast)
            break;
        MakeDir(current);
    }
}

void Rename(const YPath& source, const YPath& destination)
{
    if (DoesFileExist(destination))
        Detail::RaiseCode(ZYNERR_FILE_EXISTS, Detail::kLogZynExc, Site("Rename", __LINE__));
    while (::rename(source.AsUnixPath().c_str(), destination.AsUnixPath().c_str()) != 0)
    {
        if (errno == EINTR)
            continue;
        if (errno == EXDEV)
        {
            Detail::MoveAcrossDevices(source, destination);
            return;
        }
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("Rename", __LINE__),
                           "Could not rename " + source.AsUnixPath() + " to " +
                               destination.AsUnixPath());
    }
}

void CreateSymbolicLink(const YPath& link, const YPath& target, bool /*directory*/)
{
    if (::symlink(target.AsUnixPath().c_str(), link.AsUnixPath().c_str()) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("CreateSymbolicLink", __LINE__));
}

YPath GetSymbolicLinkTarget(const YPath& path)
{
    if (!IsSymbolicLink(path))
        return path;
    std::string target(512, '\0');
    for (;;)
    {
        const ssize_t n = ::readlink(path.AsUnixPath().c_str(), &target[0], target.size());
        if (n < 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("GetSymbolicLinkTarget", __LINE__));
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
    if (text == "~" || text.compare(0, 2, "~/") == 0)
        text = HomeDirectory() + text.substr(1);
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(text.c_str(), nullptr), std::free);
    if (!resolved)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("GetResolvedPath", __LINE__),
                           "Failed to resolve path " + Zyn::YString(text));
    return YPath(Zyn::YString(resolved.get()));
}

void MoveToTrash(const YPath& path)
{
    Detail::RaiseCode(ZYNERR_FILE_DELETE, Detail::kLogZynExc, Site("MoveToTrash", __LINE__),
                      "There is no Trash to move " + path.AsUnixPath() + " to");
}

} // namespace File
} // namespace Zyn
