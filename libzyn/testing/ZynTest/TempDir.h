#pragma once

// A private temporary directory for a test, removed with everything in it.

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ZynTest
{
class TempDir
{
public:
    // A new directory (mode 0700) under TMPDIR or /tmp.
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zyntest_XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
        m_path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { Remove(m_path); }

    const std::string& Path() const { return m_path; }
    // The path of name inside the directory.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    // Removes path and everything below it without following links; modes
    // that would keep a directory from being emptied are opened up first.
    static void Remove(const std::string& path)
    {
        ::nftw(
            path.c_str(),
            [](const char* p, const struct stat* s, int type, struct FTW*) {
                if (type == FTW_D || type == FTW_DNR)
                    ::chmod(p, (s->st_mode & 07777) | S_IRWXU);
                return 0;
            },
            32, FTW_PHYS);
        ::nftw(
            path.c_str(),
            [](const char* p, const struct stat*, int type, struct FTW*) {
                if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
                    ::rmdir(p);
                else
                    ::unlink(p);
                return 0;
            },
            32, FTW_PHYS | FTW_DEPTH);
    }

private:
    std::string m_path;
};

// Writes text as the whole content of path (created 0644 when missing).
inline void WriteFile(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    std::string::size_type done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
        {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<std::string::size_type>(n);
    }
    ::close(fd);
}
} // namespace ZynTest
