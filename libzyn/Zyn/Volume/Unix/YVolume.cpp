/*
 * Holds a snapshot of one mounted file system. Initialize(path) fills it through the namespace's
 * free functions, first the device path and then the facts that depend on it, and sets the
 * initialized flag at the very end. Most accessors check that flag and return the stored value.
 * Free space and cluster size are instead read from the system at the time of the call, through
 * the path the volume was built from.
 */
#include "Zyn/Volume/YVolume.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Volume/Unix/Linux/MountTable.h"

namespace Zyn
{
namespace Volume
{

namespace
{

const char* const s_file = "libzyn/Zyn/Volume/Unix/YVolume";
const unsigned int s_logVolume = 20;
const unsigned int s_logZynExc = 15;
const char* const s_noUuid = "00000000-0000-0000-0000-000000000000";

using Zyn::File::YPath;
using Zyn::File::Detail::ErrorSite;

} // namespace

YVolume::YVolume()
    : initialized(false)
    , volumePath(Zyn::YString())
    , info()
{
    InitializeVariables();
}

YVolume::YVolume(const YPath& path)
    : initialized(false)
    , volumePath(Zyn::YString())
    , info()
{
    Initialize(path);
}

YVolume::YVolume(const YVolume& other)
    : YVolumeBase(other)
    , initialized(false)
    , volumePath(Zyn::YString())
    , info()
{
    // The flag and the data come from other, so a copy of a volume that is not initialised is not
    // initialised either.
    CopyData(other);
}

YVolume& YVolume::operator=(const YVolume& other)
{
    // CopyData starts by clearing this object, so assigning a volume to itself would lose its
    // mount paths and its flag; the test leaves copy = copy without effect.
    if (this != &other)
    {
        CopyData(other);
    }
    return *this;
}

YVolume::~YVolume() = default;

// Compares the text of the device paths and does not check the flag, so no error is raised for
// volumes that are not initialised. Two default-constructed volumes are equal, and so are two
// tmpfs volumes both mounted from "tmpfs".
bool YVolume::operator==(const YVolume& other) const
{
    return info.devicePath.AsUnixPath() == other.info.devicePath.AsUnixPath();
}

bool YVolume::operator!=(const YVolume& other) const
{
    return !(*this == other);
}

// Uses the same key as operator==, so two volumes of which neither is less than the other are also
// equal.
bool YVolume::operator<(const YVolume& other) const
{
    return info.devicePath.AsUnixPath() < other.info.devicePath.AsUnixPath();
}

// function and line are passed in by the accessor, so the error names the call that was refused.
void YVolume::CheckInitialized(const char* function, unsigned int line) const
{
    if (!initialized)
    {
        Zyn::File::Detail::RaiseCode(ZYNERR_INVALID_PARAM, s_logZynExc,
                                     ErrorSite{s_file, function, line}, "Volume not initialized");
    }
}

YVolume::operator YPath() const
{
    CheckInitialized("operator YPath", __LINE__);
    return info.devicePath;
}

void YVolume::Initialize()
{
    InitializeVariables();
}

// The order matters: the device path found first is the input for the mount paths, drive type,
// names and UUID. Any step may raise, and since InitializeVariables has cleared the flag, the
// object then stays not initialised.
void YVolume::Initialize(const YPath& path)
{
    InitializeVariables();
    // Stored before the first step that can raise, so GetClusterSize uses the new path even after
    // a failed initialisation.
    volumePath = path;
    ZYN_LOG(s_logVolume, Zyn::Log::GetLogPrefix(*this),
            "Initializing volume with path " << path.AsUnixPath());
    info.devicePath = YPath(GetVolumeUuid(path));
    ZYN_LOG(s_logVolume, Zyn::Log::GetLogPrefix(*this),
            "Got volume uuid " << info.devicePath.AsUnixPath());
    info.mountPaths = DetermineVolumeMountPaths(info.devicePath, path);
    for (const MountPathPair& pair : info.mountPaths)
    {
        ZYN_LOG(s_logVolume, Zyn::Log::GetLogPrefix(*this),
                " Determined mount path " << pair.first << "->" << pair.second);
    }
    // Takes path and not the device path: statvfs on a device node would describe the file system
    // that holds the node.
    info.size = DetermineSize(path);
    info.driveType = DetermineDriveType(info.devicePath);
    info.fsType = Zyn::YString();
    // Looks for the entry with the mount point and source of the first mount path. The loop does
    // not stop at a match, so if the same source is mounted twice on one directory, the later
    // entry's type is kept. Without a match the type stays empty.
    for (const Linux::MountEntry& entry : Linux::ReadMountTable())
    {
        if (!info.mountPaths.empty() && entry.mountPoint == info.mountPaths.front().first &&
            entry.source == info.mountPaths.front().second)
        {
            info.fsType = entry.fsType;
        }
    }
    (void)DetermineBackingDeviceName(info.devicePath, info.vendor, info.product);
    DetermineUuidAndBusType(info.devicePath, info.uuid, info.busType);
    ZYN_LOG(s_logVolume, Zyn::Log::GetLogPrefix(*this),
            "With volume mount path: " << GetVolumePath(path).AsUnixPath());
    // Must stay the last step; set earlier, the flag would let accessors return half-filled data
    // after an error.
    initialized = true;
}

YPath YVolume::GetDevicePath() const
{
    CheckInitialized("GetDevicePath", __LINE__);
    return info.devicePath;
}

Zyn::YString YVolume::GetUniqueName() const
{
    CheckInitialized("GetUniqueName", __LINE__);
    // A stored UUID equal to s_noUuid counts as none, and the device path is used as the name
    // instead.
    if (info.uuid == s_noUuid)
    {
        return GetDevicePath().AsUnixPath();
    }
    return info.uuid;
}

unsigned int YVolume::GetDriveType() const
{
    CheckInitialized("GetDriveType", __LINE__);
    return info.driveType;
}

Zyn::YString YVolume::GetFsType() const
{
    CheckInitialized("GetFsType", __LINE__);
    return info.fsType;
}

Zyn::YString YVolume::GetBusType() const
{
    CheckInitialized("GetBusType", __LINE__);
    return info.busType;
}

Zyn::YString YVolume::GetVendor() const
{
    CheckInitialized("GetVendor", __LINE__);
    return info.vendor;
}

Zyn::YString YVolume::GetProduct() const
{
    CheckInitialized("GetProduct", __LINE__);
    return info.product;
}

unsigned long long YVolume::GetVolumeSize() const
{
    CheckInitialized("GetVolumeSize", __LINE__);
    return info.size;
}

// Needs the flag although it reads no stored size: the value follows the file system now, while
// GetVolumeSize keeps the one from initialisation.
unsigned long long YVolume::GetVolumeFreeSpace() const
{
    CheckInitialized("GetVolumeFreeSpace", __LINE__);
    struct statvfs status;
    while (::statvfs(volumePath.AsUnixPath().c_str(), &status) != 0)
    {
        if (errno != EINTR)
        {
            Zyn::File::Detail::RaiseErrno(errno, s_logZynExc,
                                          ErrorSite{s_file, "GetVolumeFreeSpace", __LINE__});
        }
    }
    // f_bavail leaves out blocks reserved for privileged users, so this can be less than the space
    // that is really unused.
    return static_cast<unsigned long long>(status.f_frsize) *
           static_cast<unsigned long long>(status.f_bavail);
}

std::pair<YPath, YPath> YVolume::GetMountPath(unsigned int index) const
{
    CheckInitialized("GetMountPath", __LINE__);
    // Valid indexes run from 0 to the count minus 1. With two mounts, 0 and 1 are served and 2
    // raises; with no mounts, index 0 raises as well.
    if (index >= info.mountPaths.size())
    {
        Zyn::File::Detail::RaiseCode(ZYNERR_NOT_SUPPORTED, s_logZynExc,
                                     ErrorSite{s_file, "GetMountPath", __LINE__},
                                     "Not implemented");
    }
    const MountPathPair& pair = info.mountPaths[index];
    return std::make_pair(YPath(pair.first), YPath(pair.second));
}

unsigned int YVolume::GetMountPathCount() const
{
    CheckInitialized("GetMountPathCount", __LINE__);
    return static_cast<unsigned int>(info.mountPaths.size());
}

bool YVolume::HasDriveLetterPath() const
{
    return false;
}

YPath YVolume::GetDriveLetterPath() const
{
    Zyn::File::Detail::RaiseCode(ZYNERR_NOT_FOUND, s_logZynExc,
                                 ErrorSite{s_file, "GetDriveLetterPath", __LINE__});
}

// Has no check of its own: GetMountPath raises for a volume that is not initialised or has no
// mounts.
YPath YVolume::GetPrimaryMountPath() const
{
    return GetMountPath(0).first;
}

// Needs only volumePath. On a default-constructed volume that path is empty, so statvfs fails and
// the errno error is raised.
unsigned int YVolume::GetClusterSize() const
{
    struct statvfs status;
    if (::statvfs(volumePath.AsUnixPath().c_str(), &status) != 0)
    {
        Zyn::File::Detail::RaiseErrno(errno, s_logZynExc,
                                      ErrorSite{s_file, "GetClusterSize", __LINE__},
                                      "Failed to stat volume: " + volumePath.AsUnixPath());
    }
    // The fundamental block size: every size of the statistics counts in it.
    return static_cast<unsigned int>(status.f_frsize);
}

void YVolume::CopyData(const YVolume& other)
{
    InitializeVariables();
    info = other.info;
    initialized = other.initialized;
    if (this != &other)
    {
        volumePath = other.volumePath;
    }
}

// Resets the numbers, the mount paths and the flag. The device path, the texts and volumePath
// stay, which is why GetClusterSize still works after a reset by Initialize().
void YVolume::InitializeVariables()
{
    info.size = 0;
    info.driveType = 0;
    info.mountPaths.clear();
    initialized = false;
}

} // namespace Volume
} // namespace Zyn
