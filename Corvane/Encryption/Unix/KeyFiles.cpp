#include "Corvane/Encryption/KeyFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "Zyn/File/FileError.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"
#include "Zyn/Util/Random.h"

namespace Corvane
{
namespace Encryption
{
namespace
{
const char kFile[] = "Corvane/Encryption/Unix/KeyFiles";

Zyn::File::Detail::ErrorSite Site(unsigned int line)
{
    return Zyn::File::Detail::ErrorSite{kFile, "ReplaceKeyFiles", line};
}

[[noreturn]] void RaiseErrno(int error, unsigned int line, const Zyn::YString& path)
{
    Zyn::File::Detail::RaiseErrno(error, Zyn::File::Detail::kLogCritical, Site(line), path);
}

// The temporary files written so far, removed unless the renames ran.
class Temporaries
{
public:
    Temporaries() = default;
    Temporaries(const Temporaries&) = delete;
    Temporaries& operator=(const Temporaries&) = delete;
    ~Temporaries()
    {
        for (const Zyn::YString& path : m_paths)
        {
            if (!path.empty())
                ::unlink(path.c_str());
        }
    }
    void Add(const Zyn::YString& path) { m_paths.push_back(path); }
    const std::vector<Zyn::YString>& Get() const { return m_paths; }
    void Forget(std::size_t index) { m_paths[index].clear(); }

private:
    std::vector<Zyn::YString> m_paths;
};

// A name beside target that no one else uses: "." + the file name + a
// random suffix.
Zyn::YString TemporaryName(const Zyn::File::YPath& target)
{
    static const char kDigits[] = "0123456789abcdef";
    unsigned char random[8];
    Zyn::Util::GetSecureRandomBytes(random, sizeof random);
    Zyn::YString suffix(".");
    for (unsigned char byte : random)
    {
        suffix.push_back(kDigits[byte >> 4]);
        suffix.push_back(kDigits[byte & 0x0F]);
    }
    const Zyn::File::YPath directory = target.RemoveFile();
    const Zyn::YString name = Zyn::File::YPath::GetFileFromPath(target.AsUnixPath(), "/");
    return directory.AsUnixPath(true) + "." + name + suffix + ".tmp";
}

void WriteWhole(int fd, const PemBuffer& contents, const Zyn::YString& path)
{
    const unsigned char* data = contents.Cast<unsigned char>();
    unsigned long long done = 0;
    while (done < contents.Size())
    {
        const ssize_t n = ::write(fd, data + done, contents.Size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseErrno(errno, __LINE__, path);
        if (n == 0)
            RaiseErrno(EIO, __LINE__, path);
        done += static_cast<unsigned long long>(n);
    }
}

void WriteTemporary(const KeyFile& file, const Zyn::YString& path)
{
    Zyn::File::YOwnedDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file.mode));
    if (fd.Get() < 0)
        RaiseErrno(errno, __LINE__, path);
    // The creation mask may have taken bits away.
    if (::fchmod(fd.Get(), file.mode) != 0)
        RaiseErrno(errno, __LINE__, path);
    WriteWhole(fd.Get(), *file.contents, path);
    if (::fsync(fd.Get()) != 0)
        RaiseErrno(errno, __LINE__, path);
    const int closed = fd.Close();
    if (closed != 0)
        RaiseErrno(closed, __LINE__, path);
}

void SyncDirectory(const Zyn::YString& directory)
{
    Zyn::File::YOwnedDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || ::fsync(fd.Get()) != 0)
        RaiseErrno(errno, __LINE__, directory);
}
} // namespace

void ReplaceKeyFiles(const std::vector<KeyFile>& files)
{
    Temporaries temporaries;
    for (const KeyFile& file : files)
    {
        const Zyn::YString path = TemporaryName(file.path);
        temporaries.Add(path);
        WriteTemporary(file, path);
    }
    std::set<Zyn::YString> directories;
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        const Zyn::YString& target = files[i].path.AsUnixPath();
        if (::rename(temporaries.Get()[i].c_str(), target.c_str()) != 0)
            RaiseErrno(errno, __LINE__, target);
        temporaries.Forget(i);
        directories.insert(files[i].path.RemoveFile().AsUnixPath());
    }
    for (const Zyn::YString& directory : directories)
        SyncDirectory(directory);
}
} // namespace Encryption
} // namespace Corvane
