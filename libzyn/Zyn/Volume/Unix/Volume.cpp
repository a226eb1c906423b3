/*
 * Finds which mounted file system holds a path by matching the path's resolved form and device
 * number against the mount table. The lookups by path share one helper and differ in what they
 * take from the entry found: its mount point, its source, or the other mounts of that source.
 * BuildVolumeList goes the other way, from the table's entries to YVolume objects, whose
 * construction calls back into the lookups here. The table is read again on each call and no state
 * is kept between calls.
 */
#include "Zyn/Volume/Volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/FileHandle.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Volume/Unix/Linux/MountTable.h"
#include "Zyn/Volume/YVolume.h"

namespace Zyn
{
namespace Volume
{

namespace
{

const char* const s_file = "libzyn/Zyn/Volume/Unix/Volume";
const unsigned int s_logVolume = 20;

using Zyn::File::YPath;
using Zyn::File::Detail::ErrorSite;

// The absolute, link-free form of a path whose status is known: a final link
// is kept (it lies in its parent's directory), everything before it resolved.
Zyn::YString ResolvedPath(const YPath& path, const struct stat& status)
{
    const Zyn::YString& text = path.AsUnixPath();
    Zyn::YString directory = text;
    Zyn::YString name;
    if (S_ISLNK(status.st_mode))
    {
        // For a link /a/b/link only /a/b is resolved and "link" is put back at the end, so the
        // result names the link and not its target.
        directory = YPath::RemoveFileFromPath(text, "/");
        name = YPath::GetFileFromPath(text, "/");
        if (directory.empty())
        {
            // A bare link name has no directory part, and realpath fails on an empty string; "."
            // makes it resolve the working directory.
            directory = ".";
        }
    }
    char buffer[PATH_MAX];
    // realpath writes into the local buffer, which must hold PATH_MAX bytes, so there is nothing
    // to free afterwards.
    if (::realpath(directory.c_str(), buffer) == nullptr)
    {
        Zyn::File::Detail::RaiseErrno(errno, s_logVolume,
                                      ErrorSite{s_file, "GetVolumePath", __LINE__},
                                      "Failed to resolve " + text);
    }
    Zyn::YString resolved(buffer);
    if (!name.empty())
    {
        // The root already ends in a slash: "/" and "link" must give "/link", while "/a" and
        // "link" give "/a/link".
        resolved = resolved == "/" ? "/" + name : resolved + "/" + name;
    }
    return resolved;
}

// The mount-table entry of the file system holding the path, found in table;
// null when none holds it.
const Linux::MountEntry* FindVolumeEntry(const std::vector<Linux::MountEntry>& table,
                                         const YPath& path)
{
    const struct stat status = Zyn::File::Stat(path);
    // The pointer refers to an element of the caller's table, so each caller keeps the table in a
    // local for as long as it uses the entry.
    return Linux::FindMountOf(table, ResolvedPath(path, status), status.st_dev);
}

} // namespace

YPath GetVolumePath(const YPath& path)
{
    ZYN_LOG_TYPE(s_logVolume, "Checking volume path name for path " << path.AsUnixPath());
    const std::vector<Linux::MountEntry> table = Linux::ReadMountTable();
    const Linux::MountEntry* entry = FindVolumeEntry(table, path);
    // A path for which the table has no entry is reported as lying on "/" and raises no error.
    const YPath result(entry != nullptr ? entry->mountPoint : Zyn::YString("/"));
    ZYN_LOG_TYPE(s_logVolume, "Determined volume path name for path " << path.AsUnixPath() << " is "
                                                                      << result.AsUnixPath());
    return result;
}

Zyn::YString GetVolumeUuid(const YPath& path)
{
    ZYN_LOG_TYPE(s_logVolume, "Getting volume uuid for path " << path.AsUnixPath());
    const std::vector<Linux::MountEntry> table = Linux::ReadMountTable();
    ZYN_LOG_TYPE(s_logVolume, table.size() << " total entries found");
    const Linux::MountEntry* entry = FindVolumeEntry(table, path);
    // Either no entry holds the path or its entry names no source. The message shows the mount
    // point in the second case and "/" in the first.
    if (entry == nullptr || entry->source.empty())
    {
        Zyn::File::Detail::RaiseCode(
            ZYNERR_NOT_FOUND, s_logVolume, ErrorSite{s_file, "GetVolumeUuid", __LINE__},
            "Failed to locate volume uuid for path " + path.AsUnixPath() + " mounted at " +
                (entry != nullptr ? entry->mountPoint : Zyn::YString("/")));
    }
    ZYN_LOG_TYPE(s_logVolume,
                 "Found uuid match for path " << entry->mountPoint << " at " << entry->source);
    ZYN_LOG_TYPE(s_logVolume, "Returning found uuid " << entry->source);
    return entry->source;
}

// Collects the table entries whose source is exactly the device path. Example: /run and /tmp are
// both mounted from "tmpfs" with devices 0:25 and 0:44. For a path under /tmp, own is the 0:44
// entry, so /run is skipped and one pair is returned. If path lies on a volume with another
// source, the device test does not apply and every entry of that name is kept.
std::vector<MountPathPair> DetermineVolumeMountPaths(const YPath& devicePath, const YPath& path)
{
    const std::vector<Linux::MountEntry> table = Linux::ReadMountTable();
    const Linux::MountEntry* own = FindVolumeEntry(table, path);
    const Zyn::YString& device = devicePath.AsUnixPath();
    struct stat status;
    // stat follows links, so a link to a block device counts as a device node too. A name such as
    // "tmpfs" normally fails here, which leaves deviceNode false.
    const bool deviceNode = ::stat(device.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
    std::vector<MountPathPair> pairs;
    for (const Linux::MountEntry& entry : table)
    {
        if (entry.source != device)
        {
            continue;
        }
        // Virtual file systems share their mounted-from name ("tmpfs"):
        // only the instance of path's own volume counts.
        if (!deviceNode && own != nullptr && own->source == device && entry.device != own->device)
        {
            continue;
        }
        pairs.emplace_back(entry.mountPoint, entry.source);
    }
    return pairs;
}

bool IsMountPoint(const YPath& path)
{
    const Zyn::YString& text = path.AsUnixPath();
    struct stat status;
    int rc = 0;
    // Only an interrupted call is repeated; another error leaves the loop with errno still set for
    // RaiseErrno.
    do
    {
        rc = ::lstat(text.c_str(), &status);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        Zyn::File::Detail::RaiseErrno(errno, s_logVolume,
                                      ErrorSite{s_file, "IsMountPoint", __LINE__},
                                      "Failed to stat " + text + " " + std::to_string(rc));
    }
    struct statx extended;
    // The attribute says something only if the kernel also sets its bit in stx_attributes_mask. A
    // failed statx or a clear mask bit means "not known", and the device comparison below decides
    // instead.
    if (::statx(AT_FDCWD, text.c_str(), AT_SYMLINK_NOFOLLOW, 0, &extended) == 0 &&
        (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    {
        return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct stat parent;
    if (::stat(path.RemoveFile().AsUnixPath().c_str(), &parent) != 0)
    {
        return false;
    }
    // A mounted file system normally has a device number of its own, so a number other than the
    // parent directory's marks the start of a mount.
    return parent.st_dev != status.st_dev;
}

std::vector<YVolume> BuildVolumeList(unsigned int mask)
{
    const std::vector<Linux::MountEntry> table = Linux::ReadMountTable();
    std::vector<YVolume> volumes;
    for (const Linux::MountEntry& entry : table)
    {
        // This test comes before the YVolume is built, so no statvfs call is made here for a
        // network share's mount.
        if (Linux::IsNetworkFileSystemType(entry.fsType) ||
            Linux::IsVirtualFileSystemType(entry.fsType))
        {
            continue;
        }
        ZYN_LOG_TYPE(s_logVolume, "Creating volume from path " << entry.mountPoint);
        try
        {
            // The constructor reads the mount table again, so a mount that has gone since the
            // loop's table was read can raise here.
            YVolume volume{YPath(entry.mountPoint)};
            // The mask 0xC keeps types 0x4 and 0x8 and drops 0x40. A mask of 0 keeps nothing, as
            // no type has a bit in common with it.
            if (mask != DRIVE_TYPE_ALL && (volume.GetDriveType() & mask) == 0)
            {
                continue;
            }
            const Zyn::YString device = volume.GetDevicePath().AsUnixPath();
            bool known = false;
            for (const YVolume& listed : volumes)
            {
                // Device paths identify a volume, so a second mount of a listed device, such as a
                // bind mount, is dropped and the one earlier in the table stays.
                known = known || listed.GetDevicePath().AsUnixPath() == device;
            }
            if (!known)
            {
                volumes.push_back(volume);
            }
        }
        catch (const Zyn::Exception::YError& error)
        {
            // The error is caught inside the loop, so one mount that fails does not cost the
            // caller the remaining volumes.
            ZYN_LOG_TYPE(s_logVolume, "Failed to instantiate volume at path " << entry.mountPoint
                                                                              << " " << error);
        }
    }
    return volumes;
}

// Builds the complete list for each lookup and returns a copy of the match. Volumes on network and
// virtual file systems are not in that list, so their names are not found here even though a
// YVolume can be built for them.
YVolume GetVolumeByUniqueName(const Zyn::YString& name)
{
    const std::vector<YVolume> volumes = BuildVolumeList(DRIVE_TYPE_ALL);
    for (const YVolume& volume : volumes)
    {
        if (volume.GetUniqueName() == name)
        {
            return volume;
        }
    }
    Zyn::File::Detail::RaiseCode(ZYNERR_NOT_FOUND, s_logVolume,
                                 ErrorSite{s_file, "GetVolumeByUniqueName", __LINE__},
                                 "Failed to locate volume with unique ID " + name);
}

} // namespace Volume
} // namespace Zyn
