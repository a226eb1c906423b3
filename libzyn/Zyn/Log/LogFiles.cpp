/*
 * Derives the names that a log and its rotated copies share, and opens the log file itself.
 * LogFileNames splits the file name once, and its methods put the pieces together again inside the
 * same directory. OpenLogFile opens or creates the file through OpenLogFileOnce and then switches
 * the descriptor to append mode, so on success the caller holds a file ready for shared appending.
 */
#include "Zyn/Log/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/OpenFlags.h"

namespace Zyn
{
namespace Log
{
namespace
{
// Used for both the open and the create, so neither of them follows a link.
constexpr unsigned int kReadWrite =
    File::OPEN_READ | File::OPEN_WRITE | File::OPEN_NO_FOLLOW_EXCLUSIVE;
constexpr unsigned int kLogCritical = 510;
// Another process may remove or create the file between our two opens.
constexpr int kOpenAttempts = 4;

bool IsMissing(const Exception::YError& error)
{
    return error.GetType() == Exception::EXCEPTION_TYPE_ERRNO && error.GetOriginalCcode() == ENOENT;
}

YString Number(unsigned int k)
{
    return YString(std::to_string(k));
}
} // namespace

LogFileNames::LogFileNames(const File::YPath& log)
    : directory(log.RemoveFile())
    , fileName(File::YPath::GetFileFromPath(log.AsUnixPath(), "/"))
{
    // The last dot counts: "my.app.log" gives the stem "my.app" and the extension "log".
    const std::string::size_type dot = fileName.rfind('.');
    if (dot == std::string::npos)
    {
        stem = fileName;
        return;
    }
    stem = YString(fileName.substr(0, dot));
    extension = YString(fileName.substr(dot + 1));
}

File::YPath LogFileNames::Pending() const
{
    // For "app.log" this is "app1.logtmp", while Rotated(1) is "app1.log" and Archive(1) is
    // "app1.zip".
    return directory.Append(stem + "1." + extension + "tmp");
}

File::YPath LogFileNames::Rotated(unsigned int k) const
{
    return directory.Append(extension.empty() ? stem + Number(k)
                                              : stem + Number(k) + "." + extension);
}

File::YPath LogFileNames::Archive(unsigned int k) const
{
    return directory.Append(stem + Number(k) + ".zip");
}

namespace
{
void OpenLogFileOnce(File::YFile& file, const File::YPath& path, bool createOnly)
{
    // Opening and creating take turns: a missing file leads on to the create, and a file that
    // appears before the create leads back to the open. On the fourth attempt even these two
    // errors are thrown, so the loop ends.
    for (int attempt = 1;; ++attempt)
    {
        if (!createOnly)
        {
            try
            {
                file.Open(path, kReadWrite);
                break;
            }
            catch (const Exception::YError& error)
            {
                if (!IsMissing(error) || attempt == kOpenAttempts)
                    throw;
            }
        }
        try
        {
            file.Open(path, kReadWrite | File::OPEN_CREATE);
            return;
        }
        catch (const Exception::YError& error)
        {
            if (createOnly || error.GetCcode() != ZYNERR_FILE_EXISTS || attempt == kOpenAttempts)
                throw;
        }
    }
    // A log kept from before keeps its lines but gets the mode of a new one.
    const unsigned int mode = File::GetModeFlags(path);
    // Only the permission bits change: 0644 becomes 0600, and the bits above 07777 stay.
    if ((mode & 07777) != (S_IRUSR | S_IWUSR))
        File::SetModeFlags(path, (mode & ~07777u) | S_IRUSR | S_IWUSR);
}
} // namespace

void OpenLogFile(File::YFile& file, const File::YPath& path, bool createOnly)
{
    OpenLogFileOnce(file, path, createOnly);
    // Every write lands at the end, wherever another process sharing the
    // log (two setup runs, a program and its helper) has written meanwhile.
    const int descriptor = file.GetDescriptor();
    // F_SETFL replaces the status flags, so the present ones are read and kept.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_APPEND) != 0)
    {
        // Saved first, since Close may change errno.
        const int err = errno;
        file.Close();
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_ERRNO, kLogCritical, err, __LINE__,
                                    "Zyn/Log/LogFiles", "OpenLogFile",
                                    "Cannot make " + path.AsUnixPath() + " append-only");
    }
}
} // namespace Log
} // namespace Zyn
