#pragma once

#include <list>
#include <map>

#include "Corvane/Core/YJobBase.h"
#include "Zyn/File/YPath.h"
#include "zovIzizod/Volume/YVolume.h"

// The backup job: Begin locks every lockable object of the tree, then calls
// each object's BackupBegin under the job's mutex; the locks are given back
// when the job is destroyed.
class YJobBackupBase : public YJobBase
{
public:
    YJobBackupBase(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                   const Zyn::YString& clientId);
    // Gives back the object locks when Begin took them (errors logged).
    ~YJobBackupBase() override;
    // Takes the locks (311 when an object is locked already: the locks this
    // call took are given back) and logs the tree.
    void Begin() override;
    // No snapshot facility fills these.
    virtual void AddVolumesToSnapshotSet(const std::list<Backup::Volume::YVolume>& volumes);
    virtual std::map<Zyn::File::YPath, Backup::Volume::YVolume>& GetSnapToVolumeMap();
};

class YJobBackup : public YJobBackupBase
{
public:
    // The snapshot mode is not kept: every backup reports full.
    YJobBackup(const YClassFactory& classFactory, YObjectLockManager& lockManager,
               const Zyn::YString& clientId, SNAP_MODE mode);
    ~YJobBackup() override;
    SNAP_MODE GetSnapshotType() const override;
    // YJobBackupBase::Begin, then each object's BackupBegin, under the
    // job's mutex.
    void Begin() override;
};
