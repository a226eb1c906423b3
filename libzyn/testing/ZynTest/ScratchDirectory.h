#pragma once

// A private scratch directory for a test, removed with everything in it when
// the object goes, and whole-file helpers for what tests put into it.

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace ZynTest
{
class ScratchDirectory
{
public:
    ScratchDirectory()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zyntest_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
        m_path = pattern;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory()
    {
        // Depth first, without following symbolic links.
        nftw(m_path.c_str(), &RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }

    const std::string& Path() const { return m_path; }
    // The path of name inside the directory.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    static int RemoveOne(const char* path, const struct stat*, int, struct FTW*)
    {
        std::remove(path);
        return 0;
    }

    std::string m_path;
};

// The whole content of a file; throws when it cannot be read.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes as the whole content of a file; throws when it cannot.
inline void WriteWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}
} // namespace ZynTest
