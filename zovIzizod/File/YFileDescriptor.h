#pragma once

#include "zovIzizod/File/YSelectionPathDescriptor.h"

namespace Backup
{
namespace File
{

// A selection rule together with the file system its anchor lies on, so that
// a mount-point check can tell the rules that reach onto another volume from
// those that stay on their own. The volume is read when the rule is made.
class YFileDescriptor : public YSelectionPathDescriptor
{
public:
    // The rule, and the mount its anchor itself lies on (a value naming the
    // mount; the device id where the kernel gives no mount id); 0 when the
    // anchor cannot be examined. Mounts, not device ids, tell volumes apart:
    // every btrfs subvolume has a device id of its own.
    explicit YFileDescriptor(const YSelectionPathDescriptor& descriptor);
    YFileDescriptor(const YFileDescriptor& other) = default;
    YFileDescriptor& operator=(const YFileDescriptor& other) = default;
    ~YFileDescriptor() override;

    unsigned long long GetVolumeId() const { return m_volumeId; }
    // True when path lies on another mount than the anchor (a path that
    // cannot be examined counts as the same one).
    bool IsOnOtherVolume(const Zyn::File::YPath& path) const;

private:
    unsigned long long m_volumeId;
};

} // namespace File
} // namespace Backup
