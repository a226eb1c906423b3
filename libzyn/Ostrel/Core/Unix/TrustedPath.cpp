#include "Ostrel/Core/TrustedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Ostrel/Core/Error.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"

namespace Zyn
{
namespace Install
{
namespace
{
const char* const kSource = "libzyn/Ostrel/Core/Unix/TrustedPath";
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

using Descriptor = std::unique_ptr<Zyn::File::YOwnedDescriptor>;

// The components of a path, in order, without empty ones and ".".
std::deque<std::string> Components(const std::string& text)
{
    std::deque<std::string> parts;
    std::string::size_type start = 0;
    while (start <= text.size())
    {
        std::string::size_type end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

[[noreturn]] void Refuse(const std::string& shown, const std::string& why)
{
    Detail::RaiseCode(BKPERR_FILE_ACCESS_DENIED, Detail::kLogCritical, __LINE__, kSource,
                      "RequireTrustedPath",
                      shown + " " + why +
                          ": the rule acts only beneath "
                          "directories that root alone can "
                          "change");
}

// Whether no one but root can change the entries of the directory.
bool OnlyRootChanges(const struct stat& status)
{
    return status.st_uid == 0 &&
           ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0);
}

// Whether no one but root can place or replace an entry of the directory.
bool OnlyRootPlaces(const struct stat& status)
{
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int OpenDirectory(int parent, const char* name, const std::string& shown)
{
    const int fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "RequireTrustedPath",
                           "Cannot open " + shown);
    return fd;
}

struct stat StatOf(int fd, const std::string& shown)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "RequireTrustedPath",
                           "Cannot read " + shown);
    return status;
}
} // namespace

void RequireTrustedPath(const Zyn::File::YPath& path, bool includeLast)
{
    const std::string text = path.AsUnixPath();
    if (text.empty() || text[0] != '/')
        Detail::RaiseCode(BKPERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "RequireTrustedPath", "Not an absolute path: " + text);
    std::deque<std::string> left = Components(text);
    for (const std::string& part : left)
        if (part == "..")
            Detail::RaiseCode(BKPERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                              "RequireTrustedPath", "A path with \"..\": " + text);
    // Without includeLast the last component is what the rule makes, renames
    // or removes in its parent: the parent is the last directory judged.
    if (!includeLast && !left.empty())
        left.pop_back();

    // The directories walked so far: "/" first, the one in hand last. A ".."
    // of a link's text goes back one.
    std::vector<Descriptor> stack;
    stack.emplace_back(
        new Zyn::File::YOwnedDescriptor(OpenDirectory(AT_FDCWD, "/", std::string("/"))));
    if (!OnlyRootChanges(StatOf(stack.back()->Get(), "/")))
        Refuse("/", "is writable by others than root");
    std::string shown;
    int links = 0;

    while (!left.empty())
    {
        const std::string name = left.front();
        left.pop_front();
        if (name == "..")
        {
            if (stack.size() > 1)
                stack.pop_back();
            continue;
        }
        shown += "/" + name;
        const int parent = stack.back()->Get();
        struct stat status;
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                return;
            Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "RequireTrustedPath",
                               "Cannot read " + shown);
        }
        if (S_ISLNK(status.st_mode))
        {
            if (status.st_uid != 0 || !OnlyRootPlaces(StatOf(parent, shown)))
                Refuse(shown, "is a symbolic link that others than root could have placed");
            if (++links > kMaxLinks)
                Detail::RaiseErrno(ELOOP, Detail::kLogCritical, __LINE__, kSource,
                                   "RequireTrustedPath", "Too many links in " + text);
            std::vector<char> target(static_cast<size_t>(status.st_size) + 2);
            const ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size())
                Detail::RaiseErrno(n < 0 ? errno : EAGAIN, Detail::kLogCritical, __LINE__, kSource,
                                   "RequireTrustedPath", "Cannot read the link " + shown);
            const std::string linkText(target.data(), static_cast<size_t>(n));
            std::deque<std::string> parts = Components(linkText);
            for (auto part = parts.rbegin(); part != parts.rend(); ++part)
                left.push_front(*part);
            if (!linkText.empty() && linkText[0] == '/')
                stack.resize(1);
            continue;
        }
        // A file: the last component the rule works on, or one that no walk
        // passes (the rule's own act fails on it, writing nothing).
        if (!S_ISDIR(status.st_mode))
            return;
        stack.emplace_back(
            new Zyn::File::YOwnedDescriptor(OpenDirectory(parent, name.c_str(), shown)));
        // Judged on the descriptor: what was opened is what is judged.
        if (!OnlyRootChanges(StatOf(stack.back()->Get(), shown)))
            Refuse(shown, "is a directory that others than root can change");
    }
}

} // namespace Install
} // namespace Zyn
