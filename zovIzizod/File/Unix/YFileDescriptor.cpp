#include "zovIzizod/File/YFileDescriptor.h"

#include <sys/stat.h>

namespace Backup
{
namespace File
{
namespace
{
unsigned long long DeviceOf(const Zyn::File::YPath& path)
{
    struct stat record;
    if (::lstat(path.AsUnixPath().c_str(), &record) != 0)
        return 0;
    return record.st_dev;
}
} // namespace

YFileDescriptor::YFileDescriptor(const YSelectionPathDescriptor& descriptor)
    : YSelectionPathDescriptor(descriptor)
    , m_volumeId(DeviceOf(descriptor.GetPath()))
{
}

YFileDescriptor::~YFileDescriptor() = default;

bool YFileDescriptor::IsOnOtherVolume(const Zyn::File::YPath& path) const
{
    const unsigned long long device = DeviceOf(path);
    return device != 0 && m_volumeId != 0 && device != m_volumeId;
}

} // namespace File
} // namespace Backup
