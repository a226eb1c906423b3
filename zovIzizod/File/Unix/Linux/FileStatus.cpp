#include "zovIzizod/File/FileStatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Zyn/File/Attributes.h"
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
    if (status.kind == FILE_KIND_CHARACTER_DEVICE || status.kind == FILE_KIND_BLOCK_DEVICE)
        status.specialDevice = makedev(record.stx_rdev_major, record.stx_rdev_minor);
    return status;
}

const unsigned int kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// statfs types of the kernel's pseudo file systems.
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

const unsigned long kTmpfsType = 0x01021994ul;

// The file-system type the mount table gives the device, or "".
std::string MountTypeOfDevice(unsigned long long device)
{
    try
    {
        for (const auto& entry : Zyn::Volume::Linux::ReadMountTable())
        {
            if (entry.device == device)
                return entry.fsType;
        }
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    return std::string();
}

std::mutex g_kernelDevicesMutex;
std::map<unsigned long long, bool> g_kernelDevices;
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

bool IsOnKernelFileSystem(const Zyn::File::YPath& path, unsigned long long device)
{
    {
        std::lock_guard<std::mutex> lock(g_kernelDevicesMutex);
        const auto found = g_kernelDevices.find(device);
        if (found != g_kernelDevices.end())
            return found->second;
    }
    struct statfs record;
    if (::statfs(path.AsUnixPath().c_str(), &record) != 0)
        return false;
    bool kernel = IsKernelType(record.f_type);
    // devtmpfs reports the tmpfs type; only the mount table tells them apart.
    if (!kernel && static_cast<unsigned long>(record.f_type) == kTmpfsType)
        kernel = MountTypeOfDevice(device) == "devtmpfs";
    std::lock_guard<std::mutex> lock(g_kernelDevicesMutex);
    g_kernelDevices[device] = kernel;
    return kernel;
}

bool IsSpecialFile(const Zyn::File::YPath& path)
{
    struct stat record;
    if (::lstat(path.AsUnixPath().c_str(), &record) != 0)
        return false;
    switch (record.st_mode & S_IFMT)
    {
    case S_IFIFO:
    case S_IFSOCK:
    case S_IFCHR:
    case S_IFBLK:
        return true;
    default:
        return IsOnKernelFileSystem(path, record.st_dev);
    }
}

bool IsFollowableDirectoryFromZynAttributes(const Zyn::File::YPath& path, unsigned int attributes)
{
    if (attributes == Zyn::File::INVALID_ATTRIBUTES ||
        (attributes & Zyn::File::ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & Zyn::File::ATTRIBUTE_SYMBOLIC_LINK) != 0)
        return false;
    struct stat record;
    if (::lstat(path.AsUnixPath().c_str(), &record) != 0 || !S_ISDIR(record.st_mode))
        return false;
    return !IsOnKernelFileSystem(path, record.st_dev);
}

} // namespace File
} // namespace Backup
