/*
 * Maps paths to the mounts that hold them and lists the mounted file systems, working from a mount
 * table kept under a mutex. Both public questions take their own copy of the table through Mounts,
 * then select records in it and build volumes that share the source. A path is matched by device
 * id as well as by directory name, so a table older than the latest mount is noticed and read
 * again.
 */
#include "zovIzizod/Volume/YVolumeManager.h"

#include <map>

#include "Zyn/Exception/ErrorCodes.h"
#include "zovIzizod/Core/Error.h"
#include "zovIzizod/Volume/Unix/Linux/YMountTableSource.h"

namespace Backup
{
namespace Volume
{
namespace
{
const char* const kSource = "zovIzizod/Volume/YVolumeManager";

// Whether the mount point holds the absolute path.
bool Holds(const Zyn::YString& mountPoint, const Zyn::YString& path)
{
    // The root needs its own case: for "/data" the general test below would look for a slash at
    // index 1 and find "d".
    if (mountPoint == "/")
        return !path.empty() && path[0] == '/';
    // The prefix must end at a separator or at the end of the path, so "/data" holds "/data/x" but
    // not "/database".
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The mount that shows path: the longest mount point holding it among the
// mounts of device (the later of two on one directory), or null. With
// anyDevice, when no mount of device holds it, the longest mount point that
// holds it at all.
const MountRecord* FindMount(const std::vector<MountRecord>& mounts, const Zyn::YString& path,
                             unsigned long long device, bool anyDevice)
{
    const MountRecord* found = nullptr;
    const MountRecord* longest = nullptr;
    for (const MountRecord& mount : mounts)
    {
        if (!Holds(mount.mountPoint, path))
            continue;
        // Mount points of equal length that both hold the path are the same directory, so >= lets
        // the later mount, which hides the earlier, win.
        if (longest == nullptr || mount.mountPoint.size() >= longest->mountPoint.size())
            longest = &mount;
        if (mount.device == device &&
            (found == nullptr || mount.mountPoint.size() >= found->mountPoint.size()))
            found = &mount;
    }
    return found != nullptr || !anyDevice ? found : longest;
}

// Whether candidate should stand for its file system rather than current.
bool Prefer(const MountRecord& candidate, const MountRecord& current)
{
    const bool candidateWhole = candidate.root == "/";
    const bool currentWhole = current.root == "/";
    // A mount of the whole tree beats a bind mount of a part, however short its name. Length and
    // then name settle the rest, so the choice does not depend on the order of visiting.
    if (candidateWhole != currentWhole)
        return candidateWhole;
    if (candidate.mountPoint.size() != current.mountPoint.size())
        return candidate.mountPoint.size() < current.mountPoint.size();
    return candidate.mountPoint < current.mountPoint;
}
} // namespace

YVolumeManager::YVolumeManager()
    : YVolumeManager(boost::shared_ptr<IVolumeSource>(new YMountTableSource()))
{
}

YVolumeManager::YVolumeManager(const boost::shared_ptr<IVolumeSource>& source)
    : m_source(source)
    , m_valid(false)
{
}

void YVolumeManager::InvalidateVolumeList()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    m_valid = false;
    m_mounts.clear();
}

std::vector<MountRecord> YVolumeManager::Mounts(bool reread)
{
    // The lock is held across the read, so threads that arrive together on an empty cache cause
    // one read. If ReadMounts raises, the earlier table and m_valid stay as they were.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!m_valid || reread)
    {
        m_mounts = m_source->ReadMounts();
        m_valid = true;
    }
    return m_mounts;
}

boost::shared_ptr<YVolume> YVolumeManager::VolumeOfFilename(const Zyn::File::YPath& path)
{
    Zyn::File::YPath existing(path);
    Zyn::YString resolved;
    unsigned long long device = 0;
    while (!m_source->Locate(existing, resolved, device))
    {
        const Zyn::File::YPath parent = existing.GetParent();
        // At the top the parent is empty or the path itself; without this check the walk would
        // never end.
        if (parent.IsEmpty() || parent == existing)
            Detail::RaiseCode(Zyn::ZYNERR_CANNOT_DETERMINE_VOLUME, Detail::kLogCritical, __LINE__,
                              kSource, "VolumeOfFilename",
                              "No existing directory holds " + path.AsUnixPath());
        existing = parent;
    }
    // The first pass demands a mount of the right device. Falling back to the longest mount point
    // already there would place a file under a newly mounted "/late" on "/", so that is allowed
    // only with a table just read.
    for (const bool reread : {false, true})
    {
        const std::vector<MountRecord> mounts = Mounts(reread);
        const MountRecord* mount = FindMount(mounts, resolved, device, reread);
        if (mount != nullptr)
            return boost::shared_ptr<YVolume>(new YVolume(*mount, m_source));
    }
    Detail::RaiseCode(Zyn::ZYNERR_CANNOT_DETERMINE_VOLUME, Detail::kLogCritical, __LINE__, kSource,
                      "VolumeOfFilename", "No mount holds " + path.AsUnixPath());
}

VolumeMap YVolumeManager::GetVolumeList(unsigned int kinds, bool persistentOnly)
{
    // The maps below hold pointers into this local copy, which has to live until the volumes are
    // built.
    const std::vector<MountRecord> mounts = Mounts(false);
    // The visible mount on each directory: a later mount hides an earlier one.
    std::map<Zyn::YString, const MountRecord*> visible;
    for (const MountRecord& mount : mounts)
        visible[mount.mountPoint] = &mount;
    std::map<unsigned long long, const MountRecord*> chosen;
    for (const auto& entry : visible)
    {
        const MountRecord& mount = *entry.second;
        if ((kinds & VOLUME_LOCAL) != 0 && (mount.network || mount.transient))
            continue;
        if (persistentOnly && mount.transient)
            continue;
        // Filtering comes before the choice per device, so a read-only mount cannot stand for a
        // file system that is also mounted writable. A mount that cannot be examined counts as not
        // writable.
        if ((kinds & VOLUME_WRITABLE) != 0)
        {
            SpaceRecord space;
            if (!m_source->ReadSpace(mount.mountPoint, space) || space.readOnly)
                continue;
        }
        const auto found = chosen.find(mount.device);
        if (found == chosen.end() || Prefer(mount, *found->second))
            chosen[mount.device] = &mount;
    }
    VolumeMap volumes;
    for (const auto& entry : chosen)
        volumes[Zyn::File::YPath(entry.second->mountPoint)] =
            boost::shared_ptr<YVolume>(new YVolume(*entry.second, m_source));
    return volumes;
}

} // namespace Volume
} // namespace Backup
