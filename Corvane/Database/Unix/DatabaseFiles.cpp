#include "Corvane/Database/Unix/DatabaseFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"
#include "Zyn/Exception/YError.h"

namespace Corvane
{
namespace Database
{
namespace
{
const char kFile[] = "Corvane/Database/Unix/DatabaseFiles";
const unsigned int kLogCritical = 510;

[[noreturn]] void RaiseErrno(int err, const char* function, unsigned int line,
                             const Zyn::YString& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, kLogCritical,
                                     static_cast<unsigned int>(err), line, kFile, function, text);
}

void SyncDirectory(const Zyn::File::YPath& directory)
{
    Zyn::File::YOwnedDescriptor fd(
        ::open(directory.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || ::fsync(fd.Get()) != 0)
        RaiseErrno(errno, "SyncDirectory", __LINE__, directory.AsUnixPath());
}

void WriteAll(int fd, const char* data, size_t size, const Zyn::YString& path)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseErrno(errno, "CopyFileDurably", __LINE__, path);
        data += n;
        size -= static_cast<size_t>(n);
    }
}
} // namespace

const char* const g_companionSuffixes[3] = {"-wal", "-shm", "-journal"};

unsigned long long GetFileSizeOrZero(const Zyn::File::YPath& path)
{
    struct stat status;
    if (::stat(path.AsUnixPath().c_str(), &status) != 0)
        return 0;
    return static_cast<unsigned long long>(status.st_size);
}

bool IsSameFile(const Zyn::File::YPath& first, const Zyn::File::YPath& second)
{
    struct stat a;
    struct stat b;
    if (::stat(first.AsUnixPath().c_str(), &a) != 0 || ::stat(second.AsUnixPath().c_str(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void ReplaceFile(const Zyn::File::YPath& from, const Zyn::File::YPath& to)
{
    if (::rename(from.AsUnixPath().c_str(), to.AsUnixPath().c_str()) != 0)
        RaiseErrno(errno, "ReplaceFile", __LINE__, from.AsUnixPath() + " -> " + to.AsUnixPath());
}

void RemoveCompanions(const Zyn::File::YPath& database)
{
    for (const char* suffix : g_companionSuffixes)
    {
        const Zyn::YString companion = database.AsUnixPath() + suffix;
        if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
            RaiseErrno(errno, "RemoveCompanions", __LINE__, companion);
    }
}

void CreatePrivateDirectory(const Zyn::File::YPath& directory)
{
    const Zyn::YString& text = directory.AsUnixPath();
    const Zyn::File::YPath parent = directory.GetParent();
    if (parent != directory)
    {
        struct stat status;
        if (::lstat(parent.AsUnixPath().c_str(), &status) != 0)
            CreatePrivateDirectory(parent);
    }
    if (::mkdir(text.c_str(), 0700) == 0)
    {
        // The creation mask may have taken bits; the mode must be exact.
        if (::chmod(text.c_str(), 0700) != 0)
            RaiseErrno(errno, "CreatePrivateDirectory", __LINE__, text);
    }
    else if (errno != EEXIST)
        RaiseErrno(errno, "CreatePrivateDirectory", __LINE__, text);

    // Checked through a descriptor opened without following a link, so what
    // is checked is what is used.
    Zyn::File::YOwnedDescriptor fd(
        ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (fd.Get() < 0 || ::fstat(fd.Get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != 0 || (status.st_mode & 07777) != 0700)
    {
        throw Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical, Zyn::ZYNERR_INVALID_PARAM, __LINE__,
            kFile, "CreatePrivateDirectory",
            "Not a private directory owned by root (mode 0700, no symbolic link): " + text);
    }
}

void CopyFileDurably(const Zyn::File::YPath& from, const Zyn::File::YPath& to)
{
    const Zyn::YString temporary = to.AsUnixPath() + ".moving";
    Zyn::File::YOwnedDescriptor source(
        ::open(from.AsUnixPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (source.Get() < 0)
        RaiseErrno(errno, "CopyFileDurably", __LINE__, from.AsUnixPath());
    ::unlink(temporary.c_str());
    Zyn::File::YOwnedDescriptor target(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (target.Get() < 0)
        RaiseErrno(errno, "CopyFileDurably", __LINE__, temporary);
    try
    {
        std::vector<char> buffer(1 << 20);
        for (;;)
        {
            const ssize_t n = ::read(source.Get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                RaiseErrno(errno, "CopyFileDurably", __LINE__, from.AsUnixPath());
            if (n == 0)
                break;
            WriteAll(target.Get(), buffer.data(), static_cast<size_t>(n), temporary);
        }
        if (::fsync(target.Get()) != 0)
            RaiseErrno(errno, "CopyFileDurably", __LINE__, temporary);
        if (const int closeError = target.Close())
            RaiseErrno(closeError, "CopyFileDurably", __LINE__, temporary);
        if (::rename(temporary.c_str(), to.AsUnixPath().c_str()) != 0)
            RaiseErrno(errno, "CopyFileDurably", __LINE__, to.AsUnixPath());
    }
    catch (...)
    {
        ::unlink(temporary.c_str());
        throw;
    }
    SyncDirectory(to.GetParent());
}

} // namespace Database
} // namespace Corvane
