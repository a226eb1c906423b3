#pragma once

// A private temporary directory for a test, removed with its contents when
// the object goes.

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ZynTest
{
class TempDirectory
{
public:
    TempDirectory()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zyntest_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
        m_path = pattern;
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() { (void)nftw(m_path.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

    const std::string& Path() const { return m_path; }
    // The path of name inside the directory.
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
    {
        (void)std::remove(path);
        return 0;
    }

    std::string m_path;
};

// Whether a path exists (as a link, file or directory).
inline bool PathExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}
} // namespace ZynTest
