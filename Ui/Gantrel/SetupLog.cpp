/*
 * Opens the setup log under a name that other users may have taken first. OpenSetupLog tests the
 * name with IsForeignLogFile, has SetAsideLogFile rename what fails the test, and then opens the
 * log. If the open fails and the name now fails the test, it renames and opens once more.
 */
#include "Ui/Gantrel/SetupLog.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include "Ostrel/Core/Error.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/Util/Random.h"

namespace Ui
{
namespace Gantrel
{
namespace
{
const char* const kSource = "Ui/Gantrel/SetupLog";
constexpr unsigned int kLogCritical = 510;

// Closes a descriptor at the end of the scope.
struct YDescriptor
{
    explicit YDescriptor(int descriptor)
        : fd(descriptor)
    {
    }
    ~YDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    YDescriptor(const YDescriptor&) = delete;
    YDescriptor& operator=(const YDescriptor&) = delete;
    int fd;
};
} // namespace

const char* const kSetupLogPath = "/tmp/Tarvik Backup Agent Setup Log.txt";

bool IsForeignLogFile(const Zyn::File::YPath& path)
{
    struct stat status;
    // lstat looks at a symbolic link itself, not at its target, so a link counts as not regular. A
    // failing lstat gives false, which leaves the verdict to the open.
    if (::lstat(path.AsUnixPath().c_str(), &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1;
}

Zyn::File::YPath SetAsideLogFile(const Zyn::File::YPath& path)
{
    const Zyn::File::YPath directory = path.GetParent();
    // The rename needs the bare name: with a directory text of "/tmp/" (5 characters),
    // "/tmp/a.txt" leaves "a.txt".
    const Zyn::YString name(path.AsUnixPath().substr(directory.AsUnixPath(true).size()));
    // Old and new name are both resolved against this one descriptor, so the file stays in its
    // directory even if the path to it changes meanwhile.
    YDescriptor dir(::open(directory.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        Zyn::Install::Detail::RaiseErrno(errno, kLogCritical, __LINE__, kSource, "SetAsideLogFile",
                                         "Cannot open " + directory.AsUnixPath());
    // Another round, with a fresh token, follows only when the new name was taken; other errors
    // raise at once.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        unsigned long long token = 0;
        {
            const auto lock = Zyn::Util::LockRandomGenerator();
            // The first draw is shifted up by 32 bits and the second mixed in: draws of 1 and 2
            // give 0x100000002. One lock covers both.
            token = (static_cast<unsigned long long>(Zyn::Util::GetRandomGenerator()()) << 32) ^
                    Zyn::Util::GetRandomGenerator()();
        }
        const Zyn::YString aside = name + ".aside-" + Zyn::Util::NumberToString(token, true);
        // RENAME_NOREPLACE: the new name is never something that was there.
        if (::syscall(SYS_renameat2, dir.fd, name.c_str(), dir.fd, aside.c_str(),
                      RENAME_NOREPLACE) == 0)
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix("SetupLog"),
                    "Set aside " << path << " as " << aside);
            return directory + aside;
        }
        if (errno != EEXIST)
            Zyn::Install::Detail::RaiseErrno(errno, kLogCritical, __LINE__, kSource,
                                             "SetAsideLogFile",
                                             "Cannot set aside " + path.AsUnixPath());
    }
    // Reached only after 16 taken names, hence the fixed EEXIST.
    Zyn::Install::Detail::RaiseErrno(EEXIST, kLogCritical, __LINE__, kSource, "SetAsideLogFile",
                                     "No free name to set aside " + path.AsUnixPath());
}

void OpenSetupLog(Zyn::Log::YLog& log, const Zyn::Log::YLog::Param& param)
{
    // Keeps a call to one rename at most: once it is set, a failing open is final.
    bool setAside = false;
    if (IsForeignLogFile(param.path))
    {
        SetAsideLogFile(param.path);
        setAside = true;
    }
    try
    {
        log.Open(param);
        return;
    }
    catch (const Zyn::Exception::YError&)
    {
        // Only a name that something else took since the check earns one
        // more try; any other failure stands.
        if (setAside || !IsForeignLogFile(param.path))
            throw;
    }
    SetAsideLogFile(param.path);
    log.Open(param);
}

} // namespace Gantrel
} // namespace Ui
