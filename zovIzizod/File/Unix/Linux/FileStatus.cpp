#include "zovIzizod/File/FileStatus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Zyn/File/Attributes.h"
#include "Zyn/Util/YUnxHandle.h"
#include "Zyn/Volume/Unix/Linux/MountTable.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/Unix/Linux/FileStatus";

FileKind KindOf(unsigned int mode)
{
    switch (mode & S_IFMT)
    {
    case S_IFREG:
        return FILE_KIND_REGULAR;
    case S_IFDIR:
        return FILE_KIND_DIRECTORY;
    case S_IFLNK:
        return FILE_KIND_SYMBOLIC_LINK;
    case S_IFIFO:
        return FILE_KIND_FIFO;
    case S_IFSOCK:
        return FILE_KIND_SOCKET;
    case S_IFCHR:
        return FILE_KIND_CHARACTER_DEVICE;
    case S_IFBLK:
        return FILE_KIND_BLOCK_DEVICE;
    default:
        return FILE_KIND_UNKNOWN;
    }
}

long long Nanoseconds(const struct statx_timestamp& time)
{
    return static_cast<long long>(time.tv_sec) * 1000000000ll + time.tv_nsec;
}

FileStatus FromStatx(const struct statx& record)
{
    FileStatus status;
    status.mode = record.stx_mode;
    status.kind = KindOf(record.stx_mode);
    status.userId = record.stx_uid;
    status.groupId = record.stx_gid;
    status.size = record.stx_size;
    status.modificationTime = Nanoseconds(record.stx_mtime);
    status.birthTime = (record.stx_mask & STATX_BTIME) != 0 ? Nanoseconds(record.stx_btime) : 0;
    status.device = makedev(record.stx_dev_major, record.stx_dev_minor);
    status.inode = record.stx_ino;
    status.linkCount = record.stx_nlink;
    status.mountId = (record.stx_mask & STATX_MNT_ID) != 0 ? record.stx_mnt_id : 0;
    if (status.kind == FILE_KIND_CHARACTER_DEVICE || status.kind == FILE_KIND_BLOCK_DEVICE)
        status.specialDevice = makedev(record.stx_rdev_major, record.stx_rdev_minor);
    return status;
}

const unsigned int kStatxMask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;

// statfs types of the kernel's pseudo file systems (used only where the
// kernel does not tell an entry's mount).
bool IsKernelType(long type)
{
    switch (static_cast<unsigned long>(type))
    {
    case 0x9fa0ul:     // proc
    case 0x62656572ul: // sysfs
    case 0x27e0ebul:   // cgroup
    case 0x63677270ul: // cgroup2
    case 0x1cd1ul:     // devpts
    case 0x64626720ul: // debugfs
    case 0x74726163ul: // tracefs
    case 0x73636673ul: // securityfs
    case 0xcafe4a11ul: // bpf
    case 0x62656570ul: // configfs
    case 0x42494e4dul: // binfmt_misc
    case 0x50495045ul: // pipefs
    case 0x534f434bul: // sockfs
    case 0x6e736673ul: // nsfs
    case 0x67596969ul: // rpc_pipefs
    case 0x19800202ul: // mqueue
    case 0xf97cff8cul: // selinuxfs
    case 0x6165676cul: // pstore
    case 0xde5e81e4ul: // efivarfs
    case 0x15013346ul: // fusectl
    case 0x958458f6ul: // hugetlbfs
        return true;
    default:
        return false;
    }
}

// Mount-table type names of the same file systems, with devtmpfs (whose
// statfs type is tmpfs's).
bool IsKernelTypeName(const Zyn::YString& type)
{
    static const char* const kNames[] = {
        "proc",    "sysfs",      "cgroup",     "cgroup2",   "devpts",   "devtmpfs",
        "debugfs", "tracefs",    "securityfs", "bpf",       "configfs", "binfmt_misc",
        "nsfs",    "rpc_pipefs", "mqueue",     "selinuxfs", "pstore",   "efivarfs",
        "fusectl", "hugetlbfs",  "pipefs",     "sockfs",    nullptr};
    for (const char* const* name = kNames; *name != nullptr; ++name)
    {
        if (type == *name)
            return true;
    }
    return false;
}

const unsigned long kTmpfsType = 0x01021994ul;

// The mount table's answers per mount id: whether the mount is kernel
// state, and the stable identity of each file system seen through it.
// Mount ids are reused once a mount is gone, so everything is dropped
// whenever the mount table changes: the kernel marks /proc/self/mountinfo
// with POLLPRI after every change, which a zero-timeout poll of a descriptor
// held open for the purpose notices (the framework's mount-table watch works
// the same way). The table is read through that descriptor, so it stays
// readable when /proc itself is unmounted.
class KernelMounts
{
public:
    struct Mount
    {
        bool kernel = false;
        Zyn::YString mountPoint;
        Zyn::YString fsType;
    };

