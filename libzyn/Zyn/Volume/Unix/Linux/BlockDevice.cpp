/*
 * Finds the device number behind a path, the sysfs facts of its disk and the UUID of its file
 * system. FindDeviceNumber yields the dev_t that ReadBlockDeviceFacts turns into a sysfs directory
 * and that ReadFileSystemUuid compares with the links in /dev/disk/by-uuid. The file helpers
 * answer an absent or unreadable item with an empty string or false, so a missing attribute leaves
 * its field empty instead of raising an error. Reading the mount table is different: its failure
 * leaves FindDeviceNumber as an error.
 */
#include "Zyn/Volume/Unix/Linux/BlockDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Zyn/Volume/Unix/Linux/MountTable.h"

namespace Zyn
{
namespace Volume
{
namespace Linux
{

namespace
{

std::string Trimmed(const std::string& text)
{
    const std::string::size_type first = text.find_first_not_of(" \t\r\n");
    // Text of blanks alone has no first character, and npos as the start would make substr throw.
    if (first == std::string::npos)
    {
        return std::string();
    }
    const std::string::size_type last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
    {
        return std::string();
    }
    return Trimmed(line);
}

std::string Resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
    {
        return std::string();
    }
    return buffer;
}

bool Exists(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// The bus named by the device's place in the hardware tree, outermost
// attachment first to be recognised.
std::string BusOf(const std::string& diskDirectory)
{
    const std::string hardware = Resolved(diskDirectory + "/device");
    if (hardware.empty())
    {
        return std::string();
    }
    // The two arrays run in parallel, so a new bus needs an entry at the same index in both. Order
    // decides: a path with both "/usb2" and "/ata1" in it gives "usb". The leading slash ties the
    // match to the start of a directory name, while the open end lets "/ata" match "/ata1".
    const char* const buses[] = {"/usb", "/nvme", "/ata", "/mmc_host", "/virtio"};
    const char* const names[] = {"usb", "nvme", "ata", "mmc", "virtio"};
    for (unsigned int i = 0; i < sizeof buses / sizeof buses[0]; ++i)
    {
        if (hardware.find(buses[i]) != std::string::npos)
        {
            return names[i];
        }
    }
    // With no known name in the path, the last part of the subsystem link is the answer: a target
    // ending in "/bus/scsi" gives "scsi".
    const std::string subsystem = Resolved(diskDirectory + "/device/subsystem");
    const std::string::size_type slash = subsystem.rfind('/');
    return slash == std::string::npos ? std::string() : subsystem.substr(slash + 1);
}

std::string FormatUuid(const unsigned char* bytes)
{
    bool zero = true;
    for (int i = 0; i < 16; ++i)
    {
        zero = zero && bytes[i] == 0;
    }
    if (zero)
    {
        return std::string();
    }
    // 32 hex digits, 4 hyphens and the terminating zero make 37.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

bool ReadAt(int fd, off_t offset, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        // pread may deliver less than asked, so each round continues at offset + done.
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                                  offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // Zero means the device ended early; that fails too, so callers never look at a partly
        // filled buffer.
        if (n <= 0)
        {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The UUID kept in the superblock of the file systems that carry one at a
// fixed place.
std::string SuperblockUuid(const std::string& node)
{
    // O_NOFOLLOW makes the open fail when the path itself ends in a symbolic link, and the result
    // is then empty. The type check below uses the open descriptor, so it applies to the very
    // object that is read.
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        return std::string();
    }
    struct stat status;
    std::string uuid;
    if (::fstat(fd, &status) == 0 && S_ISBLK(status.st_mode))
    {
        unsigned char ext[2048];
        unsigned char xfs[48];
        unsigned char btrfs[0x48];
        // The ext superblock starts at byte 1024, so 2048 bytes cover it. Its magic 0xEF53 is
        // stored low byte first, hence 0x53 before 0xEF.
        if (ReadAt(fd, 0, ext, sizeof ext) && ext[1024 + 0x38] == 0x53 && ext[1024 + 0x39] == 0xEF)
        {
            uuid = FormatUuid(ext + 1024 + 0x68);
        }
        else if (ReadAt(fd, 0, xfs, sizeof xfs) && std::memcmp(xfs, "XFSB", 4) == 0)
        {
            // The XFS superblock lies at the start of the device; its UUID fills bytes 32 to 47,
            // the end of the 48-byte buffer.
            uuid = FormatUuid(xfs + 32);
        }
        else if (ReadAt(fd, 0x10000, btrfs, sizeof btrfs) &&
                 std::memcmp(btrfs + 0x40, "_BHRfS_M", 8) == 0)
        {
            // Offsets count from the Btrfs superblock at 64 KiB: the UUID at 0x20, the magic at
            // 0x40 to 0x47.
            uuid = FormatUuid(btrfs + 0x20);
        }
    }
    ::close(fd);
    return uuid;
}

} // namespace

bool FindDeviceNumber(const Zyn::YString& devicePath, dev_t& device, Zyn::YString& fsType)
{
    bool found = false;
    struct stat status;
    if (::stat(devicePath.c_str(), &status) == 0 && S_ISBLK(status.st_mode))
    {
        // st_rdev is the device the node stands for; st_dev would be the file system that holds
        // the node.
        device = status.st_rdev;
        found = true;
    }
    // The table is read even when the node gave the number, because only it supplies the type. The
    // first entry with this source wins, and fsType stays untouched when none matches.
    for (const MountEntry& entry : ReadMountTable())
    {
        if (entry.source == devicePath)
        {
            if (!found)
            {
                device = entry.device;
                found = true;
            }
            fsType = entry.fsType;
            break;
        }
    }
    return found;
}

BlockDeviceFacts ReadBlockDeviceFacts(dev_t device)
{
    BlockDeviceFacts facts;
    // For major 8, minor 1 this resolves the link /sys/dev/block/8:1 to the real directory, where
    // a partition lies inside its disk's directory.
    std::string directory = Resolved("/sys/dev/block/" + std::to_string(major(device)) + ":" +
                                     std::to_string(minor(device)));
    if (directory.empty())
    {
        return facts;
    }
    if (Exists(directory + "/partition"))
    {
        // ".../sda/sda1" becomes ".../sda", since the attributes read below belong to the disk.
        directory = directory.substr(0, directory.rfind('/'));
    }
    facts.hasHardware = Exists(directory + "/device");
    facts.removable = ReadLine(directory + "/removable") == "1";
    facts.vendor = ReadLine(directory + "/device/vendor");
    facts.model = ReadLine(directory + "/device/model");
    facts.bus = BusOf(directory);
    return facts;
}

Zyn::YString ReadFileSystemUuid(const Zyn::YString& devicePath, dev_t device)
{
    const char* const byUuid = "/dev/disk/by-uuid";
    if (DIR* dir = ::opendir(byUuid))
    {
        std::string uuid;
        while (dirent* entry = ::readdir(dir))
        {
            if (entry->d_name[0] == '.')
            {
                continue;
            }
            struct stat status;
            const std::string link = std::string(byUuid) + "/" + entry->d_name;
            // stat follows the link to the device node, so st_rdev can be compared with the wanted
            // number.
            if (::stat(link.c_str(), &status) == 0 && S_ISBLK(status.st_mode) &&
                status.st_rdev == device)
            {
                // Copied here because closedir invalidates the directory entry.
                uuid = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
        if (!uuid.empty())
        {
            return Zyn::YString(uuid);
        }
    }
    return Zyn::YString(SuperblockUuid(devicePath));
}

} // namespace Linux
} // namespace Volume
} // namespace Zyn
