#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/FileHandle.h"
#include "Zyn/File/OpenFlags.h"

namespace Zyn
{
namespace File
{
namespace
{
const char* const s_file = "libzyn/Zyn/File/Unix/CopyFile";
const unsigned long s_chunkSize = 0x100000;
// The source's flags as a read open gives them (OpenForRead), and the
// destination's: created when missing, read-write. It is cut to length 0 only
// once it is known not to be the source.
const unsigned int s_sourceFlags = OPEN_READ | 0x0004;
const unsigned int s_destinationFlags = OPEN_CREATE;

Detail::ErrorSite Site(unsigned int line)
{
    return Detail::ErrorSite{s_file, "CopyFile", line};
}

// Up to size bytes at offset; 0 only at the end of the file. A read failure
// raises, so a copy never ends short without saying so.
unsigned long ReadChunk(int descriptor, const YPath& source, unsigned long long offset,
                        unsigned long size, void* buffer)
{
    for (;;)
    {
        const ssize_t count = ::pread(descriptor, buffer, size, static_cast<off_t>(offset));
        if (count >= 0)
            return static_cast<unsigned long>(count);
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, Site(__LINE__),
                               "Failed to read " + source.AsUnixPath());
    }
}

// The permission bits the copy takes over: set-user-id and set-group-id only
// where the copy has the source's owner and group, so that a copy made by
// another user never gains them.
mode_t CopiedMode(const struct stat& source, const struct stat& copy)
{
    mode_t mode = source.st_mode & 07777;
    if (copy.st_uid != source.st_uid || copy.st_gid != source.st_gid)
        mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
    return mode;
}
} // namespace

void CopyFile(const YPath& source, const YPath& destination)
{
    const Util::YUnxHandle from = Open(source, s_sourceFlags);
    Util::YUnxHandle to = Open(destination, s_destinationFlags);
    const struct stat sourceStatus = Stat(from);
    const struct stat copyStatus = Stat(to);
    if (sourceStatus.st_dev == copyStatus.st_dev && sourceStatus.st_ino == copyStatus.st_ino)
        Detail::RaiseCode(ZYNERR_INVALID_PARAM, Detail::kLogZynExc, Site(__LINE__),
                          "Cannot copy a file onto itself: " + destination.AsUnixPath());
    SetSize(to, 0);
    Memory::YHeap<unsigned char> buffer(s_chunkSize);

    unsigned long long offset = 0;
    for (;;)
    {
        const unsigned long count =
            ReadChunk(from.GetDescriptor(), source, offset, s_chunkSize, buffer.Cast<char>());
        if (count == 0)
            break;
        if (Write(to, offset, count, buffer.Cast<char>()) != count)
            Detail::RaiseCode(ZYNERR_FILE_WRITE, Detail::kLogZynExc, Site(__LINE__),
                              "Failed to write " + destination.AsUnixPath());
        offset += count;
    }

    // Mode and times (as they were before the copy read the source) go onto
    // the open copy itself, never through a path.
    if (::fchmod(to.GetDescriptor(), CopiedMode(sourceStatus, copyStatus)) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site(__LINE__),
                           "Failed to set the mode of " + destination.AsUnixPath());
    const struct timespec times[2] = {sourceStatus.st_atim, sourceStatus.st_mtim};
    if (::futimens(to.GetDescriptor(), times) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site(__LINE__),
                           "Failed to set the times of " + destination.AsUnixPath());
    to.Close();
}
} // namespace File
} // namespace Zyn
