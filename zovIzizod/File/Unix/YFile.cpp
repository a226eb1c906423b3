#include "zovIzizod/File/YFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Primitives.h"
#include "zovIzizod/Core/Error.h"
#include "zovIzizod/Core/YJobPath.h"
#include "zovIzizod/File/ExtendedAttributes.h"
#include "zovIzizod/File/Unix/TimeSpec.h"
#include "zovIzizod/File/Unix/YDescriptorIo.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/Unix/YFile";

// openat2 of a relative path below directory: no component may be a link
// or leave directory. -1 with errno set; ENOSYS where the kernel lacks it.
int OpenResolvedBeneath(int directory, const Zyn::YString& relative, int flags)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long result;
    do
    {
        result = ::syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how);
    } while (result < 0 && errno == EAGAIN);
    return static_cast<int>(result);
}

// The directory names of relative: "/"-separated, every one a plain name
// (YError 58 otherwise). The last name is the leaf, returned apart.
std::vector<Zyn::YString> SplitRestorePath(const Zyn::YString& relative, Zyn::YString& leaf)
{
    std::vector<Zyn::YString> names;
    std::size_t start = relative.empty() || relative[0] != '/' ? 0 : 1;
    for (;;)
    {
        std::size_t end = relative.find('/', start);
        if (end == Zyn::YString::npos)
            end = relative.size();
        const Zyn::YString name = relative.substr(start, end - start);
        if (!YJobPath::IsSafeFilesystemName(name))
            Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                              "Open", "Not a path a file can be restored to: " + relative);
        names.push_back(name);
        if (end == relative.size())
            break;
        start = end + 1;
    }
    leaf = names.back();
    names.pop_back();
    return names;
}

// Opens (creating where missing) the directory names below root, one at a
// time: never through a link, never outside root.
Zyn::Util::YUnxHandle WalkBeneath(int root, const std::vector<Zyn::YString>& names,
                                  const Zyn::YString& shown)
{
    Zyn::Util::YUnxHandle current(::fcntl(root, F_DUPFD_CLOEXEC, 0), true);
    if (!current.IsValid())
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Could not open the restore root for " + shown);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (const Zyn::YString& name : names)
    {
        int next = ::openat(current.GetDescriptor(), name.c_str(), flags);
        if (next < 0 && errno == ENOENT)
        {
            if (::mkdirat(current.GetDescriptor(), name.c_str(), 0700) != 0 && errno != EEXIST)
                Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                                   "Could not create directory " + name + " of " + shown);
            next = ::openat(current.GetDescriptor(), name.c_str(), flags);
        }
        if (next < 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                               "Could not open directory " + name + " of " + shown);
        current = Zyn::Util::YUnxHandle(next, true);
    }
    return current;
}
} // namespace

YFile::YFile()
    : m_path(Zyn::YString())
    , m_mode(0)
    , m_opened(false)
    , m_finished(false)
    , m_special(false)
    , m_transferLimit(0xFFFFFFFFull)
    , m_modeSet(false)
    , m_modeFlags(0)
    , m_timeSet(false)
    , m_accessTime(0)
    , m_modificationTime(0)
{
}

YFile::~YFile() = default;

void YFile::Initialize(unsigned long long transferLimit)
{
    m_transferLimit = transferLimit == 0 ? 1 : transferLimit;
}

void YFile::Open(unsigned int mode, const Zyn::File::YPath& path, unsigned int options)
{
    if (m_opened)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Open",
                          "File is open already: " + m_path.AsUnixPath());
    if (mode != OPEN_MODE_BACKUP && mode != OPEN_MODE_RESTORE)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "Open", "Unknown open mode " + std::to_string(mode));
    m_path = path;
    m_mode = mode;
    if (mode == OPEN_MODE_BACKUP)
        OpenForBackup();
    else
        OpenForRestore(options);
    m_opened = true;
}

void YFile::OpenForBackup()
{
    m_status = GetFileStatus(m_path);
    switch (m_status.kind)
    {
    case FILE_KIND_REGULAR:
    case FILE_KIND_DIRECTORY:
    case FILE_KIND_SYMBOLIC_LINK:
        m_special = IsOnKernelFileSystem(m_status, m_path);
        break;
    default:
        m_special = true;
        break;
    }
}

