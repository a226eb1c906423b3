#pragma once

#include "zovIzizod/Volume/IVolumeSource.h"

namespace Backup
{
namespace Volume
{

// The system's mounts: the framework's reading of /proc/self/mountinfo, its
// network and virtual file-system types, statvfs and stat.
class YMountTableSource : public IVolumeSource
{
public:
    std::vector<MountRecord> ReadMounts() override;
    bool ReadSpace(const Zyn::YString& mountPoint, SpaceRecord& space) override;
    bool Locate(const Zyn::File::YPath& path, Zyn::YString& resolved,
                unsigned long long& device) override;
};

} // namespace Volume
} // namespace Backup
