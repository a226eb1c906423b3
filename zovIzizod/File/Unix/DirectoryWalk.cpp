/*
 * Walks directories through open descriptors, so that a name is always resolved against the
 * directory it was listed in. A directory is opened, its own status taken, and its names and
 * listing types read whole; the names are then handed out one by one as entries, examined at once
 * or later. An entry holds a shared pointer to its directory, which keeps the descriptor usable
 * for examining or opening it afterwards. Opening compares device and inode with those recorded
 * earlier, so an entry must have been examined before it is opened this way.
 */
#include "zovIzizod/File/DirectoryWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/MapErrno.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/Unix/DescriptorChain.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/Unix/DirectoryWalk";
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Repeats the open while a signal interrupts it. On failure errno is still the one openat set, and
// callers read it before making another system call.
int OpenRetrying(int directory, const char* name, int flags)
{
    int descriptor;
    do
        descriptor = ::openat(directory, name, flags);
    while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Builds a stat record from the status already taken, which spares a second system call. Fields
// not copied here stay zero, and the size the framework call reports is dropped.
unsigned int AttributesOf(const FileStatus& status, unsigned long long parentDevice)
{
    struct stat record;
    std::memset(&record, 0, sizeof record);
    record.st_mode = status.mode;
    record.st_dev = status.device;
    record.st_ino = status.inode;
    record.st_nlink = status.linkCount;
    record.st_size = static_cast<off_t>(status.size);
    unsigned long long size = 0;
    return Zyn::File::NormalizeAttributes(record, parentDevice, size);
}
} // namespace

bool YWalkEntry::IsDirectory() const
{
    return !IsErrorSet() && status.kind == FILE_KIND_DIRECTORY;
}

bool YWalkEntry::IsSpecial() const
{
    if (IsErrorSet())
        return false;
    switch (status.kind)
    {
    case FILE_KIND_FIFO:
    case FILE_KIND_SOCKET:
    case FILE_KIND_CHARACTER_DEVICE:
    case FILE_KIND_BLOCK_DEVICE:
        return true;
    default:
        // Regular files, directories and links count as special only through their file system: a
        // regular file under /proc gives true, the same kind on a disk false.
        return onKernelFileSystem;
    }
}

bool YWalkEntry::IsFollowableDirectory() const
{
    return IsDirectory() && !onKernelFileSystem;
}

YWalkDirectory::YWalkDirectory(Zyn::Util::YUnxHandle handle, const Zyn::File::YPath& path)
    : m_handle(std::move(handle))
    , m_path(path)
{
}

YWalkDirectory::~YWalkDirectory() = default;

std::shared_ptr<YWalkDirectory> YWalkDirectory::OpenTop(const Zyn::File::YPath& path)
{
    Zyn::Util::YUnxHandle handle(OpenRetrying(AT_FDCWD, path.AsUnixPath().c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                                 true);
    if (!handle.IsValid())
    {
        if (errno == ELOOP)
            return nullptr;
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "OpenTop",
                           "Could not open directory " + path.AsUnixPath());
    }
    return FromDescriptor(std::move(handle), path);
}

std::shared_ptr<YWalkDirectory> YWalkDirectory::FromDescriptor(Zyn::Util::YUnxHandle directory,
                                                               const Zyn::File::YPath& path)
{
    // The object must belong to a shared_ptr before any entry is handed out, since NextListed
    // calls shared_from_this. The constructor is private, which rules out make_shared.
    std::shared_ptr<YWalkDirectory> opened(new YWalkDirectory(std::move(directory), path));
    opened->m_status = GetFileStatus(opened->GetDescriptor(), path);
    return Listed(std::move(opened));
}

std::shared_ptr<YWalkDirectory> YWalkDirectory::Listed(std::shared_ptr<YWalkDirectory> opened)
{
    const Zyn::File::YPath& path = opened->m_path;
    opened->m_onKernelFileSystem = Backup::File::IsOnKernelFileSystem(opened->m_status, path);
    // m_types is filled alongside m_names, and NextListed reads both with one index, so neither
    // may be sorted or filtered alone.
    const int error =
        Zyn::File::Detail::ReadNames(opened->GetDescriptor(), opened->m_names, &opened->m_types);
    if (error != 0)
        Detail::RaiseErrno(error, Detail::kLogZynExc, __LINE__, kSource, "OpenTop",
                           "Could not list directory " + path.AsUnixPath());
    return opened;
}

std::shared_ptr<YWalkDirectory> YWalkDirectory::OpenChild(const YWalkEntry& entry)
{
    // A default-constructed entry has no directory, hence no descriptor to open its name against.
    if (!entry.directory)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "OpenChild", "No walk directory for " + entry.path.AsUnixPath());
    // Filled by the identity check on the opened descriptor and kept as the new directory's
    // status, so both describe the same object.
    FileStatus status;
    Zyn::Util::YUnxHandle handle =
        OpenEntryAt(entry.directory->GetDescriptor(), entry.name, kDirectoryFlags,
                    entry.status.device, entry.status.inode, entry.path, &status);
    std::shared_ptr<YWalkDirectory> opened(new YWalkDirectory(std::move(handle), entry.path));
    opened->m_status = status;
    return Listed(std::move(opened));
}

