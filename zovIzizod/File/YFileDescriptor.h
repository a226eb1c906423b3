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
    // The rule, and the device id (st_dev) of its anchor itself; 0 when the
    // anchor cannot be examined.
    explicit YFileDescriptor(const YSelectionPathDescriptor& descriptor);
    YFileDescriptor(const YFileDescriptor& other) = default;
    YFileDescriptor& operator=(const YFileDescriptor& other) = default;
    ~YFileDescriptor() override;

    unsigned long long GetVolumeId() const { return m_volumeId; }
    // True when path lies on another file system than the anchor (a path
    // that cannot be examined counts as the same one).
    bool IsOnOtherVolume(const Zyn::File::YPath& path) const;

private:
    unsigned long long m_volumeId;
};

} // namespace File
} // namespace Backup
