/*
 * Ties a backup job's object locks to its lifetime: Begin takes them and records that in
 * m_lockState, and the destructors stop the objects' work before the locks are given back.
 */
#include "Corvane/Core/YJobBackupBase.h"

#include "Corvane/Core/JobLog.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/Log/Log.h"

using namespace Corvane::Jobs;

YJobBackupBase::YJobBackupBase(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                               const Zyn::YString& clientId)
    : YJobBase(classFactory, lockManager, JOB_TYPE_BACKUP, clientId)
{
}

YJobBackupBase::~YJobBackupBase()
{
    StopObjectTasks();
    ReleaseLocksAtEnd("YJobBackupBase", "Backup job end error: ");
}

void YJobBackupBase::Begin()
{
    // YJobBackup::Begin, this method and AcquireLocks lock the same mutex inside one another, so
    // it has to be re-entrant.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    AcquireLocks();
    // Set only once AcquireLocks has returned, because a call that raises has already given back
    // the locks it took.
    m_lockState = 1;
    YJobBase::Begin();
}

void YJobBackupBase::AddVolumesToSnapshotSet(const std::list<Backup::Volume::YVolume>& /*volumes*/)
{
}

std::map<Zyn::File::YPath, Backup::Volume::YVolume>& YJobBackupBase::GetSnapToVolumeMap()
{
    static std::map<Zyn::File::YPath, Backup::Volume::YVolume> s_snapToVolume;
    return s_snapToVolume;
}

YJobBackup::YJobBackup(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                       const Zyn::YString& clientId, SNAP_MODE /*mode*/)
    : YJobBackupBase(classFactory, lockManager, clientId)
{
}

YJobBackup::~YJobBackup()
{
    // Stops the tasks while this is still a YJobBackup; in the base destructor GetSnapshotType
    // would resolve to the version that raises.
    StopObjectTasks();
}

YJobBase::SNAP_MODE YJobBackup::GetSnapshotType() const
{
    return SNAP_MODE_FULL;
}

void YJobBackup::Begin()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    YJobBackupBase::Begin();
    for (const boost::shared_ptr<YObject>& object : m_rootContainer->Iterate(true))
        object->BackupBegin();
}
