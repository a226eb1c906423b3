#pragma once

#include <memory>

namespace Backup
{
namespace Volume
{
class YVolumeManager;
}

// The library's process-wide services, made on first use and kept until
// the process ends. Any thread.
class YGlobal
{
public:
    YGlobal();
    YGlobal(const YGlobal&) = delete;
    YGlobal& operator=(const YGlobal&) = delete;
    ~YGlobal();

    // The volume manager over the system's mount table.
    Volume::YVolumeManager& GetVolumeManager();

private:
    std::unique_ptr<Volume::YVolumeManager> m_volumeManager;
};

// The process-wide object.
YGlobal& GetGlobal();

} // namespace Backup
