/*
 * Turns /proc/self/mountinfo into MountEntry records, finds the mount a path lies on and sorts
 * file-system types into network and virtual ones. ReadMountTable gathers the whole text,
 * ParseMountTable splits it into fields, and UnescapeMountField decodes them only after the split,
 * so an escaped blank cannot tear a field apart. FindMountOf returns a pointer into the caller's
 * table, which must therefore stay alive and unchanged while the pointer is used. Nothing is
 * cached between calls.
 */
#include "Zyn/Volume/Unix/Linux/MountTable.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Zyn/File/FileError.h"

namespace Zyn
{
namespace Volume
{
namespace Linux
{

namespace
{

const char* const s_file = "libzyn/Zyn/Volume/Unix/Linux/MountTable";
const unsigned int s_logVolume = 20;

// The closing nullptr is what stops InList, so new names go before it. Names must match whole: a
// FUSE type with a subtype not listed here is not taken for a network one.
const char* const s_networkTypes[] = {
    "nfs",        "nfs4",      "smbfs",        "smb3",      "cifs",        "ncpfs",
    "coda",       "afs",       "openafs",      "autofs",    "mvfs",        "novfs",
    "9p",         "ceph",      "glusterfs",    "lustre",    "gfs2",        "ocfs2",
    "davfs",      "sshfs",     "fuse.sshfs",   "fuse.s3fs", "fuse.rclone", "fuse.glusterfs",
    "fuse.davfs", "fuse.ceph", "fuse.gcsfuse", nullptr};

const char* const s_virtualTypes[] = {
    "anon_inodefs", "apparmorfs",  "bdev",      "binder",   "binfmt_misc",
    "bpf",          "cgroup",      "cgroup2",   "configfs", "cpuset",
    "debugfs",      "devfs",       "devpts",    "devtmpfs", "dlmfs",
    "efivarfs",     "fusectl",     "hugetlbfs", "ipathfs",  "mqueue",
    "nfsd",         "none",        "nsfs",      "overlay",  "pipefs",
    "proc",         "pstore",      "ramfs",     "resctrl",  "rootfs",
    "rpc_pipefs",   "securityfs",  "selinuxfs", "smackfs",  "sockfs",
    "spufs",        "sysfs",       "tmpfs",     "tracefs",  "fuse.gvfsd-fuse",
    "fuse.lxcfs",   "fuse.portal", nullptr};

bool InList(const Zyn::YString& name, const char* const* list)
{
    for (; *list != nullptr; ++list)
    {
        if (name == *list)
        {
            return true;
        }
    }
    return false;
}

// Whether prefix is the path itself or one of its leading directories.
bool HoldsPath(const Zyn::YString& prefix, const Zyn::YString& path)
{
    // Root needs its own case: for "/home" the general test below would look for a slash at index
    // 1 and find 'h'.
    if (prefix == "/")
    {
        return true;
    }
    // The character after the prefix must end a directory name: "/mnt/a" holds "/mnt/a/x" but not
    // "/mnt/ab". The size test comes first so that an equal path is not indexed at its end.
    return path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

} // namespace

Zyn::YString UnescapeMountField(const std::string& field)
{
    Zyn::YString text;
    text.reserve(field.size());
    for (std::string::size_type i = 0; i < field.size(); ++i)
    {
        // A first digit of at most 3 keeps the value within one byte: \377 is 3*64 + 7*8 + 7 =
        // 255. A backslash without three fitting digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7')
        {
            // For \040 this gives 0*64 + 4*8 + 0 = 32, the blank.
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                             (field[i + 3] - '0')));
            // Skips the three digits; the loop's own step moves past the backslash.
            i += 3;
            continue;
        }
        text.push_back(field[i]);
    }
    return text;
}

std::vector<MountEntry> ParseMountTable(const std::string& text)
{
    std::vector<MountEntry> table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint, options;
        if (!(fields >> id >> parent >> numbers >> root >> mountPoint >> options))
        {
            continue;
        }
        std::string field;
        bool separator = false;
        // The number of optional fields varies and may be zero, so the type and source can only be
        // located from the lone "-".
        while (fields >> field)
        {
            if (field == "-")
            {
                separator = true;
                break;
            }
        }
        std::string fsType, source;
        if (!separator || !(fields >> fsType >> source))
        {
            continue;
        }
        unsigned int major = 0;
        unsigned int minor = 0;
        // "8:1" gives major 8 and minor 1; both numbers must be there or the line is dropped.
        if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
        {
            continue;
        }
        MountEntry entry;
        entry.mountId = std::strtoull(id.c_str(), nullptr, 10);
        entry.device = makedev(major, minor);
        entry.root = UnescapeMountField(root);
        entry.mountPoint = UnescapeMountField(mountPoint);
        entry.fsType = UnescapeMountField(fsType);
        entry.source = UnescapeMountField(source);
        table.push_back(std::move(entry));
    }
    return table;
}

std::vector<MountEntry> ReadMountTable()
{
    // Both failure paths below share this site, so they report the same line number.
    const Zyn::File::Detail::ErrorSite site = {s_file, "ReadMountTable", __LINE__};
    int fd = -1;
    do
    {
        fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        Zyn::File::Detail::RaiseErrno(errno, s_logVolume, site);
    }
    std::string text;
    char buffer[16384];
    for (;;)
    {
        // One read may return only part of the table, so reading goes on until it returns 0.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            Zyn::File::Detail::RaiseErrno(error, s_logVolume, site);
        }
        if (n == 0)
        {
            break;
        }
        text.append(buffer, static_cast<std::string::size_type>(n));
    }
    ::close(fd);
    return ParseMountTable(text);
}

const MountEntry* FindMountOf(const std::vector<MountEntry>& table, const Zyn::YString& path,
                              dev_t device)
{
    const MountEntry* longest = nullptr;
    const MountEntry* sameDevice = nullptr;
    for (const MountEntry& entry : table)
    {
        if (!HoldsPath(entry.mountPoint, path))
        {
            continue;
        }
        // Mount points that hold the path are all leading parts of it, so equal length means the
        // same directory. With >= the later entry in table order replaces the earlier one.
        if (longest == nullptr || entry.mountPoint.size() >= longest->mountPoint.size())
        {
            longest = &entry;
        }
        // Kept apart from the longest match: with "/" on device 8:1 and "/data" on 8:2, the path
        // "/data/x" with device 8:1 gets "/", though "/data" is longer.
        if (entry.device == device &&
            (sameDevice == nullptr || entry.mountPoint.size() >= sameDevice->mountPoint.size()))
        {
            sameDevice = &entry;
        }
    }
    // The longest match serves when no entry holding the path carries its device number; the
    // result is null only when no mount point holds the path.
    return sameDevice != nullptr ? sameDevice : longest;
}

bool IsNetworkFileSystemType(const Zyn::YString& fsType)
{
    return InList(fsType, s_networkTypes);
}

bool IsVirtualFileSystemType(const Zyn::YString& fsType)
{
    return InList(fsType, s_virtualTypes);
}

} // namespace Linux
} // namespace Volume
} // namespace Zyn