void YFile::OpenDataForBackup()
{
    const int descriptor =
        ::open(m_path.AsUnixPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Read",
                           "Could not open file " + m_path.AsUnixPath());
    Zyn::Util::YUnxHandle handle(descriptor, true);
    const FileStatus now = GetFileStatus(descriptor, m_path);
    if (now.kind != FILE_KIND_REGULAR || now.device != m_status.device ||
        now.inode != m_status.inode)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Read",
                          "File was replaced since it was opened: " + m_path.AsUnixPath());
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Read",
                           "Could not open file " + m_path.AsUnixPath());
    m_io.reset(new YDescriptorIo(std::move(handle), m_path));
    m_io->SetTransferLimit(m_transferLimit);
}

void YFile::OpenBeneath(int rootDescriptor, const Zyn::File::YPath& relative, unsigned int options)
{
    if (m_opened)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Open",
                          "File is open already: " + m_path.AsUnixPath());
    const Zyn::YString& text = relative.AsUnixPath();
    Zyn::YString leaf;
    const std::vector<Zyn::YString> names = SplitRestorePath(text, leaf);
    m_path = relative;
    m_mode = OPEN_MODE_RESTORE;

    Zyn::Util::YUnxHandle directory;
    if (names.empty())
        directory = WalkBeneath(rootDescriptor, names, text);
    else
    {
        Zyn::YString parents;
        for (const Zyn::YString& name : names)
            parents += (parents.empty() ? "" : "/") + name;
        // One call when every directory exists and the kernel has openat2;
        // otherwise a walk that creates what is missing.
        const int opened = OpenResolvedBeneath(rootDescriptor, parents,
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened >= 0)
            directory = Zyn::Util::YUnxHandle(opened, true);
        else if (errno == ENOENT || errno == ENOSYS)
            directory = WalkBeneath(rootDescriptor, names, text);
        else
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                               "Could not open the directory of " + text);
    }
    RestoreLeaf(directory.GetDescriptor(), leaf, options);
    m_opened = true;
}

void YFile::OpenForRestore(unsigned int options)
{
    const Zyn::YString& text = m_path.AsUnixPath();
    const Zyn::YString name = Zyn::File::YPath::GetFileFromPath(text, "/");
    if (static_cast<const std::string&>(text).find('\0') != std::string::npos || name.empty() ||
        name == "." || name == "..")
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "Open", "Not a path a file can be restored to: " + text);
    const std::size_t slash = text.rfind('/');
    const Zyn::YString parent = slash == Zyn::YString::npos
                                    ? Zyn::YString(".")
                                    : (slash == 0 ? Zyn::YString("/") : text.substr(0, slash));
    Zyn::File::CreatePath(Zyn::File::YPath(parent), true);

    const Zyn::Util::YUnxHandle directory(
        ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), true);
    if (!directory.IsValid())
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Could not open directory " + parent);
    RestoreLeaf(directory.GetDescriptor(), name, options);
}

