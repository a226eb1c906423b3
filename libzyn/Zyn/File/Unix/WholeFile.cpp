/*
 * Reads and overwrites files in place through one descriptor, after checking that the file and its
 * directory are closed to other users' writes. The constructor judges the directory, then the
 * entry by name, then the file it opened, and Read and Rewrite work on that descriptor. Rewrite
 * needs the content that Read returned: it sizes the reservation and is what gets written back
 * after a failure. ReadWholeFile and WriteWholeFile run these steps in order and deal with files
 * that vanish or were only just created.
 */
#include "Zyn/File/WholeFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"

namespace Zyn
{
namespace File
{
namespace
{

Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return Detail::ErrorSite{"libzyn/Zyn/File/Unix/WholeFile", function, line};
}

[[noreturn]] void Refuse(const char* function, unsigned int line, const YPath& path,
                         const char* why)
{
    Detail::RaiseCode(ZYNERR_INVALID_PARAM, Detail::kLogZynExc, Site(function, line),
                      "Refusing " + path.AsUnixPath() + ": " + why);
}

[[noreturn]] void Fail(int err, const char* function, unsigned int line, const YPath& path,
                       const char* what)
{
    Detail::RaiseErrno(err, Detail::kLogZynExc, Site(function, line),
                       YString(what) + " " + path.AsUnixPath());
}

// Raises 58 unless status is that of a regular file of one link that only
// the effective user can write.
void CheckFile(const struct stat& status, const YPath& path)
{
    if (!S_ISREG(status.st_mode))
        Refuse("YWholeFile", __LINE__, path, "not a regular file");
    // A rewrite in place would show through under the other names as well. A count of 0, an open
    // file whose name has gone, is refused too.
    if (status.st_nlink != 1)
        Refuse("YWholeFile", __LINE__, path, "the file has other names (hard links)");
    if (status.st_uid != ::geteuid())
        Refuse("YWholeFile", __LINE__, path, "the file belongs to another user");
    // Mode 0644 passes; 0664 has the group write bit and is refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        Refuse("YWholeFile", __LINE__, path, "others may write the file");
}

// SIGXFSZ ignored for the life of the object, so that a file-size limit
// reached while writing gives EFBIG instead of ending the process.
class FileSizeSignalIgnored
{
public:
    FileSizeSignalIgnored()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        // Remembered so that the destructor puts back m_previous only when sigaction really filled
        // it.
        m_saved = ::sigaction(SIGXFSZ, &ignore, &m_previous) == 0;
    }
    ~FileSizeSignalIgnored()
    {
        if (m_saved)
            ::sigaction(SIGXFSZ, &m_previous, nullptr);
    }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction m_previous = {};
    bool m_saved = false;
};

// 0, or the errno of the first failing step.
int WriteAt(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();)
    {
        // A short write is normal: if 4096 of 10000 bytes go through, the next turn writes the
        // other 5904 at offset 4096. The explicit offset leaves the descriptor's own position
        // alone.
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A count of 0 sets no errno and would repeat for ever, so it is reported as EIO.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int Sync(int fd)
{
    while (::fsync(fd) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

int Replace(int fd, const std::string& bytes)
{
    // The length is cut after the bytes are written, which removes the tail of a longer old text:
    // 60 bytes over 100 leave 40 to drop. The error is returned, not raised, because Rewrite still
    // has to put the old content back.
    int error = WriteAt(fd, bytes);
    if (error == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        error = errno;
    return error != 0 ? error : Sync(fd);
}

} // namespace

YWholeFile::YWholeFile(const YPath& path, Access access, unsigned long long limit,
                       unsigned int newMode)
    : m_path(path)
    , m_limit(limit)
    , m_fd(-1)
    , m_created(false)
{
    const YString& text = path.AsUnixPath();
    const YString name = YPath::GetFileFromPath(text, "/");
    if (name.empty() || name == "." || name == "..")
        Refuse("YWholeFile", __LINE__, path, "no file name");
    // The slash stays with the parent: /srv/app/x.conf gives /srv/app/, and /x gives the root. A
    // bare name is looked up in the current directory.
    const YString parent =
        text.size() > name.size() ? text.substr(0, text.size() - name.size()) : YString(".");
    const YOwnedDescriptor directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() < 0)
        Fail(errno, "YWholeFile", __LINE__, path, "Cannot open the directory of");
    struct stat status;
    if (::fstat(directory.Get(), &status) != 0)
        Fail(errno, "YWholeFile", __LINE__, path, "Cannot examine the directory of");
    // In a sticky directory such as /tmp (1777) others may add entries but not rename or remove
    // this user's file, so it passes; the same directory with 0777 is refused.
    if ((status.st_uid != 0 && status.st_uid != ::geteuid()) ||
        ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0))
        Refuse("YWholeFile", __LINE__, path, "others may change its directory");

    const int flags =
        (access == ReadOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Two turns at most. The second serves a file that vanished between look and open, or one that
    // appeared just before the exclusive create; a second such surprise raises.
    for (int attempt = 0; m_fd < 0; ++attempt)
    {
        // What stands at the name is judged before it is opened: opening a
        // device or a FIFO may already act.
        if (::fstatat(directory.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        {
            CheckFile(status, path);
            m_fd = ::openat(directory.Get(), name.c_str(), flags);
            if (m_fd < 0 && errno == ENOENT && attempt == 0)
                continue;
            // With O_NOFOLLOW, ELOOP means that a symbolic link has taken the place of the file
            // just examined.
            if (m_fd < 0 && errno == ELOOP)
                Refuse("YWholeFile", __LINE__, path, "not a regular file");
            if (m_fd < 0)
                Fail(errno, "YWholeFile", __LINE__, path, "Cannot open");
            break;
        }
        if (errno != ENOENT || access != ReadWriteCreate)
            Fail(errno, "YWholeFile", __LINE__, path, "Cannot open");
        m_fd = ::openat(directory.Get(), name.c_str(), flags | O_CREAT | O_EXCL,
                        static_cast<mode_t>(newMode));
        if (m_fd >= 0)
        {
            m_created = true;
            break;
        }
        // Another made it meanwhile: judged as any file there.
        if (errno != EEXIST || attempt > 0)
            Fail(errno, "YWholeFile", __LINE__, path, "Cannot create");
    }
    // A constructor that raises never reaches its destructor, so the descriptor is closed here,
    // and a file made by this call is removed again.
    try
    {
        // Swapped between the look and the open: the open file is judged too.
        if (::fstat(m_fd, &status) != 0)
            Fail(errno, "YWholeFile", __LINE__, path, "Cannot examine");
        CheckFile(status, path);
        // The mode given to openat is reduced by the umask: 0644 under a umask of 077 creates
        // 0600. fchmod then sets the exact permission bits.
        if (m_created && ::fchmod(m_fd, static_cast<mode_t>(newMode & 07777)) != 0)
            Fail(errno, "YWholeFile", __LINE__, path, "Cannot set the mode of");
    }
    catch (const Exception::YError&)
    {
        ::close(m_fd);
        m_fd = -1;
        if (m_created)
            ::unlinkat(directory.Get(), name.c_str(), 0);
        throw;
    }
    // Syncing a file need not store its directory entry, so a new name is synced through the
    // directory. The result isn't checked.
    if (m_created)
        ::fsync(directory.Get());
}

YWholeFile::~YWholeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string YWholeFile::Read() const
{
    struct stat status;
    if (::fstat(m_fd, &status) != 0)
        Fail(errno, "Read", __LINE__, m_path, "Cannot examine");
    // Checked before allocating, so an oversized file costs no memory.
    if (static_cast<unsigned long long>(status.st_size) > m_limit)
        Refuse("Read", __LINE__, m_path, "larger than its limit");
    std::string bytes(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    for (;;)
    {
        // A full buffer doesn't prove the end of the file. For a steady file of 10 bytes the
        // buffer grows to 65546, the next pread returns 0, and the text is cut back to 10.
        if (done == bytes.size())
        {
            // It may have grown since: read on, within the limit.
            if (bytes.size() >= m_limit)
            {
                // The buffer may not grow past the limit, so one byte is tried beyond it: a file
                // of exactly m_limit bytes is accepted, one byte more is refused.
                char probe;
                ssize_t n;
                while ((n = ::pread(m_fd, &probe, 1, static_cast<off_t>(done))) < 0 &&
                       errno == EINTR)
                {
                }
                if (n > 0)
                    Refuse("Read", __LINE__, m_path, "larger than its limit");
                break;
            }
            bytes.resize(std::min<unsigned long long>(m_limit, bytes.size() + 65536));
        }
        const ssize_t n =
            ::pread(m_fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(errno, "Read", __LINE__, m_path, "Cannot read");
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

void YWholeFile::Rewrite(const std::string& old, const std::string& bytes) const
{
    if (bytes.size() > m_limit)
        Refuse("Rewrite", __LINE__, m_path, "the new content is larger than its limit");
    const FileSizeSignalIgnored noSignal;
    // Past the file-size limit neither text could be written back.
    struct rlimit limit = {};
    // Both lengths count because a roll-back writes old again: under a limit of 4096, replacing
    // 5000 bytes with 100 is refused before anything changes.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        std::max(old.size(), bytes.size()) > limit.rlim_cur)
        Fail(EFBIG, "Rewrite", __LINE__, m_path, "Cannot make room in");
    if (bytes.size() > old.size())
    {
        int error = 0;
        // posix_fallocate returns its error number and doesn't set errno, so the result itself is
        // tested.
        do
            error = ::posix_fallocate(m_fd, 0, static_cast<off_t>(bytes.size()));
        while (error == EINTR);
        // Brings out a failure to store the reserved space while the old bytes are still in place.
        if (error == 0)
            error = Sync(m_fd);
        if (error != 0)
        {
            // The length may have changed on a failed attempt.
            struct stat status;
            if (::fstat(m_fd, &status) == 0 &&
                static_cast<unsigned long long>(status.st_size) != old.size())
                while (::ftruncate(m_fd, static_cast<off_t>(old.size())) != 0 && errno == EINTR)
                {
                }
            Fail(error, "Rewrite", __LINE__, m_path, "Cannot make room in");
        }
    }
    const int error = Replace(m_fd, bytes);
    if (error != 0)
    {
        // The first error is the one raised; the result of writing old back is dropped.
        Replace(m_fd, old);
        Fail(error, "Rewrite", __LINE__, m_path, "Cannot write");
    }
}

bool ReadWholeFile(const YPath& path, std::string& bytes, unsigned long long limit)
{
    // Cleared first, so that bytes is empty whenever the function returns false or raises.
    bytes.clear();
    struct stat status;
    // lstat makes a dangling link count as something there, which the constructor then refuses.
    // Failures other than ENOENT also go on to the constructor, which raises them.
    if (::lstat(path.AsUnixPath().c_str(), &status) != 0 && errno == ENOENT)
        return false;
    try
    {
        bytes = YWholeFile(path, YWholeFile::ReadOnly, limit).Read();
    }
    catch (const Exception::YError&)
    {
        // Gone between the look and the open: there is none.
        if (::lstat(path.AsUnixPath().c_str(), &status) != 0 && errno == ENOENT)
            return false;
        throw;
    }
    return true;
}

void WriteWholeFile(const YPath& path, const std::string& bytes, unsigned int mode,
                    unsigned long long limit)
{
    // Tested before the open, so that content too large doesn't create a file first.
    if (bytes.size() > limit)
        Refuse("WriteWholeFile", __LINE__, path, "the new content is larger than its limit");
    const YWholeFile file(path, YWholeFile::ReadWriteCreate, limit, mode);
    try
    {
        const std::string old = file.WasCreated() ? std::string() : file.Read();
        // Equal content is left unwritten, which keeps the modification time. A new file goes
        // through Rewrite even when bytes is empty, so that it is synced.
        if (old != bytes || file.WasCreated())
            file.Rewrite(old, bytes);
    }
    catch (const Exception::YError&)
    {
        // Rewrite has already tried to restore a file that existed before; only one made by this
        // call is removed.
        if (file.WasCreated())
            ::unlink(path.AsUnixPath().c_str());
        throw;
    }
}

} // namespace File
} // namespace Zyn