    // False when the table does not name the mount or cannot be read.
    bool Find(unsigned long long mountId, Mount& mount)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Refresh())
            return false;
        const auto found = m_mounts.find(mountId);
        if (found == m_mounts.end())
            return false;
        mount = found->second;
        return true;
    }

    // The identity kept for (mount id, device), computed by make on a miss.
    template <typename F>
    Zyn::YString Identity(unsigned long long mountId, unsigned long long device, F&& make)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool known = Refresh();
        const auto key = std::make_pair(mountId, device);
        if (known)
        {
            const auto found = m_identities.find(key);
            if (found != m_identities.end())
                return found->second;
        }
        const auto mount = m_mounts.find(mountId);
        const Mount given = known && mount != m_mounts.end() ? mount->second : Mount();
        lock.unlock();
        const Zyn::YString identity = make(given);
        lock.lock();
        if (known && mount != m_mounts.end())
            m_identities[key] = identity;
        return identity;
    }

private:
    // Holds m_mutex. False when the table cannot be read.
    bool Refresh()
    {
        if (m_watch < 0)
        {
            m_watch = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            if (m_watch < 0)
                return false;
            m_filled = false;
        }
        struct pollfd watch = {m_watch, POLLPRI, 0};
        if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0)
            m_filled = false;
        if (m_filled)
            return true;
        m_mounts.clear();
        m_identities.clear();
        std::string text;
        if (!ReadTable(text))
            return false;
        for (const auto& entry : Zyn::Volume::Linux::ParseMountTable(text))
        {
            Mount& mount = m_mounts[entry.mountId];
            mount.kernel = IsKernelTypeName(entry.fsType);
            mount.mountPoint = entry.mountPoint;
            mount.fsType = entry.fsType;
        }
        m_filled = true;
        return true;
    }

    bool ReadTable(std::string& text)
    {
        if (::lseek(m_watch, 0, SEEK_SET) != 0)
            return false;
        char buffer[16384];
        for (;;)
        {
            const ssize_t n = ::read(m_watch, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::mutex m_mutex;
    int m_watch = -1; // held for the life of the process
    bool m_filled = false;
    std::map<unsigned long long, Mount> m_mounts;
    std::map<std::pair<unsigned long long, unsigned long long>, Zyn::YString> m_identities;
};

KernelMounts& GetKernelMounts()
{
    static KernelMounts* mounts = new KernelMounts(); // never destroyed: used until exit
    return *mounts;
}

// The entry's path, or the directory holding it when it is a link (a link
// is never followed).
Zyn::YString ContainingDirectory(const FileStatus& status, const Zyn::File::YPath& path)
{
    const Zyn::YString& text = path.AsUnixPath();
    if (status.kind != FILE_KIND_SYMBOLIC_LINK)
        return text;
    const std::size_t slash = text.rfind('/');
    return slash == Zyn::YString::npos ? Zyn::YString(".")
                                       : (slash == 0 ? Zyn::YString("/") : text.substr(0, slash));
}

Zyn::YString Hex(const unsigned char* bytes, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    Zyn::YString text;
    for (std::size_t i = 0; i < size; ++i)
    {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

// FS_IOC_GETFSUUID (newer than the system's headers): the file system's
// UUID where it has one.
struct FileSystemUuid
{
    unsigned char length;
    unsigned char bytes[16];
};
const unsigned long kGetFileSystemUuid = _IOR(0x15, 0, struct FileSystemUuid);

// Without a mount id: the statfs type of the entry's own file system (the
// directory that holds a link, which is never followed). devtmpfs is told
// from tmpfs by the mount table.
bool IsKernelByStatfs(const FileStatus& status, const Zyn::File::YPath& path)
{
    const Zyn::YString where = ContainingDirectory(status, path);
    struct statfs record;
    if (::statfs(where.c_str(), &record) != 0)
        return false;
    if (IsKernelType(record.f_type))
        return true;
    if (static_cast<unsigned long>(record.f_type) != kTmpfsType)
        return false;
    try
    {
        for (const auto& entry : Zyn::Volume::Linux::ReadMountTable())
        {
            if (entry.device == status.device)
                return entry.fsType == "devtmpfs";
        }
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    return false;
}
} // namespace

FileStatus GetFileStatus(const Zyn::File::YPath& path)
{
    struct statx record;
    if (::statx(AT_FDCWD, path.AsUnixPath().c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                kStatxMask, &record) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "GetFileStatus",
                           "Failed to stat " + path.AsUnixPath());
    return FromStatx(record);
}

FileStatus GetFileStatus(int descriptor, const Zyn::File::YPath& path)
{
    struct statx record;
    if (::statx(descriptor, "", AT_EMPTY_PATH, kStatxMask, &record) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "GetFileStatus",
                           "Failed to stat " + path.AsUnixPath());
    return FromStatx(record);
}

FileStatus GetFileStatusAt(int directory, const Zyn::YString& name, const Zyn::File::YPath& path)
{
    struct statx record;
    int result;
    do
        result = ::statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask,
                         &record);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "GetFileStatus",
                           "Failed to stat " + path.AsUnixPath());
    return FromStatx(record);
}

const char* FileKindName(FileKind kind)
{
    switch (kind)
    {
    case FILE_KIND_REGULAR:
        return "regular";
    case FILE_KIND_DIRECTORY:
        return "directory";
    case FILE_KIND_SYMBOLIC_LINK:
        return "symlink";
    case FILE_KIND_FIFO:
        return "fifo";
    case FILE_KIND_SOCKET:
        return "socket";
    case FILE_KIND_CHARACTER_DEVICE:
        return "character_device";
    case FILE_KIND_BLOCK_DEVICE:
        return "block_device";
    default:
        return "unknown";
    }
}

FileKind FileKindFromName(const Zyn::YString& name)
{
    for (unsigned int kind = FILE_KIND_REGULAR; kind <= FILE_KIND_BLOCK_DEVICE; ++kind)
    {
        if (name == FileKindName(static_cast<FileKind>(kind)))
            return static_cast<FileKind>(kind);
    }
    return FILE_KIND_UNKNOWN;
}

bool IsOnKernelFileSystem(const FileStatus& status, const Zyn::File::YPath& path)
{
    KernelMounts::Mount mount;
    if (status.mountId != 0 && GetKernelMounts().Find(status.mountId, mount))
        return mount.kernel;
    return IsKernelByStatfs(status, path);
}

Zyn::YString GetFileSystemIdentity(const FileStatus& status, const Zyn::File::YPath& path)
{
    const auto make = [&](const KernelMounts::Mount& mount) {
        // btrfs answers no UUID query, and every subvolume numbers its inodes
        // afresh; its statfs id is made from the file system's UUID and the
        // subvolume's id, so it is the same after every mount.
        if (mount.fsType == "btrfs")
        {
            struct statfs record;
            if (::statfs(ContainingDirectory(status, path).c_str(), &record) == 0)
                return "btrfs:" + Hex(reinterpret_cast<const unsigned char*>(&record.f_fsid),
                                      sizeof record.f_fsid);
        }
        if (!mount.mountPoint.empty())
        {
            Zyn::Util::YUnxHandle root(
                ::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), true);
            struct FileSystemUuid uuid;
            std::memset(&uuid, 0, sizeof uuid);
            if (root.IsValid() && ::ioctl(root.GetDescriptor(), kGetFileSystemUuid, &uuid) == 0 &&
                uuid.length > 0 && uuid.length <= sizeof uuid.bytes)
                return "uuid:" + Hex(uuid.bytes, uuid.length);
        }
        return "mount:" + (mount.mountPoint.empty() ? Zyn::YString("?") : mount.mountPoint);
    };
    return GetKernelMounts().Identity(status.mountId, status.device, make);
}

bool IsSpecialFile(const Zyn::File::YPath& path)
{
    FileStatus status;
    try
    {
        status = GetFileStatus(path);
    }
    catch (const Zyn::Exception::YError&)
    {
        return false;
    }
    return IsSpecialStatus(status, path);
}

bool IsSpecialStatus(const FileStatus& status, const Zyn::File::YPath& path)
{
    switch (status.kind)
    {
    case FILE_KIND_FIFO:
    case FILE_KIND_SOCKET:
    case FILE_KIND_CHARACTER_DEVICE:
    case FILE_KIND_BLOCK_DEVICE:
        return true;
    default:
        return IsOnKernelFileSystem(status, path);
    }
}

bool IsFollowableDirectoryFromZynAttributes(const Zyn::File::YPath& path, unsigned int attributes)
{
    if (attributes == Zyn::File::INVALID_ATTRIBUTES ||
        (attributes & Zyn::File::ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & Zyn::File::ATTRIBUTE_SYMBOLIC_LINK) != 0)
        return false;
    FileStatus status;
    try
    {
        status = GetFileStatus(path);
    }
    catch (const Zyn::Exception::YError&)
    {
        return false;
    }
    return IsFollowableDirectoryStatus(status, path);
}

bool IsFollowableDirectoryStatus(const FileStatus& status, const Zyn::File::YPath& path)
{
    return status.kind == FILE_KIND_DIRECTORY && !IsOnKernelFileSystem(status, path);
}

} // namespace File
} // namespace Backup
