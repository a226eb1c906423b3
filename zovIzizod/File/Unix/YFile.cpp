#include "zovIzizod/File/YFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Primitives.h"
#include "zovIzizod/Core/Error.h"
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

// Closes a descriptor it holds when it goes out of scope.
struct ScopedDescriptor
{
    explicit ScopedDescriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    ~ScopedDescriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    int m_descriptor;
};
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
        m_special = IsOnKernelFileSystem(m_path, m_status.device);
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

void YFile::OpenForRestore(unsigned int options)
{
    const Zyn::YString& text = m_path.AsUnixPath();
    const Zyn::YString name = Zyn::File::YPath::GetFileFromPath(text, "/");
    if (text.find('\0') != Zyn::YString::npos || name.empty() || name == "." || name == "..")
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "Open", "Not a path a file can be restored to: " + text);
    const std::size_t slash = text.rfind('/');
    const Zyn::YString parent = slash == Zyn::YString::npos
                                    ? Zyn::YString(".")
                                    : (slash == 0 ? Zyn::YString("/") : text.substr(0, slash));
    Zyn::File::CreatePath(Zyn::File::YPath(parent), true);

    ScopedDescriptor directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.m_descriptor < 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Could not open directory " + parent);
    const bool wantDirectory = (options & OPTION_DIRECTORY) != 0;
    bool keepDirectory = false;
    struct stat existing;
    if (::fstatat(directory.m_descriptor, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if ((options & OPTION_REPLACE) == 0)
            Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                              "Open", "File exists: " + text);
        if (S_ISDIR(existing.st_mode) && wantDirectory)
            keepDirectory = true;
        else if (::unlinkat(directory.m_descriptor, name.c_str(),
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
        if (!keepDirectory && ::mkdirat(directory.m_descriptor, name.c_str(), 0700) != 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                               "Could not create directory " + text);
        descriptor = ::openat(directory.m_descriptor, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    else
        descriptor = ::openat(directory.m_descriptor, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Could not open file " + text);
    Zyn::Util::YUnxHandle handle(descriptor, true);
    m_status = GetFileStatus(descriptor, m_path);
    m_special = false;
    m_io.reset(new YDescriptorIo(std::move(handle), m_path));
    m_io->SetTransferLimit(m_transferLimit);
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
