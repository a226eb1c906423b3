/*
 * Describes one mount by joining a record copied at construction with live questions to the shared
 * source. Identity, paths and type come from the copy and do not change, while space and
 * accessibility are asked again at each call. A volume can therefore outlive its mount, and its
 * shared pointer keeps the source alive for as long.
 */
#include "zovIzizod/Volume/YVolume.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace Volume
{
namespace
{
const char* const kSource = "zovIzizod/Volume/YVolume";
}

YVolume::YVolume(const MountRecord& mount, const boost::shared_ptr<IVolumeSource>& source)
    : m_mount(mount)
    , m_source(source)
{
}

bool YVolume::operator==(const YVolume& other) const
{
    return m_mount.device == other.m_mount.device;
}

SpaceRecord YVolume::ReadSpace(const char* function) const
{
    SpaceRecord space;
    if (!m_source->ReadSpace(m_mount.mountPoint, space))
        Detail::RaiseCode(Zyn::ZYNERR_CANNOT_DETERMINE_VOLUME, Detail::kLogCritical, __LINE__,
                          kSource, function, "Cannot examine volume " + m_mount.mountPoint);
    return space;
}

unsigned long long YVolume::GetFreeBytes() const
{
    return ReadSpace("GetFreeBytes").freeBytes;
}

unsigned long long YVolume::GetTotalBytes() const
{
    return ReadSpace("GetTotalBytes").totalBytes;
}

bool YVolume::IsAccessible() const
{
    Zyn::YString resolved;
    unsigned long long device = 0;
    // An existing directory is not enough: after an unmount the empty mount point remains but
    // belongs to the parent file system, so device 1 instead of 2 gives false.
    return m_source->Locate(Zyn::File::YPath(m_mount.mountPoint), resolved, device) &&
           device == m_mount.device;
}

Zyn::File::YPath YVolume::GetPath(bool device) const
{
    return Zyn::File::YPath(device ? m_mount.source : m_mount.mountPoint);
}

Zyn::File::YPath YVolume::GetDisplayPath() const
{
    return Zyn::File::YPath(m_mount.mountPoint + " (" + m_mount.source + ", " +
                            m_mount.fileSystemType + ")");
}

} // namespace Volume
} // namespace Backup
