#include "Ui/Gantrel/YSetupRunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Core/TrustedPath.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Log/Log.h"

namespace Ui
{
namespace Gantrel
{
namespace
{
const char* const kSource = "Ui/Gantrel/YSetupRunLock";
constexpr unsigned int kLogCritical = 510;
// A run that lost the race to a run removing the file tries again.
constexpr int kAttempts = 8;

[[noreturn]] void RaiseErrno(int err, unsigned int line, const Zyn::YString& text)
{
    Zyn::Install::Detail::RaiseErrno(err, kLogCritical, line, kSource, "YSetupRunLock", text);
}

// The pid that the holder wrote, or empty.
std::string ReadHolder(int fd)
{
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return std::string();
    std::string text(buffer, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}
} // namespace

const char* const YSetupRunLock::kDefaultPath = "/var/lib/qov/setup.lock";

YSetupRunLock::YSetupRunLock(const Zyn::File::YPath& path)
    : m_path(path)
{
    const Zyn::File::YPath directory = path.GetParent();
    const std::string shown = path.AsUnixPath();
    const std::string name = shown.substr(directory.AsUnixPath(true).size());
    m_madeDirectory = ::mkdir(directory.AsUnixPath().c_str(), 0755) == 0;
    if (!m_madeDirectory && errno != EEXIST)
        RaiseErrno(errno, __LINE__, "Cannot make " + directory.AsUnixPath());
    // The directory and every one above it are root's alone: no one else can
    // put a link or a file of theirs at the lock's name.
    Zyn::Install::RequireTrustedPath(directory, true);
    m_directory = std::make_unique<Zyn::File::YOwnedDescriptor>(
        ::open(directory.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (m_directory->Get() < 0)
        RaiseErrno(errno, __LINE__, "Cannot open " + directory.AsUnixPath());

    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        auto file = std::make_unique<Zyn::File::YOwnedDescriptor>(::openat(
            m_directory->Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file->Get() < 0)
            RaiseErrno(errno, __LINE__, "Cannot open the setup lock " + shown);
        struct stat status;
        if (::fstat(file->Get(), &status) != 0)
            RaiseErrno(errno, __LINE__, "Cannot read the setup lock " + shown);
        if (!S_ISREG(status.st_mode) || status.st_uid != 0 || status.st_nlink != 1)
            Zyn::Install::Detail::RaiseCode(
                BKPERR_FILE_ACCESS_DENIED, kLogCritical, __LINE__, kSource, "YSetupRunLock",
                "The setup lock " + shown + " is no regular file of root's");
        if (::flock(file->Get(), LOCK_EX | LOCK_NB) != 0)
        {
            if (errno != EWOULDBLOCK)
                RaiseErrno(errno, __LINE__, "Cannot lock " + shown);
            const std::string holder = ReadHolder(file->Get());
            Zyn::Install::Detail::RaiseCode(
                BKPERR_ALREADY_BEING_UPGRADED, Zyn::Install::Detail::kLogInsExc, __LINE__, kSource,
                "YSetupRunLock",
                "Another setup run" +
                    (holder.empty() ? std::string() : " (process " + holder + ")") +
                    " is installing or removing Tarvik Backup Agent; try again when it has "
                    "ended");
        }
        // The holder before us may have removed the name after we opened it:
        // the lock counts only on the file that still has the name.
        struct stat named;
        if (::fstatat(m_directory->Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_ino != status.st_ino || named.st_dev != status.st_dev)
            continue;
        // The pid only tells a second run whom it waits for: a full disk
        // leaves it out.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(file->Get(), 0) != 0 ||
            ::pwrite(file->Get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Cannot write the pid into the setup lock " << shown);
        m_file = std::move(file);
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "Holding the setup lock " << shown);
        return;
    }
    RaiseErrno(EAGAIN, __LINE__, "The setup lock " + shown + " keeps changing");
}

YSetupRunLock::~YSetupRunLock()
{
    // Removed while still held: a run waiting on the old file sees that its
    // name is gone and opens the new one.
    const std::string shown = m_path.AsUnixPath();
    const std::string name = shown.substr(m_path.GetParent().AsUnixPath(true).size());
    ::unlinkat(m_directory->Get(), name.c_str(), 0);
    // A directory made for the lock alone goes with it (while empty).
    if (m_madeDirectory)
        ::rmdir(m_path.GetParent().AsUnixPath().c_str());
}

} // namespace Gantrel
} // namespace Ui