void YFile::RestoreLeaf(int directory, const Zyn::YString& name, unsigned int options)
{
    const Zyn::YString& text = m_path.AsUnixPath();
    const bool wantDirectory = (options & OPTION_DIRECTORY) != 0;
    bool keepDirectory = false;
    struct stat existing;
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if ((options & OPTION_REPLACE) == 0)
            Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                              "Open", "File exists: " + text);
        if (S_ISDIR(existing.st_mode) && wantDirectory)
            keepDirectory = true;
        else if (::unlinkat(directory, name.c_str(),
                            S_ISDIR(existing.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
                 errno != ENOENT)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                               "Could not remove what stands at " + text);
    }
    else if (errno != ENOENT)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Failed to stat " + text);

    int descriptor;
    if (wantDirectory)
    {
        if (!keepDirectory && ::mkdirat(directory, name.c_str(), 0700) != 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                               "Could not create directory " + text);
        descriptor =
            ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    else
        descriptor = ::openat(directory, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Could not open file " + text);
    Zyn::Util::YUnxHandle handle(descriptor, true);
    m_status = GetFileStatus(descriptor, m_path);
    m_special = false;
    m_io.reset(new YDescriptorIo(std::move(handle), m_path));
    m_io->SetTransferLimit(m_transferLimit);
    m_io->SetSyncOnFinish(m_syncOnFinish);
}

void YFile::SetSyncOnFinish(bool sync)
{
    m_syncOnFinish = sync;
    if (m_io)
        m_io->SetSyncOnFinish(sync);
}

unsigned int YFile::GetAttributes()
{
    return Zyn::File::GetAttributes(m_path);
}

unsigned long long YFile::GetSize() const
{
    return m_status.kind == FILE_KIND_REGULAR ? m_status.size : 0;
}

YDescriptorIo& YFile::RestoreIo(const char* function)
{
    if (!m_opened || m_finished || m_mode != OPEN_MODE_RESTORE || !m_io || !m_io->IsOpen())
        Detail::RaiseCode(Zyn::ZYNERR_FILE_NOT_OPEN, Detail::kLogZynExc, __LINE__, kSource,
                          function, "File is not open for restore: " + m_path.AsUnixPath());
    return *m_io;
}

void YFile::SetUID(unsigned int userId)
{
    if (::fchown(RestoreIo("SetUID").GetDescriptor(), userId, static_cast<gid_t>(-1)) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetUID",
                           "Could not set the owner of " + m_path.AsUnixPath());
}

void YFile::SetGID(unsigned int groupId)
{
    if (::fchown(RestoreIo("SetGID").GetDescriptor(), static_cast<uid_t>(-1), groupId) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetGID",
                           "Could not set the group of " + m_path.AsUnixPath());
}

void YFile::SetModeFlags(unsigned int mode)
{
    if (::fchmod(RestoreIo("SetModeFlags").GetDescriptor(), mode & 07777) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetModeFlags",
                           "Could not set the mode of " + m_path.AsUnixPath());
    m_modeSet = true;
    m_modeFlags = mode & 07777;
}

void YFile::SetTime(long long accessTime, long long modificationTime)
{
    const struct timespec times[2] = {ToTimespec(accessTime), ToTimespec(modificationTime)};
    if (::futimens(RestoreIo("SetTime").GetDescriptor(), times) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetTime",
                           "Could not set the times of " + m_path.AsUnixPath());
    m_timeSet = true;
    m_accessTime = accessTime;
    m_modificationTime = modificationTime;
}

void YFile::AddExtendedAttribute(const Zyn::YString& name, const void* data, int size)
{
    const int descriptor = RestoreIo("AddExtendedAttribute").GetDescriptor();
    if (size < 0)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                          "AddExtendedAttribute",
                          "Negative attribute size for " + name + " on " + m_path.AsUnixPath());
    SetExtendedAttribute(descriptor, m_path, name, data, static_cast<unsigned int>(size));
}

unsigned int YFile::Read(void* buffer, unsigned int size)
{
    if (!m_opened || m_finished)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_NOT_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Read",
                          "File is not open: " + m_path.AsUnixPath());
    if (m_mode == OPEN_MODE_BACKUP)
    {
        if (m_special || m_status.kind != FILE_KIND_REGULAR)
            return 0;
        if (!m_io)
            OpenDataForBackup();
    }
    else if (m_status.kind != FILE_KIND_REGULAR)
        return 0;
    return m_io->Read(buffer, size);
}

void YFile::Write(const void* data, unsigned int size)
{
    YDescriptorIo& io = RestoreIo("Write");
    if (m_status.kind != FILE_KIND_REGULAR)
        Detail::RaiseCode(Zyn::ZYNERR_IS_A_DIR, Detail::kLogZynExc, __LINE__, kSource, "Write",
                          "Cannot write data to directory " + m_path.AsUnixPath());
    io.Write(data, size);
}

void YFile::Finish()
{
    if (!m_opened || m_finished)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_NOT_OPEN, Detail::kLogZynExc, __LINE__, kSource,
                          "Finish", "File is not open: " + m_path.AsUnixPath());
    if (m_mode == OPEN_MODE_RESTORE)
    {
        if (m_modeSet)
            SetModeFlags(m_modeFlags);
        if (m_timeSet)
            SetTime(m_accessTime, m_modificationTime);
    }
    m_finished = true;
    if (m_io && m_io->IsOpen())
    {
        if (m_mode == OPEN_MODE_RESTORE)
            m_io->Finish();
        else
            m_io.reset();
    }
}

} // namespace File
} // namespace Backup
