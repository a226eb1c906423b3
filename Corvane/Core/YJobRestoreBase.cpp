/*
 * Drives a restore job from its start to its destruction: Begin works through locks, base class
 * and objects in that order under one hold of the job's mutex, and the destructors undo the
 * locking once the object tasks have been stopped.
 */
#include "Corvane/Core/YJobRestoreBase.h"

#include "Corvane/Core/JobLog.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/Log/Log.h"

using namespace Corvane::Jobs;

YJobRestoreBase::YJobRestoreBase(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                                 const Zyn::YString& clientId)
    : YJobBase(classFactory, lockManager, JOB_TYPE_RESTORE, clientId)
{
}

YJobRestoreBase::~YJobRestoreBase()
{
    // Tasks are stopped before the locks go, because another job can take an object as soon as it
    // is unlocked.
    StopObjectTasks();
    ReleaseLocksAtEnd("YJobRestoreBase", "Restore job end error: ");
}

void YJobRestoreBase::SetSelection(const Backup::YJobPath& path)
{
    YJobBase::SetSelection(path);
}

void YJobRestoreBase::Begin()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    AcquireLocks();
    // Reached only when AcquireLocks returns; if it throws, the state keeps its earlier value.
    m_lockState = 1;
    YJobBase::Begin();
    for (const boost::shared_ptr<YObject>& object : m_rootContainer->Iterate(true))
    {
        // Tested before each object, so a cancel arriving during the second of three RestoreBegin
        // calls is noticed here before the third.
        if (IsCancelled())
            ThrowCancelled("YJobRestoreBase", "Corvane/Core/YJobRestoreBase",
                           "Aborting job_begin on restore job (at object restore begin loop) due "
                           "to job cancellation.");
        object->RestoreBegin();
    }
}

void YJobRestoreBase::LogDump(int logType)
{
    YJobBase::LogDump(logType);
}

YJobRestore::YJobRestore(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                         const Zyn::YString& clientId)
    : YJobRestoreBase(classFactory, lockManager, clientId)
{
}

YJobRestore::~YJobRestore()
{
    // Done here as well as in the base destructor, by which time virtual calls no longer reach
    // this class.
    StopObjectTasks();
}
