/*
 * Owns the volume manager and gives access to one shared instance, built on the first GetGlobal
 * call.
 */
#include "zovIzizod/Core/YGlobal.h"

#include "zovIzizod/Volume/YVolumeManager.h"

namespace Backup
{

YGlobal::YGlobal()
    : m_volumeManager(new Volume::YVolumeManager())
{
}

// Defined here because unique_ptr needs the complete YVolumeManager type to delete it.
YGlobal::~YGlobal() = default;

Volume::YVolumeManager& YGlobal::GetVolumeManager()
{
    return *m_volumeManager;
}

YGlobal& GetGlobal()
{
    static YGlobal s_global;
    return s_global;
}

} // namespace Backup
