#pragma once

// Mounting a file system of a test's own over a directory (/tmp, most often)
// without losing sight of a tree below it that the test still needs: a
// checkout that lives under /tmp keeps its build tree in view.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZynTest
{

// Mounts a tmpfs with options over mountPoint (in the caller's mount
// namespace). Each directory of keep that lies below mountPoint is opened
// first and bound back, read-only, at its own path inside the new file
// system, whose directories on the way are made for it. Returns an empty
// text, or what failed.
inline std::string MountTmpfsKeeping(const std::string& mountPoint, const std::string& options,
                                     const std::vector<std::string>& keep)
{
    const std::string prefix = mountPoint + "/";
    std::vector<std::pair<std::string, int>> held;
    std::string failure;
    for (const std::string& directory : keep)
    {
        char resolved[PATH_MAX];
        const std::string path =
            ::realpath(directory.c_str(), resolved) != nullptr ? resolved : directory;
        if (path.compare(0, prefix.size(), prefix) != 0)
            continue;
        const int descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
        {
            failure = "cannot open " + path + ": " + std::strerror(errno);
            break;
        }
        held.emplace_back(path, descriptor);
    }
    if (failure.empty() && ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
        failure = "cannot mount " + mountPoint + ": " + std::strerror(errno);
    for (const auto& entry : held)
    {
        const std::string& path = entry.first;
        if (failure.empty())
        {
            for (std::string::size_type at = prefix.size() - 1; at != std::string::npos;)
            {
                at = path.find('/', at + 1);
                ::mkdir(path.substr(0, at).c_str(), 0755);
            }
            const std::string source = "/proc/self/fd/" + std::to_string(entry.second);
            if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                ::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                        nullptr) != 0)
                failure = "cannot bind " + path + " back: " + std::strerror(errno);
        }
        ::close(entry.second);
    }
    return failure;
}

} // namespace ZynTest
