#pragma once

#include "Corvane/Core/YJobBase.h"

// The restore job: Begin locks every lockable object of the tree, then calls
// each object's RestoreBegin under the job's mutex, stopping with 514 once
// the job is cancelled; the locks are given back when the job is destroyed.
class YJobRestoreBase : public YJobBase
{
public:
    YJobRestoreBase(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                    const Zyn::YString& clientId);
    // Gives back the object locks when Begin took them (errors logged).
    ~YJobRestoreBase() override;
    void SetSelection(const Backup::YJobPath& path) override;
    void Begin() override;
    void LogDump(int logType) override;
};

class YJobRestore : public YJobRestoreBase
{
public:
    YJobRestore(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                const Zyn::YString& clientId);
    ~YJobRestore() override;
};