bool YWalkDirectory::Next(YWalkEntry& entry)
{
    if (!NextListed(entry))
        return false;
    // Only regular files and links arrive here unexamined; NextListed has already examined the
    // other types.
    if (!entry.examined)
        Examine(entry);
    return true;
}

bool YWalkDirectory::NextListed(YWalkEntry& entry)
{
    if (m_next >= m_names.size())
        return false;
    // Advanced before the entry is built, so a name whose handling raises is not handed out again.
    // With three names, m_next runs 0, 1, 2, and at 3 each further call returns false.
    const std::size_t at = m_next++;
    // Clears what a reused entry still holds from the previous name, including its error.
    entry = YWalkEntry();
    entry.directory = shared_from_this();
    entry.name = Zyn::YString(m_names[at]);
    entry.path = m_path.Append(entry.name);
    switch (m_types[at])
    {
    case DT_REG:
        entry.status.kind = FILE_KIND_REGULAR;
        break;
    case DT_LNK:
        entry.status.kind = FILE_KIND_SYMBOLIC_LINK;
        break;
    // Directories need the device and inode that OpenChild compares, and a file system may list
    // DT_UNKNOWN, which tells no kind at all; both take the statx now.
    default:
        Examine(entry);
        return true;
    }
    entry.examined = false;
    entry.onKernelFileSystem = m_onKernelFileSystem;
    return true;
}

Zyn::YString YWalkDirectory::GetFileSystemIdentity(const FileStatus& status,
                                                   const Zyn::File::YPath& path) const
{
    // While the directory's descriptor is open its mount cannot go, so its
    // mount id names the same mount for as long as the answer is kept.
    if (status.mountId == 0 || status.mountId != m_status.mountId ||
        status.device != m_status.device)
        return Backup::File::GetFileSystemIdentity(status, path);
    // Threads asking at the same time wait for one lookup. If it raises, the flag stays unset and
    // the next caller tries again.
    std::call_once(m_identityOnce,
                   [this] { m_identity = Backup::File::GetFileSystemIdentity(m_status, m_path); });
    return m_identity;
}

void YWalkDirectory::Examine(YWalkEntry& entry) const
{
    // Set even when the lookup fails: the entry then counts as examined and its error tells the
    // outcome. The kind taken from the listing is wiped as well, so it cannot pass for a seen
    // status.
    entry.examined = true;
    entry.status = FileStatus();
    entry.attributes = 0;
    entry.onKernelFileSystem = false;
    entry.error = Zyn::Exception::YError();
    try
    {
        entry.status = GetFileStatusAt(GetDescriptor(), entry.name, entry.path);
        entry.attributes = AttributesOf(entry.status, m_status.device);
        // One device is one file system, whose kind the directory's answer
        // gives; a mount point below it is asked about on its own.
        entry.onKernelFileSystem =
            entry.status.device == m_status.device
                ? m_onKernelFileSystem
                : Backup::File::IsOnKernelFileSystem(entry.status, entry.path);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Kept in the entry instead of raised, so one vanished file does not end the walk.
        // Exceptions of other types still pass through.
        entry.error = error;
    }
}

Zyn::Util::YUnxHandle OpenEntryAt(int directory, const Zyn::YString& name, int flags,
                                  unsigned long long device, unsigned long long inode,
                                  const Zyn::File::YPath& path, FileStatus* status)
{
    Zyn::Util::YUnxHandle handle(
        OpenRetrying(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC), true);
    if (!handle.IsValid())
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "OpenEntryAt",
                           "Could not open " + path.AsUnixPath());
    unsigned long long openedDevice;
    unsigned long long openedInode;
    if (status != nullptr)
    {
        // The caller's status is the check's: one call for both.
        *status = GetFileStatus(handle.GetDescriptor(), path);
        openedDevice = status->device;
        openedInode = status->inode;
    }
    else
    {
        struct stat opened;
        if (::fstat(handle.GetDescriptor(), &opened) != 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "OpenEntryAt",
                               "Failed to stat " + path.AsUnixPath());
        openedDevice = static_cast<unsigned long long>(opened.st_dev);
        openedInode = static_cast<unsigned long long>(opened.st_ino);
    }
    // Inode numbers are unique only within a device, so both must match. If the listing saw device
    // 5, inode 100 and the open reached device 5, inode 200, the name now leads to another file
    // and the open raises.
    if (openedDevice != device || openedInode != inode)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_OPEN, Detail::kLogZynExc, __LINE__, kSource,
                          "OpenEntryAt",
                          "File was replaced since it was listed: " + path.AsUnixPath());
    return handle;
}

} // namespace File
} // namespace Backup
