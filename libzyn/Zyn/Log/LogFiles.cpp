#include "Zyn/Log/LogFiles.h"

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
constexpr unsigned int kReadWrite =
    File::OPEN_READ | File::OPEN_WRITE | File::OPEN_NO_FOLLOW_EXCLUSIVE;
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

void OpenLogFile(File::YFile& file, const File::YPath& path, bool createOnly)
{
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
    if ((mode & 07777) != (S_IRUSR | S_IWUSR))
        File::SetModeFlags(path, (mode & ~07777u) | S_IRUSR | S_IWUSR);
}
} // namespace Log
} // namespace Zyn
