#pragma once

// Places in the build and source trees that a test program needs (helper
// programs, the host, the package folder), given to the compiler relative to
// the test program's own directory (zyn_test_path in cmake/ZynTesting.cmake).
// The compiled test then does not depend on the folder the tree was cloned
// into, so a clone elsewhere compiles it from the compiler cache. Included
// through -include by the programs that use such a path.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace ZynTest
{
// The path `relative` taken from the directory of the running program, made
// absolute and lexically normal. The text lives as long as the program.
inline const char* BesideProgram(const char* relative)
{
    static std::mutex mutex;
    static std::map<std::string, std::string> paths;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = paths.find(relative);
    if (found == paths.end())
    {
        std::string self(4096, '\0');
        const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
        self.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        const std::filesystem::path path =
            (std::filesystem::path(self).parent_path() / relative).lexically_normal();
        std::string text = path.string();
        if (text.size() > 1 && text.back() == '/')
            text.pop_back();
        found = paths.emplace(relative, text).first;
    }
    return found->second.c_str();
}
} // namespace ZynTest
