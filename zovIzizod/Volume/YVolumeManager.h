#pragma once

#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/Thread/YMutex.h"
#include "zovIzizod/Volume/IVolumeSource.h"
#include "zovIzizod/Volume/YVolume.h"

namespace Backup
{
namespace Volume
{

// Volumes by the directory their files are reached under.
typedef std::unordered_map<Zyn::File::YPath, boost::shared_ptr<YVolume>> VolumeMap;

// Finds volumes from the mount table, which it reads once and keeps until
// InvalidateVolumeList. Any thread.
class YVolumeManager
{
public:
    // Kinds for GetVolumeList, to be combined.
    enum VolumeKind : unsigned int
    {
        // Not a network share and not a virtual file system.
        VOLUME_LOCAL = 1,
        // Not mounted read-only.
        VOLUME_WRITABLE = 2
    };

    // Over the system's mount table.
    YVolumeManager();
    // Over another source (tests).
    explicit YVolumeManager(const boost::shared_ptr<IVolumeSource>& source);
    YVolumeManager(const YVolumeManager&) = delete;
    YVolumeManager& operator=(const YVolumeManager&) = delete;

    // Forgets the mount table; the next question reads it again.
    void InvalidateVolumeList();
    // The volume that holds path, or would hold it: the nearest ancestor of
    // path that exists is asked (a database file need not exist yet), links
    // followed. Raises ZYNERR_CANNOT_DETERMINE_VOLUME (139) when no mount
    // holds it. A device the kept table does not know makes it read the table
    // again once; when still no mount of that device holds the path, the
    // longest mount point that holds it is its mount.
    boost::shared_ptr<YVolume> VolumeOfFilename(const Zyn::File::YPath& path);
    // The volumes of every kind in kinds (VOLUME_LOCAL | VOLUME_WRITABLE is 3);
    // with persistentOnly set no tmpfs, ramfs or other memory or kernel file
    // system either, since what is put there does not survive a reboot. Each
    // file system appears once however many mounts show it (bind mounts
    // collapse): under a mount showing its whole tree, the shortest such
    // mount point first.
    VolumeMap GetVolumeList(unsigned int kinds, bool persistentOnly);

private:
    std::vector<MountRecord> Mounts(bool reread);

    boost::shared_ptr<IVolumeSource> m_source;
    Zyn::Thread::YMutex m_mutex;
    bool m_valid;
    std::vector<MountRecord> m_mounts;
};

} // namespace Volume
} // namespace Backup
